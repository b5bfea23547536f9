#pragma once
// Start-up of the configuration program, before and around its one window.

#include <QString>
#include <QStringList>
#include <memory>

#include "ipc/RunAdmin.h"

namespace sdr::config {

class TConfigForm;
struct ConfigHooks;

inline constexpr const char* kApplicationTitle = "Sundrel";
inline constexpr const char* kUnsupportedOsText =
    "This operating system is not supported by this program.";

// The start-up checks: hands the parameters to a configuration program already running
// in this session (false, silently); without administrator rights starts the program
// again through pkexec with the first parameter and waits for it (false; a failed
// elevation is reported on standard error and in a box, in the user's language); refuses an
// unsupported system with a warning box (false); otherwise true.
bool ConfigInitCheck(const QStringList& params);

// The title of the boxes shown before the window exists, in the user's own language (the
// window's title).
QString InitCaption();

// What a failed restart with administrator rights tells the user, in the current
// language; empty when the elevated program ran.
QString ElevationFailureText(const ipc::ElevationOutcome& outcome);

// Creates the window; when the database cannot be opened there is no window and `error`
// says why ("OpenDatabase: " and the store's message).
std::unique_ptr<TConfigForm> CreateConfigWindow(const QStringList& params, const ConfigHooks& hooks,
                                                QString& error);

}  // namespace sdr::config
