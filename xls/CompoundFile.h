#pragma once
// Writes an OLE2 compound file (version 3, 512-byte sectors) holding one stream, the way
// Excel 97-2003 expects its "Workbook" stream. The stream's bytes come from a callback
// that writes exactly the announced size, so no copy of the stream is kept in memory.
//
// Layout: header, stream sectors, one directory sector, FAT sectors, DIFAT sectors. The
// FAT is computed from that layout, so files of any size need no per-sector tables; past
// 109 FAT sectors (about 7 MB) the extra FAT sector locations go into DIFAT sectors.

#include <cstdint>
#include <functional>
#include <string_view>

#include "xls/ByteSink.h"

namespace sdr::xls {

// Streams below this size would belong in the mini stream; the writer pads the stream up
// to it instead, as Excel and xlwt do with short workbooks.
inline constexpr std::uint64_t kMiniStreamCutoff = 4096;

struct CompoundFileLayout {
  std::uint32_t streamSectors = 0;
  std::uint32_t fatSectors = 0;
  std::uint32_t difatSectors = 0;
};

// Sector counts for a stream of `streamSize` bytes (already padded to the cutoff).
CompoundFileLayout PlanCompoundFile(std::uint64_t streamSize);

// `streamName` is ASCII (at most 31 characters); `writeStream` must write `streamSize`
// bytes to the sink it is given.
void WriteCompoundFile(ByteSink& out, std::string_view streamName, std::uint64_t streamSize,
                       const std::function<void(ByteSink&)>& writeStream);

}  // namespace sdr::xls
