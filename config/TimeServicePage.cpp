/*
 * Shows whether systemd-timesyncd is enabled and offers buttons to enable or disable it.
 * Activating first disables the program's own service unit when that unit is installed. All
 * systemctl calls run synchronously on the GUI thread, each bounded by a 30-second limit. Run
 * executes the commands in order and stops at the first failure. It then calls Refresh and shows
 * any error text in a modal box.
 */
#include "config/TimeServicePage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>

#include "lang/LangExtra.h"
#include "lang/LangUnit.h"
#include "platform/ProcessRunner.h"
#include "platform/ServiceControl.h"

namespace sdr::config {
namespace {

// Passed to RunProcess for each call while the window waits.
constexpr std::chrono::seconds kSystemctlLimit{30};

QString T(int index) {
  return QString::fromStdString(lang::LangText(index));
}

// Empty or whitespace-only text gives an empty string; "enabled\n" gives "enabled".
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

TTimeServicePage::TTimeServicePage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("TimeServicePage"));
  state_ = new QLabel(this);
  state_->setObjectName(QStringLiteral("TimeServiceState"));
  warning_ = new QLabel(this);
  warning_->setObjectName(QStringLiteral("TimeServiceWarning"));
  warning_->setWordWrap(true);
  activate_ = new QPushButton(this);
  activate_->setObjectName(QStringLiteral("ActivateTimeService"));
  deactivate_ = new QPushButton(this);
  deactivate_->setObjectName(QStringLiteral("DeactivateTimeService"));
  auto* line = new QHBoxLayout;
  line->addWidget(activate_);
  line->addWidget(deactivate_);
  line->addStretch(1);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->addWidget(state_);
  v->addLayout(line);
  v->addWidget(warning_);
  v->addStretch(1);
  ApplyTexts();
  connect(activate_, &QPushButton::clicked, this, &TTimeServicePage::Activate);
  connect(deactivate_, &QPushButton::clicked, this, &TTimeServicePage::Deactivate);
}

void TTimeServicePage::ApplyTexts() {
  activate_->setText(T(79));
  deactivate_->setText(T(78));
  // No text of the tables says this; it comes with the system's own time service.
  const std::string_view warning = lang::LangExtraText(lang::ExtraText::TimeServiceConflict);
  warning_->setText(QString::fromUtf8(warning.data(), static_cast<qsizetype>(warning.size())));
  // state_ stays empty until the first Refresh, so the constructor runs no systemctl. Later calls
  // redo the state text in the current language.
  if (!state_->text().isEmpty()) Refresh();
}

TTimeServicePage::State TTimeServicePage::Query() {
  std::string error;
  const std::string systemctl = platform::SystemctlProgram(error);
  if (systemctl.empty()) return State::NotInstalled;
  // "enabled" or "disabled" on standard output; nothing there when the unit is missing.
  const platform::ProcessResult r =
      platform::RunProcess({systemctl, "is-enabled", kTimesyncdUnit}, kSystemctlLimit);
  const std::string word = Trimmed(r.out);
  // The exit status is not read. A word other than "enabled", such as "masked", counts as
  // Deactivated.
  if (word.empty()) return State::NotInstalled;
  return word == "enabled" ? State::Activated : State::Deactivated;
}

void TTimeServicePage::Refresh() {
  const State state = Query();
  switch (state) {
    case State::NotInstalled:
      state_->setText(T(75));
      break;
    case State::Activated:
      state_->setText(T(76));
      break;
    case State::Deactivated:
      state_->setText(T(77));
      break;
  }
  // NotInstalled leaves both buttons disabled.
  activate_->setEnabled(state == State::Deactivated);
  deactivate_->setEnabled(state == State::Activated);
}

bool TTimeServicePage::Run(const std::vector<std::vector<std::string>>& commands) {
  std::string error;
  const std::string systemctl = platform::SystemctlProgram(error);
  for (const auto& args : commands) {
    // Without a systemctl program nothing runs, and error keeps whatever SystemctlProgram put in
    // it. An empty error here counts as success.
    if (systemctl.empty()) break;
    std::vector<std::string> argv{systemctl};
    argv.insert(argv.end(), args.begin(), args.end());
    const platform::ProcessResult r = platform::RunProcess(argv, kSystemctlLimit);
    // Later commands are skipped; if disabling the own unit fails, timesyncd is not enabled.
    if (!r.Succeeded()) {
      error = r.FailureText();
      break;
    }
  }
  // Refreshed before the box, so the current state shows behind it, and also after success.
  Refresh();
  if (error.empty()) return true;
  QMessageBox box(QMessageBox::Critical, window()->windowTitle(), QString::fromStdString(error),
                  QMessageBox::Ok, window());
  box.setObjectName(QStringLiteral("TimeServiceErrorBox"));
  box.exec();
  return false;
}

void TTimeServicePage::Activate() {
  // The Sundrel Service first, so that it does not come back at boot against timesyncd.
  std::vector<std::vector<std::string>> commands;
  // The own service's status is queried synchronously here.
  if (platform::ServiceQueryStatus().installed) {
    commands.push_back({"disable", std::string(platform::kServiceUnit)});
  }
  commands.push_back({"enable", "--now", kTimesyncdUnit});
  Run(commands);
}

void TTimeServicePage::Deactivate() {
  Run({{"disable", "--now", kTimesyncdUnit}});
}

}  // namespace sdr::config
