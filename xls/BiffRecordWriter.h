#pragma once
// Frames BIFF8 records: a 16-bit type, a 16-bit payload size, the payload. A record is
// built behind its header in a fixed buffer and written in one piece; the cell records of
// a large sheet are millions of short records, so the appends are inline and allocate
// nothing.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "xls/ByteSink.h"

namespace sdr::xls {

// The largest payload of one BIFF8 record; longer data continues in CONTINUE records.
inline constexpr std::size_t kMaxRecordPayload = 8224;

class BiffRecordWriter {
 public:
  explicit BiffRecordWriter(ByteSink& sink) : sink_(sink) {}

  BiffRecordWriter& begin(std::uint16_t type) {
    type_ = type;
    size_ = 0;
    return *this;
  }
  BiffRecordWriter& u8(std::uint8_t value) { return little(value, 1); }
  BiffRecordWriter& u16(std::uint16_t value) { return little(value, 2); }
  BiffRecordWriter& u32(std::uint32_t value) { return little(value, 4); }
  BiffRecordWriter& f64(double value) { return little(std::bit_cast<std::uint64_t>(value), 8); }
  BiffRecordWriter& bytes(std::span<const std::uint8_t> data) {
    if (data.empty()) return *this;
    std::memcpy(reserve(data.size()), data.data(), data.size());
    return *this;
  }
  // Writes the record begun last.
  void end() {
    record_[0] = static_cast<std::uint8_t>(type_);
    record_[1] = static_cast<std::uint8_t>(type_ >> 8);
    record_[2] = static_cast<std::uint8_t>(size_);
    record_[3] = static_cast<std::uint8_t>(size_ >> 8);
    sink_.write(std::span(record_.data(), kHeaderSize + size_));
  }

  std::size_t payloadSize() const { return size_; }
  std::size_t room() const { return kMaxRecordPayload - size_; }
  // Stream position where the record begun last starts.
  std::uint64_t recordStart() const { return sink_.position(); }
  ByteSink& sink() { return sink_; }

 private:
  static constexpr std::size_t kHeaderSize = 4;

  // Room for `count` more payload bytes; std::logic_error past the largest payload.
  std::uint8_t* reserve(std::size_t count) {
    if (count > room()) ThrowTooLong();
    std::uint8_t* at = record_.data() + kHeaderSize + size_;
    size_ += count;
    return at;
  }
  BiffRecordWriter& little(std::uint64_t value, std::size_t count) {
    std::uint8_t* at = reserve(count);
    for (std::size_t i = 0; i < count; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return *this;
  }
  [[noreturn]] static void ThrowTooLong();

  ByteSink& sink_;
  std::uint16_t type_ = 0;
  std::size_t size_ = 0;
  std::array<std::uint8_t, kHeaderSize + kMaxRecordPayload> record_{};
};

}  // namespace sdr::xls
