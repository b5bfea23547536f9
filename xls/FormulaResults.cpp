/*
 * Reads the stored results of formula cells from a workbook's BIFF8 records. Container reads the
 * whole file into memory, holds its full allocation tables and directory, and returns the
 * "Workbook" stream as one string. Records steps through that string one record header at a time.
 * ReadFormulaResults reads the globals for each worksheet's record offset. It then scans each
 * sheet's FORMULA records and decodes each stored number, text, truth value or empty result into
 * the map, keyed by sheet, row and column. A text result is taken from the STRING record that
 * follows the formula.
 */
#include "xls/FormulaResults.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/Unicode.h"
#include "xls/WorkbookReader.h"
#include "xls/XlsError.h"

namespace sdr::xls {
namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kMaxSector = 0xFFFFFFFA;

// Every read is bounds-checked against the string, so a short record or sector throws instead of
// reading past the end. U32 gets the same check through its two U16 calls.
std::uint16_t U16(const std::string& b, std::size_t at) {
  if (at + 2 > b.size()) throw XlsError("damaged workbook");
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t U32(const std::string& b, std::size_t at) {
  return U16(b, at) | std::uint32_t{U16(b, at + 2)} << 16;
}

// The compound file container: its sectors, allocation tables and directory, enough to
// read one stream.
class Container {
 public:
  // The file is sized by opening at its end. A file that cannot be opened or read leaves file_
  // empty and fails the signature check below.
  explicit Container(const char* path) {
    // Read in one piece at its size: growing a copy of a large file would double it.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    if (size > 0) {
      file_.resize(static_cast<std::size_t>(size));
      in.seekg(0);
      if (!in.read(file_.data(), size)) file_.clear();
    }
    if (file_.size() < 512 || file_.compare(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") != 0) {
      throw XlsError("not an Excel 97-2003 workbook");
    }
    const std::uint16_t shift = U16(file_, 0x1E);
    if (shift != 9 && shift != 12) throw XlsError("damaged workbook");
    sectorSize_ = std::size_t{1} << shift;
    miniCutoff_ = U32(file_, 0x38);
    // The allocation table's sectors: 109 in the header, the rest in a chain of DIFAT sectors.
    std::vector<std::uint32_t> fatSectors;
    const std::uint32_t fatCount = U32(file_, 0x2C);
    for (std::uint32_t i = 0; i < 109 && fatSectors.size() < fatCount; ++i) {
      fatSectors.push_back(U32(file_, 0x4C + 4 * i));
    }
    std::uint32_t difat = U32(file_, 0x44);
    // A DIFAT link above kMaxSector ends the list. guard stops a looping DIFAT chain after as many
    // steps as the file has sectors.
    for (std::size_t guard = 0; difat <= kMaxSector && fatSectors.size() < fatCount; ++guard) {
      if (guard > sectorCount()) throw XlsError("damaged workbook");
      const std::size_t at = offsetOf(difat);
      const std::size_t entries = sectorSize_ / 4 - 1;
      for (std::size_t i = 0; i < entries && fatSectors.size() < fatCount; ++i) {
        fatSectors.push_back(U32(file_, at + 4 * i));
      }
      difat = U32(file_, at + 4 * entries);
    }
    // The whole allocation table is decoded into fat_, sectorSize_ / 4 entries per table sector,
    // so chain lookups need no further file reads.
    for (const std::uint32_t sector : fatSectors) {
      const std::size_t at = offsetOf(sector);
      for (std::size_t i = 0; i < sectorSize_ / 4; ++i) fat_.push_back(U32(file_, at + 4 * i));
    }
    // A size of npos means the chain is read to its end marker; the directory and the mini table
    // have no stored size.
    directory_ = chain(U32(file_, 0x30), fat_, std::string::npos);
    const std::string miniFat = chain(U32(file_, 0x3C), fat_, std::string::npos);
    for (std::size_t i = 0; i + 4 <= miniFat.size(); i += 4) miniFat_.push_back(U32(miniFat, i));
  }

  // The stream of that name at the top of the directory; empty when there is none.
  std::string stream(const std::u16string& wanted) const {
    // The root entry's stream holds the mini stream. Only the first type-5 entry met is used, and
    // it must come before the wanted entry for a small stream to be read from it.
    std::string root;
    for (std::size_t e = 0; e + 128 <= directory_.size(); e += 128) {
      const std::uint8_t type = static_cast<std::uint8_t>(directory_[e + 0x42]);
      const std::uint32_t start = U32(directory_, e + 0x74);
      const std::uint32_t size = U32(directory_, e + 0x78);
      if (type == 5 && root.empty()) {
        root = chain(start, fat_, size);
        continue;
      }
      if (type != 2) continue;
      // The byte count includes the terminator and is capped at 64 bytes (32 units). i + 2 <
      // nameBytes leaves the terminator out: 18 bytes give 8 units. Unlike the name itself, the
      // comparison is exact, case included.
      const std::uint16_t nameBytes = std::min<std::uint16_t>(U16(directory_, e + 0x40), 64);
      std::u16string name;
      for (std::size_t i = 0; i + 2 < nameBytes; i += 2) {
        name.push_back(static_cast<char16_t>(U16(directory_, e + i)));
      }
      if (name != wanted) continue;
      // Streams under the cutoff live in the mini stream; equal or larger ones use regular
      // sectors.
      if (size < miniCutoff_) return miniChain(start, size, root);
      return chain(start, fat_, size);
    }
    return {};
  }

 private:
  // Counts only whole sectors, header slot included; it bounds chain loops rather than addressing
  // sectors.
  std::size_t sectorCount() const { return file_.size() / sectorSize_; }
  std::size_t offsetOf(std::uint32_t sector) const {
    const std::size_t at = (std::size_t{sector} + 1) * sectorSize_;
    // A sector is valid only if all of its bytes lie inside the file, so a cut-short last sector
    // is refused here.
    if (sector > kMaxSector || at + sectorSize_ > file_.size()) {
      throw XlsError("damaged workbook");
    }
    return at;
  }

  // Appends whole sectors, then trims to size. Reaching the chain's end before size bytes throws;
  // a chain longer than size stops once size is reached.
  std::string chain(std::uint32_t sector, const std::vector<std::uint32_t>& table,
                    std::size_t size) const {
    std::string out;
    for (std::size_t guard = 0; sector != kEndOfChain && out.size() < size; ++guard) {
      if (guard > sectorCount() || sector >= table.size()) throw XlsError("damaged workbook");
      out.append(file_, offsetOf(sector), sectorSize_);
      sector = table[sector];
    }
    if (size != std::string::npos) {
      if (out.size() < size) throw XlsError("damaged workbook");
      out.resize(size);
    }
    return out;
  }

  std::string miniChain(std::uint32_t sector, std::size_t size, const std::string& root) const {
    constexpr std::size_t kMini = 64;
    std::string out;
    // guard bounds the walk by the number of mini-table entries, and every mini sector must lie
    // wholly inside the root stream.
    for (std::size_t guard = 0; sector != kEndOfChain && out.size() < size; ++guard) {
      const std::size_t at = std::size_t{sector} * kMini;
      if (guard > miniFat_.size() || sector >= miniFat_.size() || at + kMini > root.size()) {
        throw XlsError("damaged workbook");
      }
      out.append(root, at, kMini);
      sector = miniFat_[sector];
    }
    if (out.size() < size) throw XlsError("damaged workbook");
    out.resize(size);
    return out;
  }

  std::string file_;
  std::size_t sectorSize_ = 512;
  std::uint32_t miniCutoff_ = 4096;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> miniFat_;
  std::string directory_;
};

// One BIFF record: type and payload length from its 4-byte header, and the payload's offset in the
// stream.
struct Record {
  std::uint16_t type;
  std::size_t at;  // of the payload
  std::uint16_t size;
};

class Records {
 public:
  // Keeps a reference, so the stream string must outlive the Records.
  explicit Records(const std::string& stream) : stream_(stream) {}
  // On false, position_ is unchanged. This happens when the header or the payload would run past
  // the stream's end, so a truncated last record ends the scan.
  bool next(Record& r) {
    if (position_ + 4 > stream_.size()) return false;
    r.type = U16(stream_, position_);
    r.size = U16(stream_, position_ + 2);
    r.at = position_ + 4;
    if (r.at + r.size > stream_.size()) return false;
    position_ = r.at + r.size;
    return true;
  }
  void seek(std::size_t position) { position_ = position; }
  std::size_t position() const { return position_; }

 private:
  const std::string& stream_;
  std::size_t position_ = 0;
};

constexpr std::uint16_t kBof = 0x0809;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kFormula = 0x0006;
constexpr std::uint16_t kString = 0x0207;
constexpr std::uint16_t kContinue = 0x003C;
constexpr std::uint16_t kSharedFormula = 0x04BC;
constexpr std::uint16_t kArray = 0x0221;

// The text of a STRING record and its CONTINUE records (each continued part starts with
// its own flags byte).
std::string StringResult(const std::string& s, const Record& first, Records& records) {
  if (first.size < 3) return {};
  std::size_t units = U16(s, first.at);
  bool wide = (s[first.at + 2] & 1) != 0;
  std::size_t at = first.at + 3;
  std::size_t end = first.at + first.size;
  std::u16string text;
  while (units > 0) {
    if (at >= end) {
      const std::size_t back = records.position();
      Record more{};
      if (!records.next(more) || more.type != kContinue || more.size < 1) {
        records.seek(back);
        break;
      }
      wide = (s[more.at] & 1) != 0;
      at = more.at + 1;
      end = more.at + more.size;
      continue;
    }
    if (wide) {
      // A 2-byte unit split across a record's end stops the text there.
      if (at + 2 > end) break;
      text.push_back(static_cast<char16_t>(U16(s, at)));
      at += 2;
    } else {
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(s[at])));
      at += 1;
    }
    --units;
  }
  std::string out;
  // Turns the UTF-16 units into UTF-8. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600. A surrogate without its partner becomes U+FFFD.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace

FormulaResults ReadFormulaResults(const char* path) {
  // The container's copy of the file goes before the records are read.
  const std::string s = Container(path).stream(u"Workbook");
  FormulaResults results;
  // An empty stream also means no Workbook stream in the container, since stream gives empty for
  // both.
  if (s.empty()) return results;  // BIFF5 and older keep their "Book" stream
  Records records(s);
  Record r{};
  // The globals: BIFF8 only, and where each worksheet's records start.
  if (!records.next(r) || r.type != kBof || r.size < 4 || U16(s, r.at) != 0x0600) return results;
  std::vector<std::size_t> sheets;
  while (records.next(r) && r.type != kEof) {
    // A BOUNDSHEET payload starts with the stream offset of its sheet's BOF. Only entries whose
    // byte 5 is 0 are kept, so the sheet index counts just those sheets, in the order listed.
    if (r.type == kBoundSheet && r.size >= 6 && s[r.at + 5] == 0) sheets.push_back(U32(s, r.at));
  }
  for (std::uint32_t sheet = 0; sheet < sheets.size(); ++sheet) {
    records.seek(sheets[sheet]);
    // An offset past the stream's end or not at a BOF skips the sheet rather than failing the
    // workbook.
    if (!records.next(r) || r.type != kBof) continue;
    while (records.next(r) && r.type != kEof) {
      // A FORMULA payload holds row, column and a 2-byte field, then the 8-byte result at offset
      // 6. Records shorter than 20 bytes are passed over.
      if (r.type != kFormula || r.size < 20) continue;
      const std::uint32_t row = U16(s, r.at);
      const std::uint32_t column = U16(s, r.at + 2);
      FormulaResult result;
      const std::size_t value = r.at + 6;
      // A result whose last two bytes are 0xFFFF is not a number; its first byte then says what it
      // is. Otherwise the 8 bytes are copied as a double.
      if (U16(s, value + 6) != 0xFFFF) {
        double number = 0;
        std::memcpy(&number, s.data() + value, sizeof number);
        result = {true, FormatNumber(number)};
      } else {
        switch (static_cast<unsigned char>(s[value])) {
          case 0: {  // a text, in the STRING record that follows
            const std::size_t back = records.position();
            Record text{};
            // A shared or array formula's own record may stand between the two.
            bool found = records.next(text);
            while (found && (text.type == kSharedFormula || text.type == kArray)) {
              found = records.next(text);
            }
            if (found && text.type == kString) {
              result = {true, StringResult(s, text, records)};
            } else {
              // With no STRING record, the records looked at are read again by the sheet loop, so
              // a formula record among them is not lost.
              records.seek(back);
            }
            break;
          }
          case 1:  // a truth value, as xlrd gives it
            result = {true, s[value + 2] != 0 ? "1" : "0"};
            break;
          default:  // an error value or an empty text: none to show
            result = {false, {}};
            break;
        }
      }
      // A cell seen twice keeps its last result.
      results[{sheet, row, column}] = std::move(result);
    }
  }
  return results;
}

}  // namespace sdr::xls
