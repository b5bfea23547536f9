#include "service/StatusCommand.h"

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/SettingsKeys.h"
#include "ipc/Catalogue.h"
#include "ipc/kvMemData.h"
#include "service/AdminCommands.h"
#include "service/OutageLines.h"
#include "service/RunStatusFile.h"
#include "service/Synchronization.h"
#include "store/SvcSdrDB.h"
#include "store/TimeUtils.h"

namespace sdr::service {
namespace {

// The local time with its zone.
std::string LocalText(TDateTime utc) {
  return LocalTimeText(store::UniversalToLocal(utc));
}

// ISO 8601 in UTC, for scripts.
std::string UtcText(TDateTime utc) {
  const DateTimeFields f = DecodeDateTime(utc);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  return text;
}

std::string ResultText(int code) {
  switch (code) {
    case kSyncOk:
      return "synchronized";
    case kSyncStillRunning:
      return "still running";
    case kSyncNotStarted:
      return "not started";
    case kSyncNoConnection:
      return "no network connection";
    case kSyncFailed:
      return "no server answered";
    case kSyncWaitTimeout:
      return "timed out";
    default:
      return "unknown";
  }
}

// What the status block has no room for; only readable where the database is (root).
struct RunDetails {
  int stratum = 0;
  int result = -1;  // -1: no run yet
  std::string error;
  std::string correction;  // "stepped", "slewed", empty before the first
  double finishedUtc = 0;  // when the last run ended, 0 when unknown
};

// The running service's own account of its runs comes first: the database may not have
// recorded them (a full disk).
std::optional<RunDetails> ReadRunDetails() {
  std::optional<RunDetails> details;
  try {
    store::TSdrDataBase db;
    details.emplace();
    details->stratum = db.ReadInteger(settings::keys::LastStratum);
    details->result = db.ReadInteger(settings::keys::LastResult);
    details->error = db.ReadString(settings::keys::LastError);
    details->correction = db.ReadString(settings::keys::LastCorrection);
  } catch (const std::exception&) {
    details.reset();
  }
  if (const std::optional<RunStatus> run = ReadRunStatus()) {
    if (!details) details.emplace();
    details->result = run->result;
    details->error = run->error;
    details->finishedUtc = run->finishedUtc;
    if (run->stratum) details->stratum = *run->stratum;
    if (run->correction) details->correction = *run->correction;
  }
  return details;
}

}  // namespace

int PrintServiceStatus(bool json) {
  // Anyone else's folder or block could show their server and time as the service's.
  if (const std::string refusal = ipc::StatusBlockRefusal(); !refusal.empty()) {
    std::fprintf(stderr, "%s\n", refusal.c_str());
    return kExitFailure;
  }
  ipc::StatusBlock block;
  // A reader may lose a race with the writer now and then; a few tries settle it.
  bool read = false;
  for (int attempt = 0; attempt < 5 && !read; ++attempt) {
    read = ipc::ReadDataEx(block, 100);
  }
  if (!read) {
    if (json) {
      std::printf("%s\n", nlohmann::json{{"running", false}}.dump(2).c_str());
    } else {
      std::printf("Sundrel service is not running.\n");
    }
    return kExitNotRunning;
  }
  const std::string server = block.ServerUtf8();
  const std::optional<RunDetails> details = ReadRunDetails();
  if (json) {
    nlohmann::json out;
    out["running"] = true;
    out["server"] = server;
    out["lastSync"] = block.lastSynchronized == 0 ? nlohmann::json(nullptr)
                                                  : nlohmann::json(UtcText(block.lastSynchronized));
    out["nextSync"] = block.nextSynchronization == 0
                          ? nlohmann::json(nullptr)
                          : nlohmann::json(UtcText(block.nextSynchronization));
    out["offsetSeconds"] = block.offset;
    out["delaySeconds"] = block.delay;
    if (details) {
      out["stratum"] = details->stratum;
      out["lastResult"] =
          details->result < 0 ? nlohmann::json(nullptr) : nlohmann::json(details->result);
      out["lastResultText"] = details->result < 0 ? nlohmann::json(nullptr)
                                                  : nlohmann::json(ResultText(details->result));
      out["lastError"] = details->error;
      out["lastRunAt"] = details->finishedUtc == 0 ? nlohmann::json(nullptr)
                                                   : nlohmann::json(UtcText(details->finishedUtc));
      out["correction"] = details->correction.empty() ? nlohmann::json(nullptr)
                                                      : nlohmann::json(details->correction);
    }
    // Names from outside may hold bytes that are not UTF-8: replaced, never a throw.
    std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return kExitDone;
  }
  std::printf("       Server: %s\n", server.empty() ? "(none)" : server.c_str());
  std::printf("    Last sync: %s\n",
              block.lastSynchronized == 0 ? "never" : LocalText(block.lastSynchronized).c_str());
  std::printf("    Next sync: %s\n", block.nextSynchronization == 0
                                         ? "deactivated"
                                         : LocalText(block.nextSynchronization).c_str());
  std::printf("       Offset: %+.3fms\n", block.offset * 1000.0);
  std::printf("        Delay: %.3fms\n", block.delay * 1000.0);
  if (details) {
    std::printf("      Stratum: %d\n", details->stratum);
    std::printf("   Correction: %s\n",
                details->correction.empty() ? "(none)" : details->correction.c_str());
    std::string result = "no run yet";
    if (details->result >= 0) {
      result = std::to_string(details->result) + " (" + ResultText(details->result) + ")";
      if (details->finishedUtc != 0) result += " at " + LocalText(details->finishedUtc);
    }
    std::printf("  Last result: %s\n", result.c_str());
    std::printf("   Last error: %s\n", details->error.empty() ? "(none)" : details->error.c_str());
  }
  return kExitDone;
}

}  // namespace sdr::service
