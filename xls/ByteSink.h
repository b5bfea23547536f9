#pragma once
// Where the writer's bytes go: a file, or nowhere but a count. Writing every structure
// through the same code twice (count first, then for real) gives the sizes and offsets a
// BIFF8 stream must announce ahead of its parts without keeping the parts in memory.

#include <cstdint>
#include <cstdio>
#include <filesystem>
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

// Appends to an open stdio stream; a failed write throws XlsError naming `path`.
class FileSink final : public ByteSink {
 public:
  FileSink(std::FILE* file, std::filesystem::path path) : file_(file), path_(std::move(path)) {}

 private:
  void put(std::span<const std::uint8_t> bytes) override;
  std::FILE* file_;
  std::filesystem::path path_;
};

// "cannot <what> "<path>": <system message of error>".
std::string FileErrorText(const char* what, const std::filesystem::path& path, int error);

}  // namespace sdr::xls
