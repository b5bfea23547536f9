#include "config/ConfigInit.h"

#include <QMessageBox>
#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "common/SystemMessage.h"
#include "common/kvOs.h"
#include "config/ConfigFrm.h"
#include "ipc/Catalogue.h"
#include "ipc/RunAdmin.h"
#include "ipc/kvPrevInst.h"
#include "ipc/kvUserUtils.h"
#include "store/CommonList.h"
#include "store/SvcSdrDB.h"

namespace sdr::config {

bool ConfigInitCheck(const QStringList& params) {
  std::vector<std::string> list;
  for (const QString& param : params) list.push_back(param.toStdString());
  if (ipc::SendToPrevInstance(ipc::PrevInstName(ipc::kConfigInstancePipe), list)) return false;

  if (!ipc::CanManageServices()) {
    const std::string first = params.isEmpty() ? std::string() : params.first().toStdString();
    if (!ipc::RunAsAdmin(ipc::Elevation::Graphical, first)) {
      const int error = errno != 0 ? errno : ENOENT;
      QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kInitCaption),
                      QString::fromLocal8Bit(SystemMessage(error).c_str()));
      box.setWindowFlag(Qt::WindowStaysOnTopHint);
      box.exec();
    }
    return false;
  }

  const int index = CurrentOsIndex();
  if (index < kMinGuiOsIndex || index > kMaxGuiOsIndex) {
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kInitCaption),
                    QString::fromUtf8(kUnsupportedOsText));
    box.setObjectName(QStringLiteral("UnsupportedOsBox"));
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
    return false;
  }
  return true;
}

std::unique_ptr<TConfigForm> CreateConfigWindow(const QStringList& params, const ConfigHooks& hooks,
                                                QString& error) {
  error.clear();
  try {
    {
      // Before the window's first-run seeding: a fresh installation seeds from the list
      // bundled with the programs.
      store::TSdrDataBase db(store::TableSet::All);
      store::LoadBundledCommonList(db, store::BundledCommonListFile());
    }
    return std::make_unique<TConfigForm>(params, hooks);
  } catch (const std::exception& e) {
    error = QStringLiteral("OpenDatabase: ") + QString::fromUtf8(e.what());
    return nullptr;
  }
}

}  // namespace sdr::config
