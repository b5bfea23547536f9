#include "xls/BiffRecordWriter.h"

#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace sdr::xls {

BiffRecordWriter& BiffRecordWriter::begin(std::uint16_t type) {
  type_ = type;
  payload_.clear();
  return *this;
}

BiffRecordWriter& BiffRecordWriter::u8(std::uint8_t value) {
  payload_.push_back(value);
  return *this;
}

BiffRecordWriter& BiffRecordWriter::u16(std::uint16_t value) {
  payload_.push_back(static_cast<std::uint8_t>(value));
  payload_.push_back(static_cast<std::uint8_t>(value >> 8));
  return *this;
}

BiffRecordWriter& BiffRecordWriter::u32(std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    payload_.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  return *this;
}

BiffRecordWriter& BiffRecordWriter::f64(double value) {
  const auto raw = std::bit_cast<std::uint64_t>(value);
  u32(static_cast<std::uint32_t>(raw));
  return u32(static_cast<std::uint32_t>(raw >> 32));
}

BiffRecordWriter& BiffRecordWriter::bytes(std::span<const std::uint8_t> data) {
  payload_.insert(payload_.end(), data.begin(), data.end());
  return *this;
}

void BiffRecordWriter::end() {
  if (payload_.size() > kMaxRecordPayload) {
    throw std::logic_error("BIFF8 record payload exceeds 8224 bytes");
  }
  sink_.writeU16(type_);
  sink_.writeU16(static_cast<std::uint16_t>(payload_.size()));
  sink_.write(payload_);
}

}  // namespace sdr::xls
