#pragma once
// A new version of a file, written beside it under a temporary name and put in its place
// only by commit(): a failed or abandoned write leaves the old file as it was.

#include <cstdio>
#include <filesystem>

namespace sdr::xls {

class ReplacingFile {
 public:
  // Creates the temporary file in the target's folder; XlsError when it cannot.
  explicit ReplacingFile(std::filesystem::path target);
  // Removes the temporary file unless committed.
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  std::FILE* stream() { return file_; }
  const std::filesystem::path& target() const { return target_; }

  // Flushes the data to disk and renames the temporary file over the target.
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::FILE* file_ = nullptr;
};

}  // namespace sdr::xls
