#pragma once
// The named objects through which the three programs meet, with their exact names,
// sizes and time-outs, and where each lives on this system.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace sdr::ipc {

// Events: set by the configuration program (and the service's own synchronization run)
// to wake the service's main loop.
inline constexpr std::string_view kStatusChangedEvent = "{FF135B86-55B1-77E2-B6AC-78D121FEC052}";
inline constexpr std::string_view kServerSettingsChangedEvent =
    "{EE155B87-55B1-88E2-B6ED-78D121FFC053}";
// The status block the service publishes.
inline constexpr std::string_view kStatusBlockName = "{EA353C83-56D2-87E9-B6FD-789131FCCD77}";
// Manual synchronization requests to the service.
inline constexpr std::string_view kManualSyncPipe = "{AE253B87-55B1-88E2-B6ED-789121FCCD57}";
// Single-instance pipes of the two GUI programs (followed by the session number).
inline constexpr std::string_view kConfigInstancePipe = "{EE125B84-55B1-44E2-B6FB-78D121FAC055}";
inline constexpr std::string_view kControlInstancePipe = "{AF125B84-55B1-44E2-B5FB-78D121FAC077}";

inline constexpr std::size_t kStatusBlockSize = 544;
inline constexpr std::size_t kPasswordRequestSize = 512;
inline constexpr std::size_t kSyncReplySize = 4;
inline constexpr unsigned kPipeInstances = 63;
inline constexpr std::size_t kPipeBufferSize = 4096;
inline constexpr int kStatusWriteTimeoutMs = 1000;
inline constexpr int kStatusReadTimeoutMs = 10;

// Who may do what (the stand-in for the security descriptors): the service's objects
// are writable by it alone; any local user may ask for a manual synchronization (the
// password guards it); per-session objects are private to their user.
inline constexpr mode_t kRuntimeDirMode = 0755;
inline constexpr mode_t kSessionDirMode = 0700;
inline constexpr mode_t kStatusBlockMode = 0644;
inline constexpr mode_t kNamedEventMode = 0600;
inline constexpr mode_t kPublicPipeMode = 0666;
inline constexpr mode_t kPrivatePipeMode = 0600;

// <runtime dir>/<name>: the FIFO of a named event (does not create anything).
std::filesystem::path NamedEventPath(std::string_view name);
// <runtime dir>/<name>-MAP: the status block file.
std::filesystem::path StatusBlockPath(std::string_view name = kStatusBlockName);
// <runtime dir>/<guid>: the service's manual-synchronization socket.
std::filesystem::path ManualSyncPipePath();
// The instance name: guid followed by the session number.
std::string InstanceName(std::string_view guid);
// <session dir>/<instance name>: a GUI program's single-instance socket.
std::filesystem::path InstancePipePath(std::string_view guid);

}  // namespace sdr::ipc
