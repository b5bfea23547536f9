/*
 * Reads a database file in the engine's on-disk format directly, so that rows can still be
 * recovered when the engine itself cannot open the file. The constructor settles the page size in
 * this order: from the file header, else from the WAL header, else by sampling which power-of-two
 * size makes the most pages parse as b-tree pages. It then counts the pages and maps each page
 * replaced by a committed WAL frame to that frame's offset. Trees scans the pages, links interior
 * table pages to the pages they point to, and groups leaf table pages under the highest interior
 * page reached upward. Rows walks one tree's leaves, joins each cell's payload across its overflow
 * pages, decodes the record and hands the rows to the caller one at a time. Both passes read pages
 * through Impl::Read, so a WAL copy of a page wins over the file's own bytes.
 */
#include "store/PageSalvage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>

#include "common/SystemMessage.h"
#include "platform/UniqueFd.h"
#include "store/StoreError.h"

namespace sdr::store::salvage {
namespace {

// Page type bytes at a page's header offset. Only leaf table pages hold rows, but index pages are
// also accepted as b-tree pages when the page size is guessed.
constexpr std::uint8_t kInteriorTable = 0x05;
constexpr std::uint8_t kLeafTable = 0x0d;
constexpr std::uint8_t kInteriorIndex = 0x02;
constexpr std::uint8_t kLeafIndex = 0x0a;
constexpr char kMagic[] = "SQLite format 3";  // and its NUL: 16 bytes

std::uint32_t Big16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}

std::uint32_t Big32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The engine's variable-length integer; nothing when it runs past the end.
std::optional<std::uint64_t> Varint(std::span<const std::uint8_t> data, std::size_t& at) {
  std::uint64_t value = 0;
  // The first eight bytes give 7 bits each, and a set high bit means more bytes follow; a ninth
  // byte gives all 8 bits. Example: bytes 0x81 0x00 give 1<<7 | 0 = 128. `at` moves past every
  // byte read, even on failure.
  for (int i = 0; i < 9; ++i) {
    if (at >= data.size()) return std::nullopt;
    const std::uint8_t byte = data[at++];
    if (i == 8) return value << 8 | byte;
    value = value << 7 | (byte & 0x7f);
    if ((byte & 0x80) == 0) return value;
  }
  return value;
}

// Reads exactly `size` bytes, retrying after EINTR and after short reads. End of file (n == 0)
// gives false, so a truncated last page counts as unreadable.
bool ReadAt(int fd, std::uint8_t* into, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = pread(fd, into, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// A b-tree page header that is consistent with a page of this size.
bool LooksLikeBtreePage(std::span<const std::uint8_t> page, std::size_t header) {
  // Needs room for a 12-byte interior header, even though leaf headers are 8 bytes.
  if (page.size() < header + 12) return false;
  const std::uint8_t type = page[header];
  if (type != kInteriorTable && type != kLeafTable && type != kInteriorIndex &&
      type != kLeafIndex) {
    return false;
  }
  const bool interior = type == kInteriorTable || type == kInteriorIndex;
  const std::size_t cells = Big16(&page[header + 3]);
  std::size_t content = Big16(&page[header + 5]);
  // A content start of 0 stands for 65536, which does not fit in 16 bits.
  if (content == 0) content = 65536;
  const std::size_t pointers = header + (interior ? 12 : 8);
  // The cell pointer array follows the header and must end no later than the start of the cell
  // content. Example: a leaf at offset 0 with 3 cells has pointers at 8..13, so the content must
  // start at 14 or later.
  if (pointers + 2 * cells > page.size() || content > page.size()) return false;
  if (cells > 0 && content < pointers + 2 * cells) return false;
  for (std::size_t i = 0; i < cells; ++i) {
    const std::size_t cell = Big16(&page[pointers + 2 * i]);
    // Each cell must start inside the content area; this check rejects most random bytes.
    if (cell < content || cell >= page.size()) return false;
  }
  return true;
}

}  // namespace

// State shared by both passes: the file and WAL descriptors (wal stays empty when there is no
// WAL), the usable bytes per page (page size less the reserved tail), the WAL map, and whether
// page 1 carries the magic.
struct PageFile::Impl {
  platform::UniqueFd file;
  platform::UniqueFd wal;
  std::uint32_t usable = 0;
  // The WAL frame holding the newest committed copy of a page.
  std::unordered_map<std::uint32_t, off_t> walPages;
  bool firstPageSound = false;

  // Page numbers start at 1. Without a WAL frame, page 3 of a 4096-byte page file is read from
  // offset 8192.
  bool Read(std::uint32_t number, std::uint32_t size, std::vector<std::uint8_t>& page) const {
    page.resize(size);
    if (const auto frame = walPages.find(number); frame != walPages.end()) {
      return ReadAt(wal.get(), page.data(), size, frame->second);
    }
    return ReadAt(file.get(), page.data(), size, static_cast<off_t>(number - 1) * size);
  }

  // Page 1 begins with the 100-byte file header, so its b-tree header follows it.
  static std::size_t HeaderOffset(std::uint32_t number) { return number == 1 ? 100 : 0; }

  // The frames of the WAL up to its last commit whose salt is the WAL's own.
  void ReadWal(std::uint32_t pageSize, std::uint32_t& pageCount) {
    if (!wal) return;
    std::array<std::uint8_t, 32> header{};
    if (!ReadAt(wal.get(), header.data(), header.size(), 0)) return;
    const std::uint32_t magic = Big32(&header[0]);
    // Masking bit 0 accepts two magic values. A WAL written with a different page size is ignored
    // whole, because its frame offsets would not line up.
    if ((magic & 0xfffffffe) != 0x377f0682 || Big32(&header[8]) != pageSize) return;
    std::unordered_map<std::uint32_t, off_t> pending;
    std::array<std::uint8_t, 24> frame{};
    // Each frame is a 24-byte header followed by one page, and frames start after the 32-byte WAL
    // header: frame k sits at 32 + k*(24+pageSize).
    for (off_t at = 32;; at += 24 + static_cast<off_t>(pageSize)) {
      if (!ReadAt(wal.get(), frame.data(), frame.size(), at)) break;
      if (std::memcmp(&frame[8], &header[16], 8) != 0) break;  // an older generation
      const std::uint32_t number = Big32(&frame[0]);
      if (number == 0) break;
      // Frames wait in `pending` until a commit frame arrives. Pages of an unfinished transaction
      // at the tail are therefore never used, and a later committed frame of the same page
      // replaces an earlier one.
      pending[number] = at + 24;
      if (const std::uint32_t commit = Big32(&frame[4]); commit != 0) {
        for (const auto& [page, offset] : pending) walPages[page] = offset;
        pending.clear();
        // A commit frame holds the page count after that commit. This replaces the count taken
        // from the file size, whether it is larger or smaller.
        pageCount = commit;
      }
    }
  }
};

PageFile::PageFile(const std::filesystem::path& name) : impl_(std::make_unique<Impl>()) {
  impl_->file.Reset(open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!impl_->file) throw StoreError("Salvage of " + name.string() + ": " + SystemMessage(errno));
  // The WAL is optional; a failed open leaves `wal` empty, and ReadWal then does nothing.
  impl_->wal.Reset(open((name.string() + "-wal").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (fstat(impl_->file.get(), &info) != 0) {
    throw StoreError("Salvage of " + name.string() + ": " + SystemMessage(errno));
  }
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);

  std::array<std::uint8_t, 100> header{};
  const bool headerRead = ReadAt(impl_->file.get(), header.data(), header.size(), 0);
  std::uint32_t reserved = 0;
  if (headerRead && std::memcmp(header.data(), kMagic, sizeof kMagic) == 0) {
    std::uint32_t size = Big16(&header[16]);
    if (size == 1) size = 65536;
    // A stored size of 1 means 65536. The size must be a power of two of at least 512, and the
    // reserved count must leave more than 480 usable bytes; otherwise the header counts as
    // garbage.
    if (size >= 512 && size <= 65536 && (size & (size - 1)) == 0 && header[20] < size - 480) {
      pageSize_ = size;
      reserved = header[20];
    }
  }
  if (pageSize_ == 0 && impl_->wal) {
    // The WAL names the page size in its own header.
    std::array<std::uint8_t, 12> walHeader{};
    if (ReadAt(impl_->wal.get(), walHeader.data(), walHeader.size(), 0) &&
        (Big32(&walHeader[0]) & 0xfffffffe) == 0x377f0682) {
      const std::uint32_t size = Big32(&walHeader[8]);
      if (size >= 512 && size <= 65536 && (size & (size - 1)) == 0) pageSize_ = size;
    }
  }
  if (pageSize_ == 0) {
    // The header is garbage: the size at whose boundaries the pages read as b-tree pages.
    // A multiple of the true size also lands on page starts, so the smallest size that
    // does about as well as the best is the one.
    std::map<std::uint32_t, double> share;
    std::vector<std::uint8_t> page;
    for (std::uint32_t size = 512; size <= 65536; size *= 2) {
      // Only sizes that divide the file into at least two pages are tried. Sampling starts at page
      // 2 because page 1's b-tree header sits at offset 100.
      if (fileSize < 2ULL * size || fileSize % size != 0) continue;
      const std::uint64_t pages = fileSize / size;
      // At most about 2000 pages are sampled per size; a file of 100000 pages uses every 50th
      // page.
      const std::uint64_t step = std::max<std::uint64_t>(1, pages / 2000);
      std::uint64_t looked = 0;
      std::uint64_t found = 0;
      for (std::uint64_t n = 2; n <= pages; n += step) {
        page.resize(size);
        if (!ReadAt(impl_->file.get(), page.data(), size, static_cast<off_t>((n - 1) * size))) {
          break;
        }
        ++looked;
        if (LooksLikeBtreePage(page, 0)) ++found;
      }
      if (looked > 0) share[size] = static_cast<double>(found) / static_cast<double>(looked);
    }
    double best = 0;
    for (const auto& [size, part] : share) best = std::max(best, part);
    for (const auto& [size, part] : share) {
      // The map runs in ascending size. Example: shares 512→0.48, 1024→0.97, 2048→0.96 give best
      // 0.97 and threshold 0.873, so 1024 is chosen over 2048.
      if (best > 0 && part >= 0.9 * best) {
        pageSize_ = size;
        break;
      }
    }
  }
  if (pageSize_ == 0) throw StoreError("Salvage of " + name.string() + ": no page can be read");
  // `reserved` stays 0 when the size comes from the WAL or from sampling.
  impl_->usable = pageSize_ - reserved;
  pageCount_ = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(fileSize / pageSize_, std::numeric_limits<std::uint32_t>::max()));
  // Runs after the page count from the file size, so that the last WAL commit can override it.
  impl_->ReadWal(pageSize_, pageCount_);
  // The check looks at the file's own first 100 bytes, not at a WAL copy of page 1.
  impl_->firstPageSound = headerRead && std::memcmp(header.data(), kMagic, sizeof kMagic) == 0;
}

PageFile::~PageFile() = default;

std::vector<Tree> PageFile::Trees() {
  std::vector<std::uint8_t> page;
  // Holds the page type of each page that passes the b-tree check and 0 for all others; index 0 is
  // unused.
  std::vector<std::uint8_t> type(pageCount_ + 1, 0);
  // The first page that points to each page; a page claimed twice keeps its first parent.
  std::vector<std::uint32_t> parent(pageCount_ + 1, 0);
  for (std::uint32_t n = 1; n <= pageCount_; ++n) {
    if (n == 1 && !impl_->firstPageSound) continue;
    if (!impl_->Read(n, pageSize_, page)) continue;
    const std::size_t header = Impl::HeaderOffset(n);
    if (!LooksLikeBtreePage(page, header)) continue;
    type[n] = page[header];
    // Only interior table pages claim children. Leaves and index pages point to no table pages.
    if (type[n] != kInteriorTable) continue;
    const std::size_t cells = Big16(&page[header + 3]);
    auto claim = [&](std::uint32_t child) {
      if (child >= 2 && child <= pageCount_ && child != n && parent[child] == 0) parent[child] = n;
    };
    for (std::size_t i = 0; i < cells; ++i) {
      // Each interior cell starts with a 4-byte left-child page number, and the right-most child
      // is stored at header+8.
      const std::size_t cell = Big16(&page[header + 12 + 2 * i]);
      if (cell + 4 <= page.size()) claim(Big32(&page[cell]));
    }
    claim(Big32(&page[header + 8]));
  }
  std::map<std::uint32_t, Tree> trees;
  for (std::uint32_t n = 1; n <= pageCount_; ++n) {
    if (type[n] != kLeafTable) continue;
    std::uint32_t root = n;
    // A loop of pointers in garbage ends the climb.
    for (int depth = 0; depth < 64 && parent[root] != 0 && type[parent[root]] == kInteriorTable;
         ++depth) {
      root = parent[root];
    }
    // The map is ordered by root, so trees with equal leaf counts keep ascending root order after
    // the stable sort.
    Tree& tree = trees[root];
    tree.root = root;
    tree.leaves.push_back(n);
  }
  std::vector<Tree> found;
  for (auto& [root, tree] : trees) found.push_back(std::move(tree));
  std::stable_sort(found.begin(), found.end(),
                   [](const Tree& a, const Tree& b) { return a.leaves.size() > b.leaves.size(); });
  return found;
}

void PageFile::Rows(const Tree& tree, const std::function<bool(Row&&)>& take,
                    std::int64_t& unreadable) {
  const std::uint32_t usable = impl_->usable;
  const std::size_t maxLocal = usable - 35;
  // The engine's thresholds for table leaf cells. With usable = 4096: maxLocal = 4061, and
  // minLocal = 4084*32/255 - 23 = 512 - 23 = 489.
  const std::size_t minLocal = (usable - 12) * 32 / 255 - 23;
  std::vector<std::uint8_t> page;
  std::vector<std::uint8_t> overflow;
  std::vector<std::uint8_t> payload;
  for (const std::uint32_t leaf : tree.leaves) {
    if (!impl_->Read(leaf, pageSize_, page)) continue;
    const std::size_t header = Impl::HeaderOffset(leaf);
    if (!LooksLikeBtreePage(page, header) || page[header] != kLeafTable) continue;
    // Varints are parsed only within the usable bytes, so the reserved tail is never read as cell
    // data.
    const std::span<const std::uint8_t> usablePage(page.data(), usable);
    const std::size_t cells = Big16(&page[header + 3]);
    for (std::size_t i = 0; i < cells; ++i) {
      // A leaf cell holds a payload-size varint, then a rowid varint, then the payload.
      std::size_t at = Big16(&page[header + 8 + 2 * i]);
      const auto size = Varint(usablePage, at);
      const auto rowid = Varint(usablePage, at);
      // A payload claimed to be over 1 GiB is treated as garbage.
      if (!size || !rowid || *size > (1ULL << 30)) {
        ++unreadable;
        continue;
      }
      // How much of the payload the page holds, as the engine splits it.
      std::size_t local = *size;
      if (*size > maxLocal) {
        // Example: usable 4096 and size 10000 give 489 + 9511 % 4092 = 489 + 1327 = 1816 bytes on
        // the page, with the rest in overflow.
        local = minLocal + (*size - minLocal) % (usable - 4);
        if (local > maxLocal) local = minLocal;
      }
      // The local part, plus the 4-byte first overflow page number when there is overflow, must
      // fit within the usable bytes.
      if (at + local > usable || (local < *size && at + local + 4 > usable)) {
        ++unreadable;
        continue;
      }
      payload.assign(page.begin() + static_cast<std::ptrdiff_t>(at),
                     page.begin() + static_cast<std::ptrdiff_t>(at + local));
      bool whole = true;
      if (local < *size) {
        std::uint32_t next = Big32(&page[at + local]);
        std::size_t chain = 0;
        // Each overflow page holds a 4-byte next-page number, then up to usable-4 payload bytes.
        // `chain` limits the walk to pageCount steps, so a loop of pointers cannot run forever.
        while (payload.size() < *size) {
          if (next < 2 || next > pageCount_ || ++chain > pageCount_ ||
              !impl_->Read(next, pageSize_, overflow)) {
            whole = false;
            break;
          }
          const std::size_t part = std::min<std::size_t>(usable - 4, *size - payload.size());
          payload.insert(payload.end(), overflow.begin() + 4,
                         overflow.begin() + 4 + static_cast<std::ptrdiff_t>(part));
          next = Big32(&overflow[0]);
        }
      }
      // The record: its header of serial types, then the values.
      const std::span<const std::uint8_t> record(payload);
      std::size_t cursor = 0;
      // A record header opens with its own size as a varint, counting that varint, followed by one
      // serial type per column.
      const auto headerSize = Varint(record, cursor);
      Row row;
      row.rowid = static_cast<std::int64_t>(*rowid);
      // A header size smaller than `cursor` cannot even cover its own size varint.
      if (!whole || !headerSize || *headerSize > record.size() || *headerSize < cursor) {
        ++unreadable;
        continue;
      }
      std::size_t body = *headerSize;
      bool sound = true;
      while (cursor < *headerSize && sound) {
        const auto serial = Varint(record.first(*headerSize), cursor);
        if (!serial) {
          sound = false;
          break;
        }
        // Body widths for serial types 0..7: NULL, integers of 1, 2, 3, 4, 6 and 8 bytes, then an
        // 8-byte float.
        static constexpr std::array<std::size_t, 8> kWidth = {0, 1, 2, 3, 4, 6, 8, 8};
        if (*serial <= 7) {
          const std::size_t width = kWidth[*serial];
          if (body + width > record.size()) {
            sound = false;
            break;
          }
          if (*serial == 0) {
            row.values.emplace_back(std::monostate{});
          } else if (*serial == 7) {
            std::uint64_t bits = 0;
            // The float is stored big-endian; its bits are assembled first, then copied into a
            // double.
            for (std::size_t b = 0; b < 8; ++b) bits = bits << 8 | record[body + b];
            double value = 0;
            std::memcpy(&value, &bits, sizeof value);
            row.values.emplace_back(value);
          } else {
            // Starting from all ones when the top bit is set sign-extends the value; a 1-byte 0xFF
            // becomes -1.
            std::uint64_t bits = record[body] & 0x80 ? ~0ULL : 0;
            for (std::size_t b = 0; b < width; ++b) bits = bits << 8 | record[body + b];
            row.values.emplace_back(static_cast<std::int64_t>(bits));
          }
          body += width;
        } else if (*serial == 8 || *serial == 9) {
          // Serial types 8 and 9 are the constants 0 and 1 and take no body bytes.
          row.values.emplace_back(static_cast<std::int64_t>(*serial - 8));
        } else if (*serial >= 12) {
          // From 12 upward, even types are blobs and odd types are text, both of length (N-12)/2;
          // type 19 is 3 bytes of text. Both become strings.
          const std::size_t length = static_cast<std::size_t>((*serial - 12) / 2);
          if (body + length > record.size()) {
            sound = false;
            break;
          }
          row.values.emplace_back(
              std::string(reinterpret_cast<const char*>(record.data()) + body, length));
          body += length;
        } else {
          sound = false;
        }
      }
      // A record without values counts as unreadable.
      if (!sound || row.values.empty()) {
        ++unreadable;
        continue;
      }
      // A false return from `take` ends the walk over all remaining leaves, not just this page.
      if (!take(std::move(row))) return;
    }
  }
}

}  // namespace sdr::store::salvage
