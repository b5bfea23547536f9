/*
 * Maps the catalogue's names to places: service objects directly in the runtime folder, each GUI
 * program's single-instance socket in the session folder.
 */
#include "ipc/Catalogue.h"

#include "common/Paths.h"
#include "platform/Session.h"

namespace sdr::ipc {

std::filesystem::path NamedEventPath(std::string_view name) {
  return paths::RuntimeDir() / std::string(name);
}

std::filesystem::path StatusBlockPath(std::string_view name) {
  return paths::RuntimeDir() / (std::string(name) + "-MAP");
}

std::filesystem::path ManualSyncPipePath() {
  return paths::RuntimeDir() / std::string(kManualSyncPipe);
}

std::string InstanceName(std::string_view guid) {
  // No separator is added, so each session's instance gets a socket name of its own.
  return std::string(guid) + platform::SessionNumber();
}

std::filesystem::path InstancePipePath(std::string_view guid) {
  return paths::SessionDir() / InstanceName(guid);
}

}  // namespace sdr::ipc
