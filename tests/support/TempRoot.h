#pragma once
// A private SUNDREL_ROOT for one test case: every system path of the programs lives
// below it, and it is removed with everything in it when the case ends.

#include <filesystem>
#include <string>

namespace sdr::test {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace sdr::test
