// libFuzzer target of the manual-synchronization request handler: any bytes any local user
// can send. A 512-byte request gets a 4-byte result code (7 for a wrong password); any
// other size gets no reply. It runs on a private root with an empty server list, so an
// accepted request ends its run at once.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/Paths.h"
#include "ipc/Requests.h"
#include "service/LogEvent.h"
#include "service/ManualRequest.h"
#include "service/Synchronization.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

namespace {

sdr::store::TSdrDataBase* g_db = nullptr;
sdr::service::SynchronizationTask* g_synchronization = nullptr;
sdr::service::PasswordGuard* g_passwords = nullptr;
sdr::service::LineLimiter* g_lines = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char root[] = "/tmp/sdr-fuzz-manual-XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  setenv("SUNDREL_ROOT", root, 1);
  setenv("SUNDREL_CLOCK", "simulated:0", 1);
  std::filesystem::create_directories(sdr::paths::DataDir());
  std::filesystem::create_directories(sdr::paths::RuntimeDir());
  g_db = new sdr::store::TSdrDataBase();
  g_synchronization = new sdr::service::SynchronizationTask(*new sdr::service::SyncRecords(),
                                                            *new sdr::service::ServiceLog());
  g_passwords = new sdr::service::PasswordGuard();
  g_lines = new sdr::service::LineLimiter();
  // No password stored: only an empty one is right, a wrong one is answered at once.
  g_db->WithConnection([](sdr::store::sqlite::Connection& c) { c.Exec("DELETE FROM NtpServer"); },
                       true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = sdr::service::OnPipeRequest(std::span(data, size), *g_synchronization,
                                                 *g_passwords, *g_lines, *g_db);
  if (size != sdr::ipc::kPasswordRequestSize) {
    if (reply) __builtin_trap();
    return 0;
  }
  if (!reply || reply->size() != sdr::ipc::kSyncReplySize) __builtin_trap();
  const auto code = sdr::ipc::DecodeSyncReply(*reply);
  if (!code || *code < 0 || *code > 7) __builtin_trap();
  return 0;
}
