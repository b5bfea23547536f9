/*
 * Builds the manual synchronization page. It has a password field, a hint label that says whether
 * a password is stored, and a "Synchronize now" button. Edits to the field restart a single-shot
 * timer, and FlushPassword writes the text once typing pauses; it can also be called directly to
 * write a pending change at once. Binder().Shown(ManualPassword) holds "1" or "0" for whether a
 * password is set; it is kept in step by the binder's reader and by FlushPassword, and ApplyTexts
 * reads it back. The button hands itself and a completion callback to the shared ManualSyncRun
 * before each start.
 */
#include "config/ManualSyncPage.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "config/SettingsBinder.h"
#include "gui/Balloon.h"
#include "gui/ManualSync.h"
#include "gui/ManualSyncRun.h"

namespace sdr::config {
namespace {

namespace keys = settings::keys;
// Each keystroke restarts the timer, so typing "abc" at 100 ms intervals stores one hash, 400 ms
// after the "c".
constexpr int kPasswordPauseMs = 400;
constexpr int kMaxPasswordChars = 255;

}  // namespace

TManualSyncPage::TManualSyncPage(QWidget* parent, int page, PageContext context,
                                 gui::ManualSyncRun& run)
    : TConfigPage(parent, page, 20, 21, std::move(context)), run_(run) {
  auto* form = new QFormLayout;
  password_ = new QLineEdit(this);
  password_->setObjectName(QString::fromLatin1(
      keys::ManualPassword.name.data(), static_cast<qsizetype>(keys::ManualPassword.name.size())));
  password_->setEchoMode(QLineEdit::Password);
  password_->setMaxLength(kMaxPasswordChars);
  // Hashing the password takes a noticeable moment: it is stored when typing pauses.
  passwordTimer_.setSingleShot(true);
  passwordTimer_.setInterval(kPasswordPauseMs);
  connect(&passwordTimer_, &QTimer::timeout, this, &TManualSyncPage::FlushPassword);
  connect(password_, &QLineEdit::textChanged, this, [this] {
    // Text changes made while OnPage() is false mark nothing pending, so no hash is written for
    // them.
    if (!OnPage()) return;
    Context().closeBalloon();
    // The flag is set before the timer starts, so an early direct FlushPassword call still writes
    // this edit.
    passwordPending_ = true;
    passwordTimer_.start();
  });
  form->addRow(Caption(this, 71), password_);
  // Whether a password is set, wrapped under the field: in the field it would be cut at
  // narrow widths.
  passwordHint_ = new QLabel(this);
  passwordHint_->setObjectName(QStringLiteral("ManualPasswordHint"));
  passwordHint_->setWordWrap(true);
  passwordHint_->hide();
  form->addRow(QString(), passwordHint_);
  // Only the hash is stored: the empty field says whether a password is set.
  Binder().Bind(
      keys::ManualPassword, page,
      [this] {
        return Binder().Db().HasManualPassword() ? QStringLiteral("1") : QStringLiteral("0");
      },
      [this](const QString& value) { ShowPasswordState(value == QStringLiteral("1")); });
  syncNow_ = new QPushButton(this);
  syncNow_->setObjectName(QStringLiteral("SyncNow"));
  SetBold(syncNow_);
  syncNow_->setIconSize(QSize(24, 24));
  syncNow_->setMinimumHeight(34);
  syncNow_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(syncNow_, &QPushButton::clicked, this, &TManualSyncPage::Synchronize);
  form->addRow(Caption(this, 22), syncNow_);
  form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  Content()->addLayout(form);
}

void TManualSyncPage::ApplyTexts() {
  TConfigPage::ApplyTexts();
  ShowPasswordState(Binder().Shown(keys::ManualPassword) == QStringLiteral("1"));
  // The animation keeps the caption.
  if (Busy()) return;
  syncNow_->setText(TableText(103));
  // Clearing the minimum first lets the button shrink for a shorter caption; the minimum is then
  // set to the width the new text asks for.
  syncNow_->setMinimumWidth(0);
  syncNow_->setMinimumWidth(syncNow_->sizeHint().width());
}

bool TManualSyncPage::Busy() const {
  return !syncNow_->isEnabled();
}

void TManualSyncPage::Synchronize() {
  // A click while the button is disabled (a run in progress) is ignored.
  if (Busy()) return;
  // run_ is shared by reference, so the button and callback are set again before every Start.
  // Start takes the field's current text, even if that text has not been flushed yet.
  run_.SetButton(syncNow_);
  run_.SetOnDone([this](const gui::ManualSyncCall& call) { Done(call); });
  run_.Start(password_->text());
}

void TManualSyncPage::Done(const gui::ManualSyncCall& call) {
  // A failed call shows an error box; a successful one shows a balloon at the button with the text
  // and icon chosen for the result code.
  if (!call.ok) {
    Context().errorBox(gui::SyncFailureText(call.error), "SyncErrorBox");
  } else {
    const gui::SyncResultText result = gui::SyncResultPresentation(call.code);
    Context().balloon(syncNow_, TableText(20), TableText(result.text), result.icon);
  }
  // Idle gets the button's caption back before Finished is emitted.
  run_.Idle(TableText(103));
  emit Finished();
}

void TManualSyncPage::FlushPassword() {
  // Stopping the timer keeps a direct call from being followed by a second flush; with nothing
  // pending, no hash is computed.
  passwordTimer_.stop();
  if (!passwordPending_) return;
  passwordPending_ = false;
  Binder().Db().SetManualPassword(password_->text().toStdString());
  const bool set = !password_->text().isEmpty();
  // An empty field is stored as "0", so the hint hides.
  Binder().Shown(keys::ManualPassword) = set ? QStringLiteral("1") : QStringLiteral("0");
  ShowPasswordState(set);
}

void TManualSyncPage::ClearPassword() {
  password_->clear();
}

void TManualSyncPage::ShowPasswordState(bool set) {
  // Without a password the hint is emptied and hidden, so it takes no room in the form.
  passwordHint_->setText(set ? ExtraText(lang::ExtraText::PasswordIsSet) : QString());
  passwordHint_->setVisible(set);
}

}  // namespace sdr::config
