#include "xls/SharedStrings.h"

#include <algorithm>
#include <span>

#include "xls/XlsText.h"

namespace sdr::xls {
namespace {

constexpr std::uint16_t kSst = 0x00FC;
constexpr std::uint16_t kContinue = 0x003C;
constexpr std::uint16_t kExtSst = 0x00FF;

// EXTSST may describe at most 128 buckets; each bucket covers `stringsPerBucket` entries.
constexpr std::uint32_t kMaxBuckets = 128;

struct Bucket {
  std::uint32_t streamPosition;  // of the entry's first byte
  std::uint16_t recordOffset;    // of that byte within its record, header included
};

std::span<const std::uint8_t> AsBytes(const std::string& s, std::size_t from, std::size_t count) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()) + from, count};
}

}  // namespace

std::uint32_t SharedStrings::add(std::string_view utf8) {
  ++references_;
  auto [it, inserted] = indexOf_.try_emplace(std::string(utf8), uniqueCount());
  if (inserted) order_.push_back(&it->first);
  return it->second;
}

void SharedStrings::write(BiffRecordWriter& out) const {
  const std::uint32_t perBucket = std::max<std::uint32_t>(8, uniqueCount() / kMaxBuckets + 1);
  std::vector<Bucket> buckets;

  auto continueRecord = [&out] {
    out.end();
    out.begin(kContinue);
  };

  out.begin(kSst).u32(references_).u32(uniqueCount());
  for (std::uint32_t index = 0; index < order_.size(); ++index) {
    const XlsText text = EncodeText(*order_[index]);
    const std::uint8_t flags = text.wide ? 0x01 : 0x00;
    // The 3-byte header and the first character must share a record.
    if (out.room() < 3 + text.unitSize()) continueRecord();
    if (index % perBucket == 0) {
      buckets.push_back({static_cast<std::uint32_t>(out.recordStart() + 4 + out.payloadSize()),
                         static_cast<std::uint16_t>(4 + out.payloadSize())});
    }
    out.u16(static_cast<std::uint16_t>(text.unitCount)).u8(flags);
    std::size_t written = 0;
    while (written < text.bytes.size()) {
      // Characters never split across records; a continued part repeats the flags byte.
      std::size_t fits = out.room() / text.unitSize() * text.unitSize();
      if (fits == 0) {
        continueRecord();
        out.u8(flags);
        fits = out.room() / text.unitSize() * text.unitSize();
      }
      const std::size_t chunk = std::min(fits, text.bytes.size() - written);
      out.bytes(AsBytes(text.bytes, written, chunk));
      written += chunk;
    }
  }
  out.end();

  out.begin(kExtSst).u16(static_cast<std::uint16_t>(perBucket));
  for (const Bucket& bucket : buckets) {
    out.u32(bucket.streamPosition).u16(bucket.recordOffset).u16(0);
  }
  out.end();
}

}  // namespace sdr::xls
