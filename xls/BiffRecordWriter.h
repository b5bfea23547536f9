#pragma once
// Frames BIFF8 records: a 16-bit type, a 16-bit payload size, the payload. A record's
// payload is built in a reused buffer and written in one piece.

#include <cstdint>
#include <span>
#include <vector>

#include "xls/ByteSink.h"

namespace sdr::xls {

// The largest payload of one BIFF8 record; longer data continues in CONTINUE records.
inline constexpr std::size_t kMaxRecordPayload = 8224;

class BiffRecordWriter {
 public:
  explicit BiffRecordWriter(ByteSink& sink) : sink_(sink) {}

  BiffRecordWriter& begin(std::uint16_t type);
  BiffRecordWriter& u8(std::uint8_t value);
  BiffRecordWriter& u16(std::uint16_t value);
  BiffRecordWriter& u32(std::uint32_t value);
  BiffRecordWriter& f64(double value);
  BiffRecordWriter& bytes(std::span<const std::uint8_t> data);
  // Writes the record begun last.
  void end();

  std::size_t payloadSize() const { return payload_.size(); }
  std::size_t room() const { return kMaxRecordPayload - payload_.size(); }
  // Stream position where the record begun last starts.
  std::uint64_t recordStart() const { return sink_.position(); }
  ByteSink& sink() { return sink_; }

 private:
  ByteSink& sink_;
  std::uint16_t type_ = 0;
  std::vector<std::uint8_t> payload_;
};

}  // namespace sdr::xls
