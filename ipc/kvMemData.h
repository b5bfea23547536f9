#pragma once
// The status block shared by the service (the one writer) and any number of readers in
// other processes: a file in the runtime folder, mapped with mmap, holding the 544 bytes
// followed by a sequence counter that is odd while a write is under way. Readers copy
// and retry until they get a consistent copy, so a reader never sees a torn block and
// never holds the writer up. The writer keeps an open-file lock on the file for its
// whole life; a reader that finds no such lock knows the service is gone (also after
// it was killed) and fails.
//
// On failure the functions return false with errno set: ENOENT (no writer: the service
// is not running), ETIMEDOUT (no consistent copy / no turn within the time-out), EACCES
// (no right), or the error of the failed system call.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "ipc/Catalogue.h"
#include "ipc/StatusBlock.h"

namespace sdr::ipc {

// Writes the block. The first call in a process creates the block file (runtime folder,
// mode 0644, owned by the caller) and keeps it until DestroyStatusBlock() or process
// end; creating replaces any block a dead writer left behind.
bool WriteDataEx(const StatusBlock& block, int timeoutMs = kStatusWriteTimeoutMs);
// Copies the current block; false when the service is not running, and with errno = EPERM
// when the block or the runtime folder belongs to anyone but the service's user or root
// (a forgery: StatusBlockRefusal says so). A process keeps its read-only mapping between
// reads and checks each time that the file is still the writer's, so a restarted service
// is picked up by the next read.
bool ReadDataEx(StatusBlock& block, int timeoutMs = kStatusReadTimeoutMs);
// Empty when the status block may be trusted or is not there; else the line that says
// whose the runtime folder or the block is and that it is refused.
std::string StatusBlockRefusal();
// Removes this process's block (readers then fail). No effect when there is none.
void DestroyStatusBlock();

// The same on raw bytes and any name (the functions above use kStatusBlockName).
bool WriteDataEx(std::string_view name, std::span<const std::uint8_t> data, int timeoutMs);
bool ReadDataEx(std::string_view name, std::span<std::uint8_t> data, int timeoutMs);
void DestroyStatusBlock(std::string_view name);

}  // namespace sdr::ipc
