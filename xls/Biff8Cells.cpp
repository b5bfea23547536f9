/*
 * Reads the cells of a BIFF8 workbook stream inside a compound file and writes them as frames: a
 * Sheet frame per worksheet, Row frames for rows that hold cells, then Done. DumpBiff8 drives
 * Workbook through four passes in a fixed order. readGlobals finds the sheets, the formats and the
 * first shared-text table; measureSheets walks each sheet for its extent and for the shared-text
 * indexes the sent columns use; readSharedTexts keeps only those texts; sendSheets walks each
 * sheet again and emits its rows. Records hands out one record at a time with one of look-back,
 * and Continued follows a value across CONTINUE records. Bad bytes end in XlsError.
 */
#include "xls/Biff8Cells.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/Unicode.h"
#include "xls/BiffRecordTypes.h"
#include "xls/CompoundStream.h"
#include "xls/FreeXlDump.h"
#include "xls/WorkbookReader.h"
#include "xls/XlsError.h"

namespace sdr::xls {
namespace {

using namespace biff;

// Rows whose cells may still come: BIFF8 keeps the cells of a block of 32 rows together,
// in row order, and Excel and LibreOffice write the blocks in order.
constexpr std::uint32_t kRowWindow = 64;
// Some writers put cells in the order they were given (a column at a time, say); such a
// sheet is read once per band of this many rows, so memory stays bounded all the same.
constexpr std::uint32_t kRowBand = 4096;

// Never returns; the bracketed reason tells damage apart from the other refusals, such as a
// password.
[[noreturn]] void Damaged(const std::string& what) {
  throw XlsError("damaged workbook (" + what + ")");
}

// Little-endian and checked against the record's length, so reading past its end throws instead of
// reading beyond the string. Bytes 0x34 0x12 give 0x1234.
std::uint16_t U16(const std::string& b, std::size_t at) {
  if (at + 2 > b.size()) Damaged("record too short");
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

// Two checked U16 reads, low half first, so all four bytes are bounds-checked.
std::uint32_t U32(const std::string& b, std::size_t at) {
  return U16(b, at) | std::uint32_t{U16(b, at + 2)} << 16;
}

// Builds the bit pattern from the last byte down to the first, so the little-endian double is read
// the same way on any host.
double F64(const std::string& b, std::size_t at) {
  if (at + 8 > b.size()) Damaged("record too short");
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | static_cast<unsigned char>(b[at + i]);
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Bit 1 set means the upper 30 bits are a signed integer, and the arithmetic shift keeps the sign.
// Otherwise they are the top 30 bits of a double whose low 32 bits are zero. Bit 0 then divides by
// 100. Example: 0x192 has bit 1 set and 0x192 >> 2 = 100, giving 100; 0x193 gives 100 / 100 = 1.
double RkValue(std::uint32_t rk) {
  double value = 0;
  if ((rk & 2) != 0) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = std::uint64_t{rk & 0xFFFFFFFCu} << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 1) != 0 ? value / 100 : value;
}

// Joins a high surrogate with a following low one into one code point; any surrogate left unpaired
// becomes U+FFFD. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
void AppendUtf16(std::string& out, const std::u16string& units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
}

// The records of the workbook stream, one at a time, with one record of look-back.
class Records {
 public:
  // Keeps a reference to the stream, which must outlive this object; reads and seeks go straight
  // to it.
  explicit Records(CompoundStream& stream) : stream_(stream) {}

  // The current record, replaced by each next() unless an unread() is pending.
  std::uint16_t type = 0;
  std::string data;
  std::uint64_t start = 0;  // stream offset of the record's header

  // False at the stream's end.
  bool next() {
    // The pushed-back record is still in type, data and start, so it is simply handed out again.
    if (again_) {
      again_ = false;
      return true;
    }
    // Taken before the header is read, so seek(start) comes back to this very record; sstAt_
    // relies on it.
    start = stream_.position();
    char header[4];
    if (stream_.read(header, 4) < 4) return false;
    type = static_cast<std::uint16_t>(static_cast<unsigned char>(header[0]) |
                                      static_cast<unsigned char>(header[1]) << 8);
    // The length is a 16-bit field, so data never holds more than 65,535 bytes.
    const std::size_t size = static_cast<unsigned char>(header[2]) |
                             static_cast<std::size_t>(static_cast<unsigned char>(header[3])) << 8;
    data.resize(size);
    // A header without its full body is damage, not a normal end of the stream.
    if (stream_.read(data.data(), size) < size) Damaged("record cut short");
    return true;
  }
  // The record read last comes again from next().
  void unread() { again_ = true; }
  // A pending unread belongs to the old position, so it is dropped.
  void seek(std::uint64_t position) {
    again_ = false;
    stream_.seek(position);
  }

 private:
  CompoundStream& stream_;
  bool again_ = false;
};

// Reads a value that may go on in CONTINUE records, from `at` of the current record on.
class Continued {
 public:
  // Reading past the current record moves the shared Records onto CONTINUE records, so the
  // caller's current record can change under it.
  Continued(Records& records, std::size_t at) : records_(records), at_(at) {}

  // Throws instead of returning a value when the bytes run out and no CONTINUE follows.
  std::uint8_t byte() {
    if (!more()) Damaged("text cut short");
    return static_cast<std::uint8_t>(records_.data[at_++]);
  }
  std::uint16_t u16() {
    const std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | byte() << 8);
  }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | std::uint32_t{u16()} << 16;
  }
  // Passes over n bytes spread over as many CONTINUE records as needed; it is used for rich-text
  // runs and phonetic data, which are not kept.
  void skip(std::uint64_t n) {
    while (n > 0) {
      if (!more()) Damaged("text cut short");
      const std::size_t take = std::min<std::uint64_t>(n, records_.data.size() - at_);
      at_ += take;
      n -= take;
    }
  }
  // `count` characters; each CONTINUE record they go on in starts with its own flags byte
  // (bit 0: two bytes a character). Into `out` unless it is null.
  void chars(std::size_t count, bool wide, std::u16string* out) {
    while (count > 0) {
      // At a record boundary in the middle of a string, the first byte of the next CONTINUE sets
      // the width anew, so one string can switch between one- and two-byte characters.
      if (at_ >= records_.data.size()) {
        if (!more()) Damaged("text cut short");
        wide = (byte() & 1) != 0;
        continue;
      }
      const std::size_t unit = wide ? 2 : 1;
      const std::size_t take = std::min(count, (records_.data.size() - at_) / unit);
      // A single byte left over where a two-byte character is due would otherwise take zero
      // characters and loop for ever.
      if (take == 0) Damaged("character split across records");
      // With out null the characters are only passed over; readSharedTexts does this for texts no
      // sent column uses.
      if (out != nullptr) {
        const char* p = records_.data.data() + at_;
        for (std::size_t i = 0; i < take; ++i) {
          out->push_back(wide ? static_cast<char16_t>(static_cast<unsigned char>(p[2 * i]) |
                                                      static_cast<unsigned char>(p[2 * i + 1]) << 8)
                              : static_cast<char16_t>(static_cast<unsigned char>(p[i])));
        }
      }
      at_ += take * unit;
      count -= take;
    }
  }
  // A string of the usual form: count (u16), flags, characters; as UTF-8.
  std::string text() {
    const std::uint16_t count = u16();
    const std::uint8_t flags = byte();
    std::u16string units;
    // Bit 0 of flags gives the width only of the first part; chars may change it at each CONTINUE.
    chars(count, (flags & 1) != 0, &units);
    std::string out;
    AppendUtf16(out, units);
    return out;
  }
  // True while there is a byte to read, moving to the next CONTINUE record when needed.
  bool more() {
    while (at_ >= records_.data.size()) {
      if (!records_.next()) return false;
      // Any other record ends the value and is pushed back, so the caller's record loop still sees
      // it.
      if (records_.type != kContinue) {
        records_.unread();
        return false;
      }
      // Reading goes on from the start of the CONTINUE body.
      at_ = 0;
    }
    return true;
  }

 private:
  Records& records_;
  std::size_t at_;
};

// How a number is shown: as it is, or as a date, a date and time, or a time of day.
enum class DateKind : std::uint8_t { None, Date, DateTime, Time };

// Looks for date letters, skipping quoted text, bracketed sections and the character after a
// backslash, underscore or star. An m counts as a month only when no h or s appears; otherwise it
// is minutes. Examples: "yyyy-mm-dd" gives Date, "h:mm" gives Time, "0.00" gives None, and
// "[Red]0" gives None because the bracket is skipped.
DateKind KindOfFormat(const std::string& format) {
  bool date = false;
  bool time = false;
  bool month = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(format[i])));
    if (c == '"') {
      const std::size_t end = format.find('"', i + 1);
      // An unclosed quote or bracket ends the scan with what was seen so far.
      if (end == std::string::npos) break;
      i = end;
    } else if (c == '[') {
      const std::size_t end = format.find(']', i + 1);
      if (end == std::string::npos) break;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == 'y' || c == 'd') {
      date = true;
    } else if (c == 'h' || c == 's') {
      time = true;
    } else if (c == 'm') {
      month = true;
    }
  }
  date = date || (month && !time);
  if (date && time) return DateKind::DateTime;
  if (date) return DateKind::Date;
  return time ? DateKind::Time : DateKind::None;
}

// The built-in format numbers this reader shows as dates or times; every other number gives None
// unless a FORMAT record with a date kind redefines it.
DateKind KindOfBuiltInFormat(std::uint16_t format) {
  if (format >= 14 && format <= 17) return DateKind::Date;
  if (format == 22) return DateKind::DateTime;
  if ((format >= 18 && format <= 21) || (format >= 45 && format <= 47)) return DateKind::Time;
  return DateKind::None;
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS" of a day number; nothing for numbers
// outside years 1900 to 9999.
std::string DateText(double value, DateKind kind, bool from1904) {
  // The negated test also refuses NaN. An empty result makes numberText fall back to the plain
  // number.
  if (!(value >= 0 && value < 2958466)) return {};
  auto days = static_cast<std::int64_t>(std::floor(value));
  // The fraction of the day is rounded to whole seconds, and a fraction that rounds up to 86,400
  // carries into the next day. Example: 0.5 gives 43,200 seconds, 12:00:00.
  auto seconds = static_cast<std::int64_t>(std::llround((value - std::floor(value)) * 86400));
  if (seconds >= 86400) {
    seconds -= 86400;
    ++days;
  }
  // Day numbers from 1900-01-01 as 1, counting the 29 February 1900 that never was.
  std::int64_t fromEpoch = 0;  // days since 1970-01-01
  if (from1904) {
    fromEpoch = days - 24107;
  } else {
    // Day numbers below 61 lie before the counted 29 February, so they are one day less off the
    // epoch. Examples: 1 gives 1900-01-01, 61 gives 1900-03-01 and 25569 gives 1970-01-01. Day 60,
    // the day that never was, also lands on 1900-03-01. In 1904 mode, day 0 gives 1904-01-01.
    fromEpoch = days - (days < 61 ? 25568 : 25569);
  }
  // Civil date of a day count (proleptic Gregorian).
  const std::int64_t z = fromEpoch + 719468;
  // The days are shifted to count from 0000-03-01 and split into 400-year eras of 146,097 days.
  // Years that begin in March put the leap day last, so month and day follow from the day of the
  // year by a fixed formula, and January and February count toward the following year.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t monthNumber = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (monthNumber <= 2 ? 1 : 0);
  char text[40];
  const int h = static_cast<int>(seconds / 3600);
  const int m = static_cast<int>(seconds / 60 % 60);
  const int s = static_cast<int>(seconds % 60);
  switch (kind) {
    case DateKind::Date:
      std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(year),
                    static_cast<int>(monthNumber), static_cast<int>(day));
      break;
    case DateKind::DateTime:
      std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(year),
                    static_cast<int>(monthNumber), static_cast<int>(day), h, m, s);
      break;
    default:
      std::snprintf(text, sizeof text, "%02d:%02d:%02d", h, m, s);
      break;
  }
  return text;
}

struct SheetInfo {
  // The stream offset of the sheet's BOF, taken from its BOUNDSHEET entry.
  std::uint64_t offset = 0;
  std::uint64_t limit = UINT64_MAX;  // where the next sheet begins
  std::string name;
  // The larger of what the cells reach and what DIMENSIONS announces; the same holds for columns.
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  bool inOrder = true;         // no cell more than kRowWindow rows behind one before it
  std::uint32_t cellRows = 0;  // one past the last row holding a cell (at most 65,536)
};

// A row gathered until no later cell can reach it: one text and one flag for each sent column.
// Flag 1 marks a formula with nothing stored, and any marks the row for sending.
struct PendingRow {
  std::vector<std::string> texts;
  std::vector<std::uint8_t> flags;
  bool any = false;
};

// Carries state from one pass to the next, so the passes must run in DumpBiff8's order.
class Workbook {
 public:
  // maxColumns 0 means every column; otherwise only columns below it are read and sent. The stream
  // and out must outlive the object.
  Workbook(CompoundStream& stream, std::uint32_t maxColumns, FrameWriter& out)
      : records_(stream), maxColumns_(maxColumns), out_(out) {}

  // False when the stream is not BIFF8.
  bool readGlobals() {
    // A first record that is not a BOF of at least four bytes is damage, unless its type is one of
    // those checked here; for those, false is returned as for a version other than BIFF8.
    if (!records_.next() || records_.type != kBof || records_.data.size() < 4) {
      if (records_.type == kBof || records_.type == 0x0409 || records_.type == 0x0209) {
        return false;
      }
      Damaged("no workbook header");
    }
    if (U16(records_.data, 0) != 0x0600) return false;
    bool haveSst = false;
    // The globals run until the first EOF. Sheets are reached later through their recorded
    // offsets, not by reading on.
    while (records_.next() && records_.type != kEof) {
      const std::string& d = records_.data;
      switch (records_.type) {
        case kFilePass:
          // An encrypted workbook is refused with its own message rather than as damage.
          throw XlsError("workbook protected by a password");
        case kDateMode:
          from1904_ = U16(d, 0) == 1;
          break;
        case kBoundSheet: {
          if (d.size() < 8) Damaged("sheet entry too short");
          if (d[5] != 0) break;  // a chart, macro or module sheet
          SheetInfo sheet;
          sheet.offset = U32(d, 0);
          const std::size_t count = static_cast<unsigned char>(d[6]);
          const bool wide = (d[7] & 1) != 0;
          // The name's length is checked against the record before any character is taken.
          // Example: 5 wide characters need 8 + 10 = 18 bytes.
          if (8 + count * (wide ? 2 : 1) > d.size()) Damaged("sheet name too long");
          std::u16string units;
          for (std::size_t i = 0; i < count; ++i) {
            units.push_back(wide ? static_cast<char16_t>(U16(d, 8 + 2 * i))
                                 : static_cast<char16_t>(static_cast<unsigned char>(d[8 + i])));
          }
          AppendUtf16(sheet.name, units);
          sheets_.push_back(std::move(sheet));
          break;
        }
        case kFormat: {
          const std::uint16_t index = U16(d, 0);
          // The format text may go on in CONTINUE records; only its date kind is kept.
          Continued text(records_, 2);
          const DateKind kind = KindOfFormat(text.text());
          if (kind != DateKind::None) formats_[index] = kind;
          break;
        }
        case kXf:
          // XF records are kept in order, so a cell's XF index is a position in this list; only
          // the number-format field is kept.
          xfFormats_.push_back(U16(d, 2));
          break;
        case kSst:
          // Only the position of the first SST is kept. The texts are read after measuring, once
          // it is known which are needed.
          if (!haveSst) {
            haveSst = true;
            sstAt_ = records_.start;
          }
          break;
        default:
          break;
      }
    }
    // A workbook whose only entries are charts or macro sheets ends here too, since those entries
    // are passed over.
    if (sheets_.empty()) throw XlsError("workbook without sheets");
    hasSst_ = haveSst;
    // Each sheet ends before the next begins, so no record is walked twice per pass.
    std::vector<std::uint64_t> offsets;
    for (const SheetInfo& sheet : sheets_) offsets.push_back(sheet.offset);
    std::sort(offsets.begin(), offsets.end());
    // Two entries at one offset are refused as damage.
    if (std::adjacent_find(offsets.begin(), offsets.end()) != offsets.end()) {
      Damaged("two sheets in one place");
    }
    for (SheetInfo& sheet : sheets_) {
      // The next larger offset is this sheet's limit, and the last sheet keeps UINT64_MAX.
      // Example: offsets 900 and 300 sort to 300, 900, giving the sheet at 300 a limit of 900.
      const auto after = std::upper_bound(offsets.begin(), offsets.end(), sheet.offset);
      if (after != offsets.end()) sheet.limit = *after;
    }
    return true;
  }

  // Each sheet's extent, and the shared texts its sent columns use.
  void measureSheets() {
    for (std::size_t s = 0; s < sheets_.size(); ++s) {
      SheetInfo& sheet = sheets_[s];
      std::uint64_t rows = 0;
      std::uint64_t columns = 0;
      std::uint32_t cellRows = 0;
      walkSheet(sheet, [&](std::uint32_t row, std::uint32_t column) {
        // A cell more than kRowWindow rows above the furthest row so far marks the sheet out of
        // order, so it is later sent in bands. Example: after row 100, a cell in row 30 gives 30 +
        // 64 < 101.
        if (row + kRowWindow < cellRows) sheet.inOrder = false;
        cellRows = std::max(cellRows, row + 1);
        rows = std::max<std::uint64_t>(rows, std::uint64_t{row} + 1);
        columns = std::max<std::uint64_t>(columns, std::uint64_t{column} + 1);
        // The record is still current inside the callback, so the LABELSST's shared-text index is
        // read from its byte 6. Only cells in sent columns are recorded.
        if (records_.type == kLabelSst && wanted(column)) {
          neededTexts_.push_back(U32(records_.data, 6));
          // Long lists of the same few texts stay small.
          if (neededTexts_.size() >= compactAt_) {
            compactNeeded();
            // The threshold starts at 2^20 entries and becomes twice what is left after
            // compacting, so even with mostly distinct indexes the sorting cost stays proportional
            // to the entries added.
            compactAt_ = std::max(compactAt_, 2 * neededTexts_.size());
          }
        }
      });
      // walkSheet has just set the DIMENSIONS values for this sheet, and they win when they
      // announce more than the cells reach.
      rows = std::max<std::uint64_t>(rows, dimensionRows_);
      columns = std::max<std::uint64_t>(columns, dimensionColumns_);
      // The check runs for every sheet before any frame is written, so an oversized announcement
      // fails the whole workbook with the sheet's number in the message.
      if (rows * columns > kMaxSheetCells || rows > UINT32_MAX || columns > UINT32_MAX) {
        throw XlsError("sheet " + std::to_string(s + 1) + " announces " + std::to_string(rows) +
                       " rows of " + std::to_string(columns) +
                       " columns, more than a list can have");
      }
      sheet.rows = static_cast<std::uint32_t>(rows);
      sheet.columns = static_cast<std::uint32_t>(columns);
      sheet.cellRows = cellRows;
    }
    // The final compaction leaves neededTexts_ sorted and unique, which readSharedTexts's single
    // forward scan needs.
    compactNeeded();
  }

  void readSharedTexts() {
    if (!hasSst_) return;
    // Back to the first SST found by readGlobals; the count of texts is read from byte 4 of its
    // body.
    records_.seek(sstAt_);
    if (!records_.next() || records_.type != kSst) Damaged("shared texts");
    Continued in(records_, 4);
    const std::uint32_t unique = in.u32();
    std::size_t wantedAt = 0;
    std::u16string units;
    for (std::uint32_t i = 0; i < unique; ++i) {
      if (!in.more()) break;  // fewer texts than announced: the missing ones are refused
      const std::uint16_t count = in.u16();
      const std::uint8_t flags = in.byte();
      // The run count and the phonetic size come before the characters when their flag bits are
      // set, and the bytes they describe come after them.
      const std::uint16_t runs = (flags & 0x08) != 0 ? in.u16() : 0;
      const std::uint32_t phonetic = (flags & 0x04) != 0 ? in.u32() : 0;
      while (wantedAt < neededTexts_.size() && neededTexts_[wantedAt] < i) ++wantedAt;
      // neededTexts_ is sorted, so one cursor moving forward with i tells whether text i is wanted
      // without a search. With every column sent, every text is kept.
      const bool keep =
          maxColumns_ == 0 || (wantedAt < neededTexts_.size() && neededTexts_[wantedAt] == i);
      units.clear();
      in.chars(count, (flags & 1) != 0, keep ? &units : nullptr);
      // Runs take 4 bytes each and the phonetic size is in bytes. Example: 3 runs and 10 phonetic
      // bytes skip 22 bytes.
      in.skip(std::uint64_t{runs} * 4 + phonetic);
      if (keep) {
        // Kept texts go end to end into one pool, with their index and end, so memory grows with
        // the texts used rather than with the table.
        AppendUtf16(textPool_, units);
        textIndex_.push_back(i);
        textEnds_.push_back(textPool_.size());
      }
    }
    // The announced count bounds the valid indexes, even when fewer texts were read.
    sharedTexts_ = unique;
  }

  void sendSheets() {
    const auto count = static_cast<std::uint32_t>(sheets_.size());
    for (const SheetInfo& sheet : sheets_) {
      out_.begin(FrameKind::Sheet);
      out_.u32(count);
      out_.text(sheet.name);
      out_.u32(sheet.rows);
      out_.u32(sheet.columns);
      out_.end();
      // Rows are as wide as the sheet or as maxColumns, whichever is smaller, while the Sheet
      // frame carries the sheet's full column count.
      width_ = maxColumns_ != 0 ? std::min(maxColumns_, sheet.columns) : sheet.columns;
      sendSheet(sheet);
    }
    // A Done frame follows the last sheet.
    out_.begin(FrameKind::Done);
    out_.end();
  }

 private:
  bool wanted(std::uint32_t column) const { return maxColumns_ == 0 || column < maxColumns_; }

  void compactNeeded() {
    std::sort(neededTexts_.begin(), neededTexts_.end());
    neededTexts_.erase(std::unique(neededTexts_.begin(), neededTexts_.end()), neededTexts_.end());
  }

  // Calls `cell(row, column)` for every cell record of the sheet, once for each cell of
  // MULRK and MULBLANK, with the record current; nested substreams (charts) are passed over.
  template <typename Cell>
  void walkSheet(const SheetInfo& sheet, Cell&& cell) {
    // Reset on every walk, so the DIMENSIONS values read afterwards belong to this sheet alone.
    dimensionRows_ = 0;
    dimensionColumns_ = 0;
    records_.seek(sheet.offset);
    // The recorded offset must land on a BOF, or the sheet's entry points at nothing usable.
    if (!records_.next() || records_.type != kBof) Damaged("sheet \"" + sheet.name + "\" missing");
    // depth counts nested BOF and EOF pairs; the walk ends at the EOF that matches the sheet's own
    // BOF.
    int depth = 1;
    while (depth > 0 && records_.next()) {
      // Reaching the next sheet's start means this sheet's EOF is missing; stopping here keeps a
      // pass out of other sheets' records.
      if (records_.start >= sheet.limit) Damaged("sheet \"" + sheet.name + "\" without its end");
      const std::string& d = records_.data;
      switch (records_.type) {
        case kBof:
          ++depth;
          break;
        case kEof:
          --depth;
          break;
        case kDimensions:
          // Only the sheet's own DIMENSIONS counts, not a nested substream's; rows are read as 32
          // bits from byte 4 and columns as 16 bits from byte 10.
          if (depth == 1 && d.size() >= 14) {
            dimensionRows_ = U32(d, 4);
            dimensionColumns_ = U16(d, 10);
          }
          break;
        case kLabelSst:
        case kLabel:
        case kRString:
        case kNumber:
        case kRk:
        case kBoolErr:
        case kBlank:
        case kFormula:
          // Each of these records begins with the row and the column as 16-bit fields.
          if (depth == 1) cell(U16(d, 0), U16(d, 2));
          break;
        case kMulRk:
        case kMulBlank:
          if (depth == 1) {
            // A MULRK entry takes 6 bytes and a MULBLANK entry 2, and 6 bytes of the record are
            // not entries. Example: a 22-byte MULRK holds (22 - 6) / 6 = 2 cells.
            const std::size_t each = records_.type == kMulRk ? 6 : 2;
            if (d.size() < 6) Damaged("record too short");
            const std::uint32_t row = U16(d, 0);
            const std::uint32_t first = U16(d, 2);
            const std::size_t count = (d.size() - 6) / each;
            for (std::size_t i = 0; i < count; ++i) {
              // Tells the callback which entry of the current record it is called for.
              multiple_ = i;
              cell(row, first + static_cast<std::uint32_t>(i));
            }
          }
          break;
        default:
          break;
      }
    }
  }

  std::string sharedText(std::uint32_t index) const {
    // An index beyond the announced count and an index not kept are both damage.
    if (index >= sharedTexts_) Damaged("shared text " + std::to_string(index) + " missing");
    const auto found = std::lower_bound(textIndex_.begin(), textIndex_.end(), index);
    if (found == textIndex_.end() || *found != index) {
      Damaged("shared text " + std::to_string(index) + " missing");
    }
    const std::size_t k = static_cast<std::size_t>(found - textIndex_.begin());
    // Texts lie end to end in the pool, so each begins where the one before ends. Example: with
    // ends 3 and 8, the second text is bytes 3 to 7.
    const std::size_t begin = k == 0 ? 0 : textEnds_[k - 1];
    return textPool_.substr(begin, textEnds_[k] - begin);
  }

  std::string numberText(double value, std::uint16_t xf) const {
    // An XF index outside the list is shown as a plain number rather than refused.
    if (xf < xfFormats_.size()) {
      const std::uint16_t format = xfFormats_[xf];
      DateKind kind = KindOfBuiltInFormat(format);
      const auto custom = formats_.find(format);
      // A FORMAT record for the same number wins over the built-in kind; custom formats without a
      // date kind were never stored, so they leave the built-in kind in place.
      if (custom != formats_.end()) kind = custom->second;
      if (kind != DateKind::None) {
        std::string text = DateText(value, kind, from1904_);
        // A value outside the date range gives empty text and falls through to the plain number.
        if (!text.empty()) return text;
      }
    }
    return FormatNumber(value);
  }

  // The result saved with the formula of the current record; `stored` false when there is
  // none to show (xlwt saves none, an error value, an empty text).
  std::string formulaText(bool& stored) {
    const std::string& d = records_.data;
    stored = true;
    // Any value but 0xFFFF in bytes 12 and 13 means bytes 6 to 13 are the stored double; otherwise
    // byte 6 gives the kind of result.
    if (U16(d, 12) != 0xFFFF) return FormatNumber(F64(d, 6));
    if (d.size() < 14) Damaged("record too short");
    switch (static_cast<unsigned char>(d[6])) {
      case 0: {  // a text, in the STRING record that follows
        // The text comes in a STRING record after the formula, possibly behind SHAREDFMLA, ARRAY
        // or TABLE records, which are skipped. Any other record is pushed back for walkSheet.
        while (records_.next()) {
          if (records_.type == kSharedFormula || records_.type == kArray ||
              records_.type == kTable) {
            continue;
          }
          if (records_.type == kString) {
            Continued in(records_, 0);
            return in.text();
          }
          records_.unread();
          break;
        }
        stored = false;
        return {};
      }
      case 1:
        // A boolean result in byte 8 is shown as 1 or 0, like BOOLERR cells.
        return d[8] != 0 ? "1" : "0";
      default:
        stored = false;
        return {};
    }
  }

  void flushRows(std::uint32_t below) {
    // pending_ is ordered by row, so rows go out in ascending order and leave the map as they are
    // sent.
    while (!pending_.empty() && pending_.begin()->first < below) {
      const auto row = pending_.begin();
      if (row->second.any) {
        out_.begin(FrameKind::Row);
        out_.u32(row->first);
        out_.u32(width_);
        // Every Row frame holds width_ cells; columns no cell filled carry empty text.
        for (std::uint32_t c = 0; c < width_; ++c)
          out_.cell(row->second.flags[c], row->second.texts[c]);
        out_.end();
      }
      pending_.erase(row);
    }
    // Rows below this are closed, and put refuses any later cell in them.
    sentBelow_ = std::max(sentBelow_, below);
  }

  void put(std::uint32_t row, std::uint32_t column, std::string text, bool emptyFormula) {
    // Cells beyond the width and empty values are dropped, except a formula with nothing stored,
    // which is kept with flag 1 so it can be told apart from an empty cell.
    if (column >= width_ || (text.empty() && !emptyFormula)) return;
    if (row < sentBelow_) Damaged("cells out of order");
    auto found = pending_.find(row);
    if (found == pending_.end()) {
      // In one-pass mode, opening a new row sends the rows more than kRowWindow above it, which
      // keeps pending_ small. Example: a new row 100 sends the rows below 36.
      if (!banded_ && row >= kRowWindow) flushRows(row - kRowWindow);
      PendingRow fresh;
      fresh.texts.resize(width_);
      fresh.flags.resize(width_);
      found = pending_.emplace(row, std::move(fresh)).first;
    }
    found->second.texts[column] = std::move(text);
    found->second.flags[column] = emptyFormula ? 1 : 0;
    found->second.any = true;
  }

  void sendSheet(const SheetInfo& sheet) {
    pending_.clear();
    sentBelow_ = 0;
    // An out-of-order sheet is walked once per band of kRowBand rows, each walk keeping only its
    // band pending. Example: 10,000 cell rows give bands starting at 0, 4096 and 8192, so three
    // walks.
    banded_ = !sheet.inOrder;
    if (!banded_) {
      // A single walk; put sends rows as they fall behind the window.
      sendRows(sheet, 0, UINT32_MAX);
      return;
    }
    for (std::uint32_t band = 0; band < sheet.cellRows; band += kRowBand) {
      sendRows(sheet, band, band + kRowBand);
    }
  }

  // Sends the rows from `first` to before `end`.
  void sendRows(const SheetInfo& sheet, std::uint32_t first, std::uint32_t end) {
    walkSheet(sheet, [&](std::uint32_t row, std::uint32_t column) {
      // Cells outside the band or beyond the width are left to other walks or not sent.
      if (column >= width_ || row < first || row >= end) return;
      const std::string& d = records_.data;
      switch (records_.type) {
        case kLabelSst:
          // measureSheets recorded every index a sent column uses, so readSharedTexts has kept
          // this text.
          put(row, column, sharedText(U32(d, 6)), false);
          break;
        case kLabel:
        case kRString: {
          // LABEL and RSTRING hold their text from byte 6 in the usual count, flags, characters
          // form.
          Continued in(records_, 6);
          put(row, column, in.text(), false);
          break;
        }
        case kNumber:
          // The XF is at byte 4 and the double at byte 6.
          put(row, column, numberText(F64(d, 6), U16(d, 4)), false);
          break;
        case kRk:
          put(row, column, numberText(RkValue(U32(d, 6)), U16(d, 4)), false);
          break;
        case kMulRk:
          put(row, column,
              numberText(RkValue(U32(d, 6 + 6 * multiple_)), U16(d, 4 + 6 * multiple_)), false);
          break;
        case kBoolErr:
          if (d.size() < 8) Damaged("record too short");
          // A zero in byte 7 means byte 6 is shown as 1 or 0; any other value sends nothing.
          if (d[7] == 0) put(row, column, d[6] != 0 ? "1" : "0", false);
          break;
        case kFormula: {
          // 20 bytes cover the fixed part that formulaText reads.
          if (d.size() < 20) Damaged("record too short");
          bool stored = true;
          std::string text = formulaText(stored);
          // A formula with nothing stored goes through put as empty text with the flag set.
          put(row, column, std::move(text), !stored);
          break;
        }
        default:  // BLANK, MULBLANK
          break;
      }
    });
    // The rows still pending below end are sent; in one-pass mode end is UINT32_MAX, so all of
    // them go.
    flushRows(end);
  }

  Records records_;
  std::uint32_t maxColumns_;
  FrameWriter& out_;
  std::vector<SheetInfo> sheets_;
  std::vector<std::uint16_t> xfFormats_;
  std::map<std::uint16_t, DateKind> formats_;
  bool from1904_ = false;
  bool hasSst_ = false;
  std::uint64_t sstAt_ = 0;
  std::uint32_t sharedTexts_ = 0;
  // The shared texts kept: their indexes (ascending), their ends in the pool.
  std::vector<std::uint32_t> neededTexts_;
  std::size_t compactAt_ = 1u << 20;
  std::vector<std::uint32_t> textIndex_;
  std::vector<std::size_t> textEnds_;
  std::string textPool_;
  std::uint32_t dimensionRows_ = 0;
  std::uint32_t dimensionColumns_ = 0;
  std::size_t multiple_ = 0;
  std::uint32_t width_ = 0;
  std::map<std::uint32_t, PendingRow> pending_;
  std::uint32_t sentBelow_ = 0;
  bool banded_ = false;
};

}  // namespace

// Returns false for older workbooks, either a Book stream or a non-BIFF8 header, and true after
// the Done frame. Damage, a password or a sheet too large throws XlsError.
bool DumpBiff8(int fd, std::uint32_t maxColumns, FrameWriter& out) {
  CompoundStream stream(fd);
  if (!stream.open("Workbook")) {
    if (stream.open("Book")) return false;  // BIFF5 and older
    throw XlsError("no workbook inside the file");
  }
  Workbook book(stream, maxColumns, out);
  if (!book.readGlobals()) return false;
  // Measuring needs the sheet offsets and formats from the globals, and reading the texts needs
  // the indexes that measuring gathered.
  book.measureSheets();
  book.readSharedTexts();
  book.sendSheets();
  return true;
}

}  // namespace sdr::xls
