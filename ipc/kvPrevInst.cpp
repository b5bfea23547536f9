/*
 * Builds the socket path of a running instance in the session folder and hands it the encoded
 * parameters. A name must be one plain path part, so it cannot step out of that folder.
 */
#include "ipc/kvPrevInst.h"

#include <cerrno>
#include <stdexcept>

#include "common/Paths.h"
#include "ipc/Catalogue.h"
#include "ipc/Requests.h"
#include "ipc/kvIpc.h"

namespace sdr::ipc {

std::string PrevInstName(std::string_view guid) {
  return InstanceName(guid);
}

// Refuses empty names, "." and "..", and any name with a slash or NUL, so the name is always one
// entry of the session folder.
bool IsValidInstanceName(std::string_view instanceName) {
  if (instanceName.empty() || instanceName == "." || instanceName == "..") return false;
  for (const char c : instanceName) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

std::filesystem::path PrevInstPath(std::string_view instanceName) {
  if (!IsValidInstanceName(instanceName)) {
    throw std::invalid_argument("invalid instance name");
  }
  return paths::SessionDir() / std::string(instanceName);
}

bool SendToPrevInstance(std::string_view instanceName, const std::vector<std::string>& params) {
  if (!IsValidInstanceName(instanceName)) {
    errno = EINVAL;
    return false;
  }
  // Parameters that cannot be encoded fail with EINVAL before any connection is tried.
  const auto message = EncodeHandOver(params);
  if (!message) {
    errno = EINVAL;
    return false;
  }
  // No reply is awaited: success means the running instance's socket took the message.
  return CallPipe(PrevInstPath(instanceName), *message, 0, {});
}

}  // namespace sdr::ipc
