#include "service/ManualRequest.h"

#include <cstring>
#include <string>

#include "ipc/Catalogue.h"
#include "ipc/Requests.h"
#include "ipc/Utf16.h"
#include "service/LogEvent.h"
#include "service/Synchronization.h"
#include "store/SvcSdrDB.h"

namespace sdr::service {

std::optional<std::vector<std::uint8_t>> OnPipeRequest(std::span<const std::uint8_t> request,
                                                       store::TSdrDataBase& db) {
  if (request.size() != ipc::kPasswordRequestSize) {
    LogEvent("IPC: wrong request " + std::to_string(request.size()) + " bytes", db);
    return std::nullopt;
  }
  std::int32_t code = ipc::kSyncResultWrongPassword;
  const auto password = ipc::DecodePasswordRequest(request);
  const auto text = password ? ipc::Utf16ToUtf8(*password) : std::nullopt;
  // The stored form is a salted hash, compared in constant time.
  if (text && db.CheckManualPassword(*text)) code = StartSynchronization(true, db);
  const auto reply = ipc::EncodeSyncReply(code);
  return std::vector<std::uint8_t>(reply.begin(), reply.end());
}

void OnPipeError(int error, std::string_view operation, store::TSdrDataBase& db) {
  LogEvent("IPC " + std::string(operation) + ": " + std::strerror(error), db);
}

}  // namespace sdr::service
