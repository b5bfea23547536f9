/*
 * Decides, before Qt starts, whether a display can be reached. The platform list comes from
 * QT_QPA_PLATFORM, or from whichever display variables are set. Each entry is tried in order and
 * the first that opens wins; each failure adds a phrase to the reason returned when none opens. X
 * is probed with a real xcb connection, which is handed back to the caller. Wayland is probed by
 * connecting to its socket.
 */
#include "gui/DisplayCheck.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/UniqueFd.h"

namespace sdr::gui {

namespace {

// An unset variable reads as empty, so unset and empty are treated alike.
std::string Value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The open connection, or nothing.
std::shared_ptr<void> OpenXDisplay(const std::string& display) {
  // xcb_connect returns a connection object even when it fails, so the deleter frees it too when
  // nullptr is returned.
  std::shared_ptr<xcb_connection_t> connection(xcb_connect(display.c_str(), nullptr),
                                               xcb_disconnect);
  if (xcb_connection_has_error(connection.get()) != 0) return nullptr;
  return connection;
}

// The socket as libwayland-client finds it: WAYLAND_DISPLAY as an absolute path, or a
// name in XDG_RUNTIME_DIR ("wayland-0" when unset).
bool WaylandDisplayOpens() {
  std::string path = Value("WAYLAND_DISPLAY");
  if (path.empty()) path = "wayland-0";
  if (path.front() != '/') {
    const std::string runtime = Value("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    path = runtime + "/" + path;
  }
  sockaddr_un address{};
  // The path and its terminating zero must fit in sun_path; a longer path counts as not opening.
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The socket is closed when fd leaves scope; only whether connect succeeded is kept.
  return fd && connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::vector<std::string> ChosenPlatforms(const std::string& list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // Uses <= so a trailing or empty last entry is still visited and the loop ends. For example,
  // "xcb:foo;wayland" gives xcb and wayland, and ";;" gives nothing.
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    entry = entry.substr(0, entry.find(':'));
    if (!entry.empty()) names.push_back(entry);
    start = end + 1;
  }
  return names;
}

}  // namespace

DisplayCheck CheckDisplay() {
  const std::string x = Value("DISPLAY");
  const std::string wayland = Value("WAYLAND_DISPLAY");
  std::vector<std::string> platforms = ChosenPlatforms(Value("QT_QPA_PLATFORM"));
  if (platforms.empty()) {
    if (!wayland.empty()) platforms.emplace_back("wayland");
    if (!x.empty()) platforms.emplace_back("xcb");
  }
  if (platforms.empty()) {
    return {false, "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)", nullptr};
  }
  std::string tried;
  for (const std::string& platform : platforms) {
    const std::string_view name = platform;
    if (name == "xcb") {
      // With DISPLAY unset, xcb is not tried, only recorded in the reason.
      if (std::shared_ptr<void> connection = x.empty() ? nullptr : OpenXDisplay(x)) {
        return {true, {}, std::move(connection)};
      }
      tried += (tried.empty() ? "" : ", ") + (x.empty() ? "DISPLAY not set" : "DISPLAY=" + x);
    } else if (name.substr(0, 7) == "wayland") {
      if (WaylandDisplayOpens()) return {true, {}, nullptr};
      tried += (tried.empty() ? "" : ", ") +
               (wayland.empty() ? "WAYLAND_DISPLAY not set" : "WAYLAND_DISPLAY=" + wayland);
    } else {
      // Any other platform is left to Qt. The first such entry ends the search as usable, even
      // after earlier entries failed.
      return {true, {}, nullptr};
    }
  }
  return {false, "cannot open the display (" + tried + ")", nullptr};
}

}  // namespace sdr::gui
