#pragma once
// Reads one stream of an OLE2 compound file sector by sector from the file, so memory
// stays the same whatever the file's size: the header, the list of allocation-table
// sectors (4 bytes per 128 sectors), one cached allocation-table sector and a read buffer
// of contiguous sectors. A stream below the mini-stream cutoff (at most 4 KiB) is read
// whole into memory. Every sector number, chain and size from the file is checked: a
// damaged container throws XlsError, a chain that loops ends at the file's sector count.

#include <cstdint>
#include <string>
#include <vector>

namespace sdr::xls {

class CompoundStream {
 public:
  // Reads the file open on `fd` (which stays the caller's); throws XlsError when it is not a
  // compound file or its header is damaged.
  explicit CompoundStream(int fd);

  // Selects the top-level stream of that name (ASCII, compared without case). False when
  // the container holds none; throws XlsError when the directory is damaged.
  bool open(const std::string& name);

  std::uint64_t size() const { return size_; }
  std::uint64_t position() const { return position_; }
  // Copies up to `n` bytes from the position on; fewer only at the stream's end.
  std::size_t read(char* out, std::size_t n);
  void seek(std::uint64_t position);

 private:
  std::uint32_t next(std::uint32_t sector);
  void readSector(std::uint32_t sector, std::size_t offset, char* out, std::size_t n) const;
  void fill();
  void rewind();
  std::string readMini(std::uint32_t start, std::uint64_t size);

  int fd_;
  std::uint64_t fileSize_ = 0;
  std::uint32_t sectorSize_ = 512;
  std::uint32_t miniCutoff_ = 4096;
  std::uint32_t fileSectors_ = 0;  // whole sectors after the header
  std::uint32_t firstDirectory_ = 0;
  std::uint32_t firstMiniFat_ = 0;
  std::vector<std::uint32_t> fatSectors_;
  std::vector<std::uint32_t> fatCache_;
  std::uint32_t fatCached_ = UINT32_MAX;

  // The selected stream: either whole in `buffer_` (`memory_`), or its chain read into
  // `buffer_` a run of contiguous sectors at a time.
  bool memory_ = false;
  std::uint32_t start_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  std::string buffer_;
  std::uint64_t bufferAt_ = 0;    // stream offset of buffer_[0]
  std::uint32_t nextSector_ = 0;  // the chain's sector after the buffer
  std::uint64_t nextAt_ = 0;      // its stream offset
  std::uint64_t steps_ = 0;       // chain steps since the stream's start
};

}  // namespace sdr::xls
