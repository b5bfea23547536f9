#include "common/Paths.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace sdr::paths {
namespace {

std::filesystem::path Below(const std::filesystem::path& absolute) {
  const std::filesystem::path root = Root();
  if (root == "/") return absolute;
  return root / absolute.relative_path();
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::filesystem::path Root() {
  const std::string root = Env("SUNDREL_ROOT");
  return root.empty() ? std::filesystem::path("/") : std::filesystem::path(root);
}

std::filesystem::path DataDir() { return Below("/var/lib/sundrel"); }
std::filesystem::path DatabaseFile() { return DataDir() / "Sundrel.db"; }
std::filesystem::path RuntimeDir() { return Below("/run/sundrel"); }
std::filesystem::path UnitDir() { return Below("/etc/systemd/system"); }

std::filesystem::path SessionDir() {
  const std::string xdg = Env("XDG_RUNTIME_DIR");
  if (!xdg.empty()) return Below(std::filesystem::path(xdg) / "sundrel");
  return Below("/tmp/sundrel-" + std::to_string(getuid()));
}

std::filesystem::path UserConfigHome() {
  const std::string xdg = Env("XDG_CONFIG_HOME");
  if (!xdg.empty()) return Below(xdg);
  const std::string home = Env("HOME");
  return Below(std::filesystem::path(home.empty() ? "/root" : home) / ".config");
}

}  // namespace sdr::paths
