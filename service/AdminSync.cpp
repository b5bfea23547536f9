/*
 * Both ends of the root-only synchronization request. The service's side logs the request, starts
 * a run or joins the one going on, and encodes its result code as the reply. The command's side
 * sends a one-byte request to the socket in the runtime folder and decodes the fixed-size reply.
 */
#include "service/AdminSync.h"

#include <cerrno>

#include "common/Paths.h"
#include "ipc/Catalogue.h"
#include "ipc/Requests.h"
#include "ipc/kvIpc.h"
#include "service/LogEvent.h"
#include "service/Synchronization.h"

namespace sdr::service {

std::filesystem::path AdminSyncPipePath() {
  return paths::RuntimeDir() / "sync.sock";
}

std::optional<std::vector<std::uint8_t>> OnAdminSyncRequest(std::span<const std::uint8_t>,
                                                            SynchronizationTask& synchronization,
                                                            store::TSdrDataBase& db) {
  synchronization.Log().Event("Command line: synchronization requested", db);
  const auto reply = ipc::EncodeSyncReply(synchronization.StartOrJoin(db));
  return std::vector<std::uint8_t>(reply.begin(), reply.end());
}

std::optional<std::int32_t> RequestAdminSync() {
  const std::uint8_t request[1] = {1};
  std::uint8_t reply[ipc::kSyncReplySize] = {};
  // Cleared first so that a value left by an earlier call is not reported with this one.
  errno = 0;
  if (!ipc::CallPipe(AdminSyncPipePath(), request, 0, reply)) return std::nullopt;
  const std::optional<std::int32_t> code = ipc::DecodeSyncReply(reply);
  // A reply that does not decode is reported through errno, like a failed call.
  if (!code) errno = EBADMSG;
  return code;
}

}  // namespace sdr::service
