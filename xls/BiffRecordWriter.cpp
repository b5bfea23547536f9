/*
 * Throws, out of line, when a record's payload passes 8224 bytes.
 */
#include "xls/BiffRecordWriter.h"

#include <stdexcept>

namespace sdr::xls {

void BiffRecordWriter::ThrowTooLong() {
  throw std::logic_error("BIFF8 record payload exceeds 8224 bytes");
}

}  // namespace sdr::xls
