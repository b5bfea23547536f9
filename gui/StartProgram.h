#pragma once
// Starting the other programs of the suite from a window.

#include <QString>
#include <QStringList>

namespace sdr::gui {

// Starts `program` detached, from an argument list: the copy installed next to the running
// program, else the one on the search path. Returns the system's error text followed by the
// program looked for, or an empty text when it started.
QString StartProgram(const QString& program, const QStringList& args);

}  // namespace sdr::gui
