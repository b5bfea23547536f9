#include "xls/SharedStrings.h"

#include <algorithm>
#include <functional>
#include <span>

#include "xls/BiffRecordTypes.h"
#include "xls/XlsText.h"

namespace sdr::xls {
namespace {

using namespace biff;

// EXTSST may describe at most 128 buckets; each bucket covers `stringsPerBucket` entries.
constexpr std::uint32_t kMaxBuckets = 128;

struct Bucket {
  std::uint32_t streamPosition;  // of the entry's first byte
  std::uint16_t recordOffset;    // of that byte within its record, header included
};

// An entry's characters as the table stores them, and their header fields.
struct Encoded {
  std::string_view bytes;
  std::uint32_t unitCount;
  bool wide;

  std::size_t unitSize() const { return wide ? 2 : 1; }
};

// True when the UTF-16LE unit at `at` is the first half of a surrogate pair.
bool HighSurrogateAt(std::string_view bytes, std::size_t at) {
  const auto unit = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                               static_cast<unsigned char>(bytes[at + 1]) << 8);
  return unit >= 0xD800 && unit <= 0xDBFF;
}

std::span<const std::uint8_t> AsBytes(std::string_view s, std::size_t from, std::size_t count) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()) + from, count};
}

}  // namespace

std::uint32_t SharedStrings::add(std::string_view utf8) {
  ++references_;
  if (entries_.size() >= slots_.size() / 2) grow();
  const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(utf8));
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint64_t held = slots_[slot];
    if (held == 0) {
      const auto index = static_cast<std::uint32_t>(entries_.size());
      entries_.push_back({bytes_.size(), static_cast<std::uint32_t>(utf8.size())});
      bytes_.insert(bytes_.end(), utf8.begin(), utf8.end());
      slots_[slot] = Slot(hash, index);
      return index;
    }
    // Most texts of a log are new: the hash kept in the slot settles them without
    // touching the entries.
    if (static_cast<std::uint32_t>(held >> 32) == hash) {
      const auto index = static_cast<std::uint32_t>(held) - 1;
      if (textOf(entries_[index]) == utf8) return index;
    }
  }
}

void SharedStrings::grow() {
  std::vector<std::uint64_t> old(std::max<std::size_t>(1024, slots_.size() * 2), 0);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t held : old) {
    if (held == 0) continue;
    std::size_t slot = (held >> 32) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = held;
  }
}

void SharedStrings::write(BiffRecordWriter& out) const {
  const std::uint32_t perBucket = std::max<std::uint32_t>(8, uniqueCount() / kMaxBuckets + 1);
  std::vector<Bucket> buckets;

  auto continueRecord = [&out] {
    out.end();
    out.begin(kContinue);
  };

  out.begin(kSst).u32(references_).u32(uniqueCount());
  XlsText encoded;
  for (std::uint32_t index = 0; index < entries_.size(); ++index) {
    // Plain ASCII, by far the most common, is its own compressed form.
    const std::string_view utf8 = textOf(entries_[index]);
    const bool ascii = std::all_of(utf8.begin(), utf8.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) encoded = EncodeText(utf8);
    const Encoded text = ascii ? Encoded{utf8, static_cast<std::uint32_t>(utf8.size()), false}
                               : Encoded{encoded.bytes, encoded.unitCount, encoded.wide};
    const std::uint8_t flags = text.wide ? 0x01 : 0x00;
    // The 3-byte header and the first character (two units for one beyond the BMP) must
    // share a record.
    const std::size_t firstChar =
        text.wide && text.bytes.size() >= 4 && HighSurrogateAt(text.bytes, 0) ? 4 : text.unitSize();
    if (out.room() < 3 + firstChar) continueRecord();
    if (index % perBucket == 0) {
      buckets.push_back({static_cast<std::uint32_t>(out.recordStart() + 4 + out.payloadSize()),
                         static_cast<std::uint16_t>(4 + out.payloadSize())});
    }
    out.u16(static_cast<std::uint16_t>(text.unitCount)).u8(flags);
    std::size_t written = 0;
    while (written < text.bytes.size()) {
      // Characters never split across records, a surrogate pair included (readers decode
      // each record's part on its own); a continued part repeats the flags byte.
      const std::size_t left = text.bytes.size() - written;
      std::size_t chunk = std::min(out.room() / text.unitSize() * text.unitSize(), left);
      if (text.wide && chunk >= 2 && chunk < left &&
          HighSurrogateAt(text.bytes, written + chunk - 2)) {
        chunk -= 2;
      }
      if (chunk == 0) {
        continueRecord();
        out.u8(flags);
        continue;
      }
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
