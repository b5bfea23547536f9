#pragma once
// `SdrService --sync`: root asks the running service to synchronize now and waits for
// the result code. The socket is the service user's (0600), so only that user and root
// can call; no password is asked, unlike the manual request every user may send.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

class SynchronizationTask;

std::filesystem::path AdminSyncPipePath();

// The service's side: any request starts a waiting run, or joins the run going on; the
// reply is its result code.
std::optional<std::vector<std::uint8_t>> OnAdminSyncRequest(std::span<const std::uint8_t> request,
                                                            SynchronizationTask& synchronization,
                                                            store::TSdrDataBase& db);

// The command's side: the result code, or nothing with errno set (ENOENT: the service
// does not serve the socket).
std::optional<std::int32_t> RequestAdminSync();

}  // namespace sdr::service
