/*
 * Maps sync result codes to a text and an icon, and runs the password request on a detached
 * thread. The caller keeps the returned shared record and polls done. The thread holds its own
 * reference, so the record lives until both have let go.
 */
#include "gui/ManualSync.h"

#include <array>
#include <cerrno>
#include <thread>

#include "gui/ErrorText.h"
#include "ipc/Catalogue.h"
#include "ipc/Requests.h"
#include "ipc/kvIpc.h"
#include "lang/LangExtra.h"

namespace sdr::gui {

// The first number is a text index, the second the balloon icon; code 4, for example, gives text
// 99 with a warning icon.
SyncResultText SyncResultPresentation(std::int32_t code) {
  switch (code) {
    case 0:
      return {95, 1};
    case 1:
      return {96, 2};
    case 3:
      return {98, 3};
    case 4:
      return {99, 2};
    case 5:
      return {100, 3};
    case 6:
      return {101, 3};
    case 7:
      return {102, 3};
    default:  // 2 and every unknown code
      return {97, 3};
  }
}

QString SyncFailureText(int error) {
  if (error == ENOENT || error == ECONNREFUSED) {
    const std::string_view text = lang::LangExtraText(lang::ExtraText::ServiceNotRunning);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  }
  // An errno of 0 means the call failed without a reason, and it is reported as EIO.
  return SystemErrorText(error != 0 ? error : EIO);
}

std::shared_ptr<ManualSyncCall> StartManualSync(const QString& password) {
  auto call = std::make_shared<ManualSyncCall>();
  const QByteArray utf8 = password.toUtf8();
  const auto request = ipc::EncodePasswordRequest(
      std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  if (!request) {
    call->error = EINVAL;
    call->done = true;
    return call;
  }
  std::thread([call, request = *request, pipe = ipc::ManualSyncPipePath()] {
    std::array<std::uint8_t, ipc::kSyncReplySize> reply{};
    // errno is cleared first, so a failure that sets none reads as 0.
    errno = 0;
    call->ok = ipc::CallPipe(pipe, request, kSyncWaitMs, reply);
    call->error = errno;
    // A reply that cannot be decoded becomes code 2, which is shown like any unknown code.
    if (call->ok) call->code = ipc::DecodeSyncReply(reply).value_or(2);
    // done is stored last, so a poller that reads it as true also sees ok, error and code.
    call->done.store(true);
  }).detach();
  return call;
}

}  // namespace sdr::gui
