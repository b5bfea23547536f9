#include "config/FileDialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStandardPaths>

#include "common/SettingsKeys.h"
#include "store/StoreError.h"
#include "store/SvcSdrDB.h"

namespace sdr::config {

QString XlsFilter() {
  const QMimeType type =
      QMimeDatabase().mimeTypeForFile(QStringLiteral("list.xls"), QMimeDatabase::MatchExtension);
  QString name = type.isDefault() ? QString() : type.comment();
  // The name goes into a filter: brackets and separators would end it early.
  name.remove(QLatin1Char('(')).remove(QLatin1Char(')')).remove(QLatin1Char(';'));
  if (name.trimmed().isEmpty()) name = QStringLiteral("Excel");
  return name.trimmed() + QStringLiteral(" (*.xls)");
}

QString DesktopFolder() {
  const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  return desktop.isEmpty() ? QDir::homePath() : desktop;
}

QString ChooseXlsFile(QWidget* parent, store::TSdrDataBase& db, bool save,
                      const QString& fileName) {
  namespace keys = settings::keys;
  const QString folder =
      QString::fromStdString(db.ReadString(keys::InitialDir.name, DesktopFolder().toStdString()));
  QFileDialog dialog(parent);
  dialog.setObjectName(save ? QStringLiteral("SaveXlsDialog") : QStringLiteral("OpenXlsDialog"));
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dialog.setNameFilter(XlsFilter());
  dialog.setDefaultSuffix(QStringLiteral("xls"));
  // A link is chosen as itself, not as what it points to.
  dialog.setOption(QFileDialog::DontResolveSymlinks, true);
  dialog.setDirectory(folder);
  dialog.selectFile(fileName);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  const QString chosen = dialog.selectedFiles().first();
  QString dir = QFileInfo(chosen).absolutePath();
  if (!dir.endsWith(QLatin1Char('/'))) dir += QLatin1Char('/');
  try {
    db.WriteString(keys::InitialDir.name, dir.toStdString());
  } catch (const store::StoreError&) {
    // A folder path over 255 characters cannot be kept; the export or import still runs.
  }
  return chosen;
}

}  // namespace sdr::config
