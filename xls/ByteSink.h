#pragma once
// Where the writer's bytes go: a file, or nowhere but a count. Writing every structure
// through the same code twice (count first, then for real) gives the sizes and offsets a
// BIFF8 stream must announce ahead of its parts without keeping the parts in memory.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace sdr::xls {

class ByteSink {
 public:
  virtual ~ByteSink() = default;

  void write(std::span<const std::uint8_t> bytes) {
    put(bytes);
    position_ += bytes.size();
  }
  void writeZeros(std::uint64_t count);
  void writeU16(std::uint16_t value);
  void writeU32(std::uint32_t value);
  void writeU64(std::uint64_t value);

  // Bytes written so far.
  std::uint64_t position() const { return position_; }

 private:
  virtual void put(std::span<const std::uint8_t> bytes) = 0;
  std::uint64_t position_ = 0;
};

class CountingSink final : public ByteSink {
 private:
  void put(std::span<const std::uint8_t>) override {}
};

// Appends to an open stdio stream through its own buffer, so the many short records of a
// sheet reach stdio in large blocks. flush() hands the buffered bytes to the stream; bytes
// still buffered when the sink is destroyed are dropped (the write was abandoned). A failed
// write throws XlsError naming `path`.
class FileSink final : public ByteSink {
 public:
  FileSink(std::FILE* file, std::filesystem::path path);

  void flush();

 private:
  static constexpr std::size_t kBufferSize = 1 << 16;

  void put(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() <= kBufferSize - used_) {
      if (!bytes.empty()) std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
    } else {
      putLarge(bytes);
    }
  }
  void putLarge(std::span<const std::uint8_t> bytes);
  void writeThrough(std::span<const std::uint8_t> bytes);

  std::FILE* file_;
  std::filesystem::path path_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
};

// "cannot <what> "<path>": <system message of error>".
std::string FileErrorText(const char* what, const std::filesystem::path& path, int error);

}  // namespace sdr::xls
