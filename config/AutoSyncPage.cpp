/*
 * Builds the automatic-synchronization page from controls bound to their setting keys, plus two
 * labels for the last and next synchronization. A one-second timer runs only between Shown and
 * Hidden. Each tick reads the service's status block and rewrites both labels.
 */
#include "config/AutoSyncPage.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "config/SettingsBinder.h"
#include "gui/TimeText.h"
#include "ipc/kvMemData.h"

namespace sdr::config {
namespace {

namespace keys = settings::keys;
// Three decimals show the default threshold of 0.128 seconds in full.
constexpr int kStepDecimals = 3;

}  // namespace

TAutoSyncPage::TAutoSyncPage(QWidget* parent, int page, PageContext context)
    : TConfigPage(parent, page, 16, 17, std::move(context)) {
  QVBoxLayout* v = Content();
  autoSync_ = Binder().BoolControl(this, keys::AutoSynchronize, page);
  AddText(autoSync_, 18);
  v->addWidget(autoSync_);
  auto* form = new QFormLayout;
  form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  form->addRow(Caption(this, 19), Binder().IntControl(this, keys::SynchronizeInterval, page));
  // Offsets below the threshold are slewed, larger ones stepped; shown to the millisecond.
  form->addRow(Caption(this, lang::ExtraText::StepThresholdLabel),
               Binder().FloatControl(this, keys::StepThreshold, page, kStepDecimals));
  auto* hint = Caption(this, lang::ExtraText::StepThresholdHint, false);
  hint->setObjectName(QStringLiteral("StepThresholdHint"));
  SetColor(hint, Qt::darkGray);
  form->addRow(hint);
  v->addLayout(form);
  v->addSpacing(8);
  auto* status = new QFormLayout;
  lastSync_ = new QLabel(QStringLiteral("-"), this);
  lastSync_->setObjectName(QStringLiteral("LastSync"));
  nextSync_ = new QLabel(QStringLiteral("-"), this);
  nextSync_->setObjectName(QStringLiteral("NextSync"));
  status->addRow(Caption(this, 44), lastSync_);
  status->addRow(Caption(this, 45), nextSync_);
  v->addLayout(status);
  // The timer is set up here but started only in Shown, so a hidden page reads no status.
  statusTimer_.setInterval(1000);
  connect(&statusTimer_, &QTimer::timeout, this, &TAutoSyncPage::StatusTick);
}

void TAutoSyncPage::Shown() {
  statusTimer_.start();
  // Ticks once right away, so the labels fill in without waiting a second.
  StatusTick();
}

void TAutoSyncPage::Hidden() {
  statusTimer_.stop();
}

void TAutoSyncPage::StatusTick() {
  ipc::StatusBlock block;
  // If the block cannot be read within the timeout, the labels keep their previous text.
  if (!ipc::ReadDataEx(block, ipc::kStatusReadTimeoutMs)) return;
  // Zero means there has been no synchronization yet; the next time is then hidden as well.
  if (block.lastSynchronized == 0) {
    lastSync_->setText(QStringLiteral("-"));
    nextSync_->setText(QStringLiteral("-"));
    return;
  }
  lastSync_->setText(gui::LocalTimeText(block.lastSynchronized));
  nextSync_->setText(block.nextSynchronization != 0 ? gui::LocalTimeText(block.nextSynchronization)
                                                    : QStringLiteral("-"));
}

}  // namespace sdr::config
