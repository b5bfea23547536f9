#pragma once
// The manual-synchronization request of both GUI programs: sent on a thread of its own so
// the window keeps painting and animating; the window polls the call (its progress timer)
// and shows the result. The call record outlives the window if the program ends first.

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>

namespace sdr::gui {

inline constexpr int kSyncWaitMs = 60000;

// Sync result code -> text index and balloon icon (1 information, 2 warning, 3 error).
struct SyncResultText {
  int text;
  int icon;
};
SyncResultText SyncResultPresentation(std::int32_t code);

// The text of a failed request in the current language: no service to ask (the request's
// socket missing or unserved) says so; any other failure gives the system's text.
QString SyncFailureText(int error);

struct ManualSyncCall {
  std::atomic<bool> done{false};
  bool ok = false;  // the transaction succeeded; code is valid
  int error = 0;    // errno of a failed transaction
  std::int32_t code = 0;
};

// Sends the password (at most 255 UTF-16 units) to the service's manual-synchronization
// pipe. A password that cannot be encoded fails at once with EINVAL.
std::shared_ptr<ManualSyncCall> StartManualSync(const QString& password);

}  // namespace sdr::gui
