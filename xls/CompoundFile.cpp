#include "xls/CompoundFile.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace sdr::xls {
namespace {

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint32_t kEntriesPerSector = kSectorSize / 4;
constexpr std::uint32_t kHeaderDifatEntries = 109;
constexpr std::uint32_t kDifatEntriesPerSector = kEntriesPerSector - 1;  // last one links

constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFatSector = 0xFFFFFFFD;
constexpr std::uint32_t kDifatSector = 0xFFFFFFFC;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;

constexpr std::uint8_t kTypeStream = 2;
constexpr std::uint8_t kTypeRoot = 5;
constexpr std::uint8_t kColourBlack = 1;

std::uint32_t CeilDiv(std::uint64_t value, std::uint64_t divisor) {
  return static_cast<std::uint32_t>((value + divisor - 1) / divisor);
}

void WriteDirectoryEntry(ByteSink& out, std::string_view name, std::uint8_t type,
                         std::uint32_t child, std::uint32_t startSector, std::uint64_t size) {
  // Name as UTF-16LE with its terminator, in a 64-byte field.
  for (const char c : name) out.writeU16(static_cast<std::uint8_t>(c));
  out.writeZeros(64 - 2 * name.size());
  out.writeU16(static_cast<std::uint16_t>(2 * (name.size() + 1)));
  const std::array<std::uint8_t, 2> typeAndColour{type, kColourBlack};
  out.write(typeAndColour);
  out.writeU32(kNoStream);  // left sibling
  out.writeU32(kNoStream);  // right sibling
  out.writeU32(child);
  out.writeZeros(16 + 4 + 8 + 8);  // class id, state bits, creation and modification times
  out.writeU32(startSector);
  out.writeU64(size);
}

// The stream as its own byte sequence: positions inside it count from its first byte.
class StreamSink final : public ByteSink {
 public:
  explicit StreamSink(ByteSink& file) : file_(file) {}

 private:
  void put(std::span<const std::uint8_t> bytes) override { file_.write(bytes); }
  ByteSink& file_;
};

void WriteUnusedDirectoryEntry(ByteSink& out) {
  out.writeZeros(68);
  out.writeU32(kNoStream);
  out.writeU32(kNoStream);
  out.writeU32(kNoStream);
  out.writeZeros(48);
}

}  // namespace

CompoundFileLayout PlanCompoundFile(std::uint64_t streamSize) {
  CompoundFileLayout layout;
  layout.streamSectors = CeilDiv(streamSize, kSectorSize);
  // Adding FAT and DIFAT sectors adds sectors the FAT must describe: grow to a fixed point.
  for (;;) {
    const std::uint64_t total =
        std::uint64_t{layout.streamSectors} + 1 + layout.fatSectors + layout.difatSectors;
    const std::uint32_t fat = CeilDiv(total, kEntriesPerSector);
    const std::uint32_t difat =
        fat > kHeaderDifatEntries ? CeilDiv(fat - kHeaderDifatEntries, kDifatEntriesPerSector) : 0;
    if (fat == layout.fatSectors && difat == layout.difatSectors) return layout;
    layout.fatSectors = fat;
    layout.difatSectors = difat;
  }
}

void WriteCompoundFile(ByteSink& out, std::string_view streamName, std::uint64_t streamSize,
                       const std::function<void(ByteSink&)>& writeStream) {
  if (streamName.size() > 31) throw std::invalid_argument("stream name over 31 characters");
  if (streamSize < kMiniStreamCutoff) throw std::invalid_argument("stream below mini cutoff");
  const CompoundFileLayout layout = PlanCompoundFile(streamSize);
  const std::uint32_t directorySector = layout.streamSectors;
  const std::uint32_t firstFatSector = directorySector + 1;
  const std::uint32_t firstDifatSector = firstFatSector + layout.fatSectors;
  const std::uint64_t start = out.position();

  // Header.
  constexpr std::array<std::uint8_t, 8> kSignature{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  out.write(kSignature);
  out.writeZeros(16);    // class id
  out.writeU16(0x003E);  // minor version
  out.writeU16(0x0003);  // major version 3: 512-byte sectors
  out.writeU16(0xFFFE);  // little-endian
  out.writeU16(9);       // sector size 2^9
  out.writeU16(6);       // mini sector size 2^6
  out.writeZeros(6);
  out.writeU32(0);  // directory sector count, always 0 in version 3
  out.writeU32(layout.fatSectors);
  out.writeU32(directorySector);
  out.writeU32(0);  // transaction signature
  out.writeU32(static_cast<std::uint32_t>(kMiniStreamCutoff));
  out.writeU32(kEndOfChain);  // no mini FAT
  out.writeU32(0);
  out.writeU32(layout.difatSectors > 0 ? firstDifatSector : kEndOfChain);
  out.writeU32(layout.difatSectors);
  for (std::uint32_t i = 0; i < kHeaderDifatEntries; ++i) {
    out.writeU32(i < layout.fatSectors ? firstFatSector + i : kFreeSector);
  }

  // Stream sectors, the last one padded.
  StreamSink stream(out);
  writeStream(stream);
  if (stream.position() != streamSize) {
    throw std::logic_error("compound file stream size differs from the announced size");
  }
  out.writeZeros(std::uint64_t{layout.streamSectors} * kSectorSize - streamSize);

  // Directory: root, the stream, two unused entries.
  WriteDirectoryEntry(out, "Root Entry", kTypeRoot, 1, kEndOfChain, 0);
  WriteDirectoryEntry(out, streamName, kTypeStream, kNoStream, 0, streamSize);
  WriteUnusedDirectoryEntry(out);
  WriteUnusedDirectoryEntry(out);

  // FAT: the stream is one chain over sectors 0..n-1, the directory a chain of one.
  const std::uint32_t describedSectors = layout.fatSectors * kEntriesPerSector;
  for (std::uint32_t sector = 0; sector < describedSectors; ++sector) {
    std::uint32_t entry = kFreeSector;
    if (sector + 1 < layout.streamSectors) {
      entry = sector + 1;
    } else if (sector + 1 == layout.streamSectors || sector == directorySector) {
      entry = kEndOfChain;
    } else if (sector >= firstFatSector && sector < firstDifatSector) {
      entry = kFatSector;
    } else if (sector >= firstDifatSector && sector < firstDifatSector + layout.difatSectors) {
      entry = kDifatSector;
    }
    out.writeU32(entry);
  }

  // DIFAT sectors: the FAT sector locations the header has no room for, chained.
  for (std::uint32_t d = 0; d < layout.difatSectors; ++d) {
    for (std::uint32_t k = 0; k < kDifatEntriesPerSector; ++k) {
      const std::uint64_t fatIndex =
          kHeaderDifatEntries + std::uint64_t{d} * kDifatEntriesPerSector + k;
      out.writeU32(fatIndex < layout.fatSectors
                       ? firstFatSector + static_cast<std::uint32_t>(fatIndex)
                       : kFreeSector);
    }
    out.writeU32(d + 1 < layout.difatSectors ? firstDifatSector + d + 1 : kEndOfChain);
  }

  const std::uint64_t expected =
      std::uint64_t{kSectorSize} *
      (1 + std::uint64_t{layout.streamSectors} + 1 + layout.fatSectors + layout.difatSectors);
  if (out.position() - start != expected) {
    throw std::logic_error("compound file size differs from its layout");
  }
}

}  // namespace sdr::xls
