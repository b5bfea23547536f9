#pragma once
// Whether the display a window program is about to use can be opened, asked before Qt
// opens it: Qt's X11 plugin ends the process (abort) when its display cannot be reached.

#include <memory>
#include <string>

namespace sdr::gui {

struct DisplayCheck {
  // True when the program should go on: a display opened, or the chosen platform is one
  // that Qt opens or refuses on its own (offscreen, vnc, ...).
  bool usable = false;
  // Otherwise why not, one line: "no display (...)" or "cannot open the display ...".
  std::string why;
  // The X connection of the check, to be held until Qt has its own: an X server without
  // another client resets when its last client leaves, and would refuse Qt meanwhile.
  std::shared_ptr<void> connection;
};

// From QT_QPA_PLATFORM (a ';' list; options after ':' ignored) when set, else from the
// display variables: WAYLAND_DISPLAY, then DISPLAY. An X display counts as open when a
// connection with its authorization succeeds; a Wayland display when its socket takes a
// connection.
DisplayCheck CheckDisplay();

}  // namespace sdr::gui
