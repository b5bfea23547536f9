/*
 * Reads one named stream of a compound file through a descriptor, without loading the whole file.
 * The constructor reads the header and collects the list of allocation-table sectors. open walks
 * the directory chain to find the stream. A small stream is read whole from the mini stream
 * through readMini; a larger one has its chain rewound for fill. read serves bytes from buffer_
 * and calls fill to load the next run of contiguous chain sectors. next resolves each chain link
 * through one cached allocation-table sector, and seek only moves position_, so the buffer is
 * reloaded on the next read.
 */
#include "xls/CompoundStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "xls/XlsError.h"

namespace sdr::xls {
namespace {

// Sector numbers above this are markers, not sectors. 0xFFFFFFFE ends a chain, and the directory
// walk stops on it.
constexpr std::uint32_t kMaxSector = 0xFFFFFFFA;
// Size in bytes of a piece of the mini stream; the mini allocation table links these pieces, not
// regular sectors.
constexpr std::uint32_t kMiniSector = 64;
// Contiguous sectors are read in runs up to this size.
constexpr std::size_t kRunBytes = 128 * 1024;

// Little-endian decoding from raw bytes, as the container stores every integer; the unsigned cast
// keeps bytes from 0x80 up from sign-extending.
std::uint32_t U32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

std::uint16_t U16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

// Every check on values taken from the file ends here, so a damaged container is reported and
// never read past.
[[noreturn]] void Damaged(const char* what) {
  throw XlsError(std::string("damaged workbook (") + what + ")");
}

// pread may return fewer bytes than asked, so it loops until all n bytes are in. A signal
// interruption is retried; end of file before n bytes means the container is shorter than its own
// tables say.
void ReadAt(int fd, std::uint64_t at, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw XlsError(std::string("file unreadable (") + std::strerror(errno) + ")");
    if (got == 0) Damaged("file truncated");
    out += got;
    at += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace

// The descriptor is only read with pread at explicit offsets, so the caller's file offset is never
// moved.
CompoundStream::CompoundStream(int fd) : fd_(fd) {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) throw XlsError("file unreadable");
  fileSize_ = static_cast<std::uint64_t>(info.st_size);
  char header[512];
  // The header takes the first 512 bytes whatever the sector size, so a shorter file cannot be a
  // compound file.
  if (fileSize_ < sizeof header) throw XlsError("not an Excel 97-2003 workbook");
  ReadAt(fd_, 0, header, sizeof header);
  if (std::memcmp(header, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) != 0) {
    throw XlsError("not an Excel 97-2003 workbook");
  }
  // The sector size is stored as a power of two: 9 gives 512-byte sectors and 12 gives 4096-byte
  // sectors.
  const std::uint16_t shift = U16(header + 0x1E);
  if (shift != 9 && shift != 12) Damaged("sector size");
  sectorSize_ = 1u << shift;
  if (fileSize_ < sectorSize_) Damaged("file truncated");
  // A last sector cut short is read as far as the streams need it.
  const std::uint64_t sectors = (fileSize_ - sectorSize_ + sectorSize_ - 1) / sectorSize_;
  fileSectors_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, kMaxSector));
  miniCutoff_ = U32(header + 0x38);
  // A small stream is read whole into memory, so this cutoff bounds that memory at 64 KiB.
  if (miniCutoff_ > 64 * 1024) Damaged("mini-stream cutoff");
  firstDirectory_ = U32(header + 0x30);
  firstMiniFat_ = U32(header + 0x3C);

  // The allocation table's sectors: 109 in the header, the rest in a chain of DIFAT sectors.
  const std::uint32_t fatCount = U32(header + 0x2C);
  // Each allocation-table sector is a sector of the file, so a larger count cannot be true; the
  // check also bounds the reserve below.
  if (fatCount > fileSectors_) Damaged("allocation table larger than the file");
  fatSectors_.reserve(fatCount);
  for (std::uint32_t i = 0; i < 109 && fatSectors_.size() < fatCount; ++i) {
    fatSectors_.push_back(U32(header + 0x4C + 4 * i));
  }
  std::uint32_t difat = U32(header + 0x44);
  std::vector<char> sector(sectorSize_);
  // Each DIFAT sector holds sectorSize_ / 4 - 1 table-sector numbers (127 for 512-byte sectors),
  // and its last word links the next DIFAT sector. steps stops a looping chain after fileSectors_
  // sectors.
  for (std::uint32_t steps = 0; fatSectors_.size() < fatCount; ++steps) {
    if (difat > kMaxSector || steps > fileSectors_) Damaged("allocation table list");
    readSector(difat, 0, sector.data(), sectorSize_);
    const std::uint32_t entries = sectorSize_ / 4 - 1;
    for (std::uint32_t i = 0; i < entries && fatSectors_.size() < fatCount; ++i) {
      fatSectors_.push_back(U32(sector.data() + 4 * i));
    }
    difat = U32(sector.data() + 4 * entries);
  }
}

// Sector numbers count from the end of the header slot, so sector N starts at (N + 1) *
// sectorSize_. With 4096-byte sectors, sector 0 starts at 4096 even though the header uses only
// 512 bytes. Only the sector number is checked here, not offset + n.
void CompoundStream::readSector(std::uint32_t sector, std::size_t offset, char* out,
                                std::size_t n) const {
  if (sector >= fileSectors_) Damaged("sector beyond the end of the file");
  ReadAt(fd_, (std::uint64_t{sector} + 1) * sectorSize_ + offset, out, n);
}

// Looks up a chain's next link in the allocation table. With 512-byte sectors each table sector
// holds 128 entries, so sector 300 is entry 44 of table sector 2. Only the last table sector read
// is kept, so following a chain that stays within one table sector reads from the file once.
std::uint32_t CompoundStream::next(std::uint32_t sector) {
  const std::uint32_t perSector = sectorSize_ / 4;
  const std::uint32_t index = sector / perSector;
  if (sector > kMaxSector || index >= fatSectors_.size()) Damaged("broken sector chain");
  // fatCached_ starts at UINT32_MAX, which no valid index can equal, so the first lookup always
  // loads.
  if (fatCached_ != index) {
    std::vector<char> bytes(sectorSize_);
    readSector(fatSectors_[index], 0, bytes.data(), bytes.size());
    fatCache_.resize(perSector);
    for (std::uint32_t i = 0; i < perSector; ++i) fatCache_[i] = U32(bytes.data() + 4 * i);
    fatCached_ = index;
  }
  return fatCache_[sector % perSector];
}

bool CompoundStream::open(const std::string& name) {
  // The directory name is UTF-16 with its length in bytes including the terminator: "Workbook" has
  // 8 units and stores 18. Units above 0x7F never match, so only ASCII names are found.
  const auto equal = [&](const char* entry) {
    const std::uint16_t bytes = U16(entry + 0x40);
    if (bytes != 2 * (name.size() + 1)) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const std::uint16_t unit = U16(entry + 2 * i);
      if (unit > 0x7F || std::tolower(unit) != std::tolower(static_cast<unsigned char>(name[i]))) {
        return false;
      }
    }
    return true;
  };
  std::vector<char> sector(sectorSize_);
  bool found = false;
  bool haveRoot = false;
  std::uint32_t rootStart = 0;
  std::uint64_t rootSize = 0;
  std::uint32_t start = 0;
  std::uint64_t size = 0;
  std::uint32_t current = firstDirectory_;
  // The walk stops at the chain's end, or once both the stream and the root entry are found. steps
  // bounds a looping directory chain.
  for (std::uint32_t steps = 0; current != 0xFFFFFFFE && !(found && haveRoot); ++steps) {
    if (current > kMaxSector || steps > fileSectors_) Damaged("directory");
    readSector(current, 0, sector.data(), sectorSize_);
    // Directory entries are 128 bytes, so a 512-byte sector holds 4 entries and a 4096-byte sector
    // holds 32. The first matching entry of each kind wins.
    for (std::uint32_t e = 0; e + 128 <= sectorSize_; e += 128) {
      const char* entry = sector.data() + e;
      const auto type = static_cast<unsigned char>(entry[0x42]);
      if (type == 5 && !haveRoot) {
        haveRoot = true;
        rootStart = U32(entry + 0x74);
        // Only the low 32 bits of each entry's size are read.
        rootSize = U32(entry + 0x78);
      } else if (type == 2 && !found && equal(entry)) {
        found = true;
        start = U32(entry + 0x74);
        size = U32(entry + 0x78);
      }
    }
    current = next(current);
  }
  if (!found) return false;
  if (size > fileSize_) Damaged("stream larger than the file");
  size_ = size;
  start_ = start;
  position_ = 0;
  // A zero-byte stream also lands here when the cutoff is above 0, and readMini then returns an
  // empty buffer without reading.
  if (size < miniCutoff_) {
    if (!haveRoot) Damaged("directory without its root");
    memory_ = true;
    // The mini stream lives in the root entry's stream.
    start_ = rootStart;
    size_ = rootSize;
    buffer_ = readMini(start, size);
    start_ = start;
    size_ = size;
    // With bufferAt_ at 0 and buffer_ holding the whole stream, read never leaves the buffer for
    // this stream.
    bufferAt_ = 0;
    return true;
  }
  memory_ = false;
  rewind();
  return true;
}

// Reads a small stream from the mini stream: the mini allocation table is its own chain of
// regular sectors, the mini sectors are 64-byte pieces of the root entry's stream
// (start_/size_ on entry).
std::string CompoundStream::readMini(std::uint32_t start, std::uint64_t size) {
  const std::uint32_t perSector = sectorSize_ / 4;
  // Follows a chain of regular sectors a given number of links from its start. Each mini sector
  // re-walks both chains from their first sector, so the cost grows with the stream's offset in
  // the mini stream.
  const auto walk = [&](std::uint32_t sector, std::uint64_t steps) {
    for (std::uint64_t i = 0; i < steps; ++i) {
      if (i > fileSectors_) Damaged("broken sector chain");
      sector = next(sector);
      if (sector > kMaxSector) Damaged("broken sector chain");
    }
    return sector;
  };
  const std::uint32_t rootStart = start_;
  const std::uint64_t rootSize = size_;
  std::string out;
  std::uint32_t mini = start;
  while (out.size() < size) {
    if (mini > kMaxSector) Damaged("broken mini-sector chain");
    // Example: mini sector 10 starts at byte 640 of the root stream. With 512-byte sectors, that
    // is one link into the root chain, at offset 128 within that sector.
    const std::uint64_t at = std::uint64_t{mini} * kMiniSector;
    if (at + kMiniSector > rootSize) Damaged("mini sector beyond the mini stream");
    const std::uint32_t sector = walk(rootStart, at / sectorSize_);
    // The last piece may be shorter than 64 bytes when the stream's size is not a multiple of 64.
    const std::size_t n = std::min<std::uint64_t>(kMiniSector, size - out.size());
    const std::size_t was = out.size();
    out.resize(was + n);
    readSector(sector, at % sectorSize_, out.data() + was, n);
    // Stopping here avoids reading the mini-table link after the last piece, which need not be a
    // valid sector.
    if (out.size() >= size) break;
    // The mini allocation table is a regular sector chain holding sectorSize_ / 4 entries per
    // sector. The entry for a mini sector is found by walking mini / perSector links and then
    // reading its 4 bytes.
    const std::uint32_t tableSector = walk(firstMiniFat_, mini / perSector);
    char entry[4];
    readSector(tableSector, 4 * (mini % perSector), entry, 4);
    mini = U32(entry);
  }
  return out;
}

// The chain can only be followed forward, so a read before the buffer starts over from the
// stream's first sector. steps_ restarts with it.
void CompoundStream::rewind() {
  buffer_.clear();
  bufferAt_ = 0;
  nextSector_ = start_;
  nextAt_ = 0;
  steps_ = 0;
}

// Loads buffer_ with the run of contiguous sectors that holds position_, first stepping the chain
// forward past any sectors wholly before it. Example with 512-byte sectors, size_ 1300, position_
// 0 and chain 3→4→9: the run is sectors 3 and 4, the buffer holds bytes 0–1023, and nextSector_
// becomes 9 with nextAt_ 1024.
void CompoundStream::fill() {
  const auto step = [&](std::uint32_t sector) {
    // A valid chain has at most one step per sector of the file, so more steps mean the chain
    // loops.
    if (++steps_ > std::uint64_t{fileSectors_} + 1) Damaged("sector chain loops");
    const std::uint32_t following = next(sector);
    if (following > kMaxSector) Damaged("stream shorter than its size");
    return following;
  };
  while (nextAt_ + sectorSize_ <= position_) {
    nextSector_ = step(nextSector_);
    nextAt_ += sectorSize_;
  }
  if (nextSector_ > kMaxSector) Damaged("stream shorter than its size");
  const std::uint32_t first = nextSector_;
  std::uint32_t last = first;
  std::uint64_t bytes = sectorSize_;
  std::uint32_t following = 0;
  // more says whether the stream goes on past the bytes gathered so far; while it is true, the
  // link after last must be a real sector.
  bool more = nextAt_ + bytes < size_;
  while (more) {
    following = step(last);
    // The run ends at the first link that is not the next sector on disk, or when one more sector
    // would exceed kRunBytes. In both cases following is already the chain's next sector and
    // becomes nextSector_.
    if (following != last + 1 || bytes + sectorSize_ > kRunBytes) break;
    last = following;
    bytes += sectorSize_;
    more = nextAt_ + bytes < size_;
  }
  // The last sector of the stream is only read as far as the stream's size, which also keeps a
  // short last sector of the file readable.
  bytes = std::min<std::uint64_t>(bytes, size_ - nextAt_);
  // readSector checks only the run's first sector, so the run's last sector is checked here.
  if (last >= fileSectors_) Damaged("sector beyond the end of the file");
  buffer_.resize(static_cast<std::size_t>(bytes));
  readSector(first, 0, buffer_.data(), buffer_.size());
  bufferAt_ = nextAt_;
  nextAt_ += std::uint64_t{last - first + 1} * sectorSize_;
  nextSector_ = more ? following : 0xFFFFFFFE;
}

// Each pass either copies what the buffer holds at position_ or refills the buffer for that
// position. It returns fewer than n bytes only at the stream's end.
std::size_t CompoundStream::read(char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n && position_ < size_) {
    if (position_ < bufferAt_ || position_ >= bufferAt_ + buffer_.size()) {
      // In memory mode the buffer is the whole stream, so there is nothing to refill.
      if (memory_) break;
      if (position_ < bufferAt_) rewind();
      fill();
      continue;
    }
    const std::size_t offset = static_cast<std::size_t>(position_ - bufferAt_);
    const std::size_t take = std::min(n - done, buffer_.size() - offset);
    std::memcpy(out + done, buffer_.data() + offset, take);
    done += take;
    position_ += take;
  }
  return done;
}

// Seeking past the end clamps to the size, so a later read returns 0.
void CompoundStream::seek(std::uint64_t position) {
  position_ = std::min(position, size_);
}

}  // namespace sdr::xls
