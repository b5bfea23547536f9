#pragma once
// What the window says when a read or write of the database fails: the engine's message,
// and for a damaged file where to repair it (the Database page's "Repair database"). A
// damaged page of a log must cost an error box, never the window.

#include <QString>
#include <exception>

class QWidget;

namespace sdr::store {
class TSdrDataBase;
namespace repair {
struct RebuildResult;
}
}  // namespace sdr::store

namespace sdr::config {

// True when `error` says the file is damaged or not a database.
bool IsDamagedFile(const std::exception& error);

// The box text for `error`.
QString DatabaseErrorText(const std::exception& error);

// Shows `text` in an error box owned by `owner`'s window, titled with its caption; while
// one such box is open, later failures add none (a grid meets the same damage on every
// page it draws).
void ShowDatabaseError(QWidget* owner, const QString& text);

// What a rebuild of a damaged file kept and lost, in the window's language: the kept
// damaged file, then a line of what was recovered (and from where), then what was lost.
QString RebuildText(const store::repair::RebuildResult& result);

// A rebuild this program made when it opened the file: one event-log line and, for the
// machine's own database, one journal entry at error priority.
void RecordRebuild(const store::repair::RebuildResult& result, store::TSdrDataBase& db);

}  // namespace sdr::config
