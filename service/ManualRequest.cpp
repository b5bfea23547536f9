#include "service/ManualRequest.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/SystemMessage.h"
#include "common/Unicode.h"
#include "ipc/Catalogue.h"
#include "ipc/Requests.h"
#include "service/LogEvent.h"
#include "service/Synchronization.h"
#include "store/SvcSdrDB.h"

namespace sdr::service {
namespace {

constexpr std::int64_t kLinePeriodMs = 60000;

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Any local user may call the socket: what each caller can provoke (a wrong-size request,
// a connection dropped unheard) is written at most once per kind and minute, and the next
// line of that kind says how many more there were.
class LineLimiter {
 public:
  void Log(const std::string& kind, const std::string& line, store::TSdrDataBase& db) {
    std::string text;
    {
      std::lock_guard guard(lock_);
      Tally& tally = tallies_[kind];
      const std::int64_t now = SteadyMs();
      if (tally.written && now - tally.lastLineMs < kLinePeriodMs) {
        ++tally.skipped;
        return;
      }
      text = line;
      if (tally.skipped > 0) {
        text += " (and " + std::to_string(tally.skipped) + " more like it in the last minute)";
      }
      tally = Tally{true, now, 0};
    }
    LogEvent(text, db);
  }

 private:
  struct Tally {
    bool written = false;
    std::int64_t lastLineMs = 0;
    std::uint64_t skipped = 0;
  };
  std::mutex lock_;
  std::map<std::string, Tally, std::less<>> tallies_;
};

LineLimiter& Limiter() {
  static LineLimiter limiter;
  return limiter;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> OnPipeRequest(std::span<const std::uint8_t> request,
                                                       store::TSdrDataBase& db) {
  if (request.size() != ipc::kPasswordRequestSize) {
    Limiter().Log("wrong request",
                  "IPC: wrong request " + std::to_string(request.size()) + " bytes", db);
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
  Limiter().Log(std::string(operation) + std::to_string(error),
                "IPC " + std::string(operation) + ": " + sdr::SystemMessage(error), db);
}

}  // namespace sdr::service
