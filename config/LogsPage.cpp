/*
 * Builds the Logs page: one form with a single integer control, bound to the AutoDeleteLogs
 * setting and captioned with language string 63.
 */
#include "config/LogsPage.h"

#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

#include "config/SettingsBinder.h"

namespace sdr::config {

TLogsPage::TLogsPage(QWidget* parent, int page, PageContext context)
    : TConfigPage(parent, page, 61, 62, std::move(context)) {
  auto* form = new QFormLayout;
  form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  form->addRow(Caption(this, 63), Binder().IntControl(this, settings::keys::AutoDeleteLogs, page));
  Content()->addLayout(form);
}

}  // namespace sdr::config
