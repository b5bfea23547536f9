/*
 * Saves and loads the last run's status as one JSON object in the runtime folder. WriteRunStatus
 * writes a ".new" file and renames it over the target, so ReadRunStatus sees either the previous
 * object or the complete new one. The reader accepts only a regular file whose owner passes the
 * runtime trust check. It fills only the fields whose JSON types match.
 */
#include "service/RunStatusFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "common/Paths.h"
#include "common/SystemMessage.h"
#include "platform/RuntimeTrust.h"
#include "platform/UniqueFd.h"

namespace sdr::service {

std::filesystem::path RunStatusFilePath() {
  return paths::RuntimeDir() / "last-run.json";
}

bool WriteRunStatus(const RunStatus& status, std::string& error) {
  nlohmann::json out;
  out["result"] = status.result;
  out["error"] = status.error;
  out["finished"] = status.finishedUtc;
  // Unset optional fields are left out of the object, and the reader then leaves them empty.
  if (status.stratum) out["stratum"] = *status.stratum;
  if (status.correction) out["correction"] = *status.correction;
  // Compact output. The replace handler substitutes invalid UTF-8 in the error text rather than
  // letting dump throw.
  const std::string text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::filesystem::path target = RunStatusFilePath();
  const std::filesystem::path fresh = target.string() + ".new";
  // Readable by the service's user and root only: the failure may name servers.
  const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = fresh.string() + ": " + SystemMessage(errno);
    return false;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved before close can change errno, so the error names the failure of the write or of the
  // rename.
  const int writeError = errno;
  close(fd);
  if (!written || rename(fresh.c_str(), target.c_str()) != 0) {
    error = target.string() + ": " + SystemMessage(written ? errno : writeError);
    unlink(fresh.c_str());
    return false;
  }
  return true;
}

std::optional<RunStatus> ReadRunStatus() {
  // Read from what was opened, and only when it is the service's: anyone else's would be
  // a forged account of the runs.
  const platform::UniqueFd fd(
      open(RunStatusFilePath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps open from waiting on a FIFO, which
  // S_ISREG then rejects.
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !platform::IsTrustedRuntimeObject(st.st_uid)) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  // Reading stops once the text reaches 1 MiB (1 << 20 bytes), at most one buffer past it.
  while ((got = read(fd.get(), buffer, sizeof buffer)) > 0 && text.size() < (1u << 20)) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // With exceptions off, a parse failure yields a discarded value. That value is not an object, so
  // nothing is returned.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("result") || !parsed["result"].is_number_integer()) {
    return std::nullopt;
  }
  RunStatus status;
  status.result = parsed["result"].get<int>();
  if (parsed.contains("error") && parsed["error"].is_string()) {
    status.error = parsed["error"].get<std::string>();
  }
  // is_number accepts an integer as well as a fraction.
  if (parsed.contains("finished") && parsed["finished"].is_number()) {
    status.finishedUtc = parsed["finished"].get<double>();
  }
  if (parsed.contains("stratum") && parsed["stratum"].is_number_integer()) {
    status.stratum = parsed["stratum"].get<int>();
  }
  if (parsed.contains("correction") && parsed["correction"].is_string()) {
    status.correction = parsed["correction"].get<std::string>();
  }
  return status;
}

}  // namespace sdr::service
