#pragma once
// The file dialogs of the export and import buttons: filter "<type name> (*.xls)" with the
// desktop's name of the type (else "Excel"), default suffix "xls", the page's title as
// the file name, the folder of InitialDir (else the XDG desktop folder); the save dialog
// asks before replacing a file. The chosen file's folder becomes InitialDir.

#include <QString>

class QWidget;

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::config {

// "Excel spreadsheet (*.xls)" or the like.
QString XlsFilter();
// The user's desktop folder (XDG_DESKTOP_DIR), else the home folder.
QString DesktopFolder();

// Shows the save (save = true) or open dialog; the chosen file, or empty after Cancel.
QString ChooseXlsFile(QWidget* parent, store::TSdrDataBase& db, bool save, const QString& fileName);

}  // namespace sdr::config
