#include "service/ManualRequest.h"

#include <cstring>
#include <exception>
#include <string>

#include "common/SystemMessage.h"
#include "common/Unicode.h"
#include "ipc/Catalogue.h"
#include "ipc/Requests.h"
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
  const auto text = password ? Utf16ToUtf8(*password) : std::nullopt;
  try {
    // The stored form is a salted hash, compared in constant time.
    if (text && db.CheckManualPassword(*text)) code = StartSynchronization(true, db);
  } catch (const std::exception& error) {
    // The caller learns that nothing started; the queue serves the next request.
    LogEvent(std::string("IPC: ") + error.what(), db);
    code = kSyncNotStarted;
  }
  const auto reply = ipc::EncodeSyncReply(code);
  return std::vector<std::uint8_t>(reply.begin(), reply.end());
}

void OnPipeError(int error, std::string_view operation, store::TSdrDataBase& db) {
  LogEvent("IPC " + std::string(operation) + ": " + sdr::SystemMessage(error), db);
}

}  // namespace sdr::service
