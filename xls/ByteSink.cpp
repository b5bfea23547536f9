/*
 * Writes little-endian integers and runs of zeros through write(), so position() moves the same
 * way in the counting pass and the file pass. FileSink gathers short writes in a 64 KiB buffer and
 * hands them to stdio in large blocks.
 */
#include "xls/ByteSink.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "xls/XlsError.h"

namespace sdr::xls {

void ByteSink::writeZeros(std::uint64_t count) {
  // One shared block of zeros serves every run: a run of 10000 goes out as 4096, 4096 and 1808.
  static constexpr std::array<std::uint8_t, 4096> kZeros{};
  while (count > 0) {
    const auto chunk = count < kZeros.size() ? static_cast<std::size_t>(count) : kZeros.size();
    write(std::span(kZeros.data(), chunk));
    count -= chunk;
  }
}

void ByteSink::writeU16(std::uint16_t value) {
  const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(value),
                                          static_cast<std::uint8_t>(value >> 8)};
  write(bytes);
}

void ByteSink::writeU32(std::uint32_t value) {
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  write(bytes);
}

void ByteSink::writeU64(std::uint64_t value) {
  writeU32(static_cast<std::uint32_t>(value));
  writeU32(static_cast<std::uint32_t>(value >> 32));
}

FileSink::FileSink(std::FILE* file, std::filesystem::path path)
    : file_(file),
      path_(std::move(path)),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)) {}

void FileSink::flush() {
  writeThrough(std::span(buffer_.get(), used_));
  used_ = 0;
}

// Flushes first so that bytes stay in order. A span at least as large as the buffer goes straight
// to the stream; a smaller one is copied into the now empty buffer.
void FileSink::putLarge(std::span<const std::uint8_t> bytes) {
  flush();
  if (bytes.size() >= kBufferSize) {
    writeThrough(bytes);
  } else {
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
  }
}

void FileSink::writeThrough(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // errno is cleared first, so a short write that sets no error is reported as EIO rather than
  // with an old code.
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    const int error = errno != 0 ? errno : EIO;
    throw XlsError(FileErrorText("write", path_, error));
  }
}

std::string FileErrorText(const char* what, const std::filesystem::path& path, int error) {
  return std::string("cannot ") + what + " \"" + path.string() +
         "\": " + std::generic_category().message(error);
}

}  // namespace sdr::xls
