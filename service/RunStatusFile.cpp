#include "service/RunStatusFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/Paths.h"
#include "common/SystemMessage.h"

namespace sdr::service {

std::filesystem::path RunStatusFilePath() {
  return paths::RuntimeDir() / "last-run.json";
}

bool WriteRunStatus(const RunStatus& status, std::string& error) {
  nlohmann::json out;
  out["result"] = status.result;
  out["error"] = status.error;
  out["finished"] = status.finishedUtc;
  if (status.stratum) out["stratum"] = *status.stratum;
  if (status.correction) out["correction"] = *status.correction;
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
  std::ifstream in(RunStatusFilePath());
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (!parsed.is_object() || !parsed.contains("result") || !parsed["result"].is_number_integer()) {
    return std::nullopt;
  }
  RunStatus status;
  status.result = parsed["result"].get<int>();
  if (parsed.contains("error") && parsed["error"].is_string()) {
    status.error = parsed["error"].get<std::string>();
  }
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
