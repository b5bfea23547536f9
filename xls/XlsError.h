#pragma once
// The one exception type of the workbook reader and writer. Its message names the file
// and says what went wrong, so a caller can show it as it is.

#include <stdexcept>

namespace sdr::xls {

class XlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace sdr::xls
