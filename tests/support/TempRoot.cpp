#include "support/TempRoot.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace sdr::test {

TempRoot::TempRoot() {
  // Short paths: Unix socket names below the root must stay under 108 bytes.
  std::string pattern = "/tmp/sdr.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (const char* old = std::getenv("SUNDREL_ROOT")) {
    previous_ = old;
    hadPrevious_ = true;
  }
  setenv("SUNDREL_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (hadPrevious_) {
    setenv("SUNDREL_ROOT", previous_.c_str(), 1);
  } else {
    unsetenv("SUNDREL_ROOT");
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace sdr::test
