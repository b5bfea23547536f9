#pragma once
// Start-up checks of the Control-Center, run before its window exists.

#include <QStringList>

namespace sdr::control {

inline constexpr int kMinOsIndex = 8;
inline constexpr int kMaxOsIndex = 23;

// Hands the parameters to a Control-Center already running in this session (which comes
// to the front) and says false then; refuses unsupported systems with a warning box and
// says false; otherwise true: the window may be created.
bool ControlInitCheck(const QStringList& params);

// Whether the window starts hidden: only when the first parameter is exactly
// "starthidden".
bool StartHidden(const QStringList& params);

// The application title and the caption of the start-up box.
inline constexpr const char* kApplicationTitle = "Sundrel";
inline constexpr const char* kInitCaption = "Sundrel - Control Center";
inline constexpr const char* kUnsupportedOsText =
    "This operating system is not supported by this program.";

}  // namespace sdr::control
