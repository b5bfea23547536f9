/*
 * Shows whether a system service is installed and running, with install, uninstall, start and stop
 * buttons. While the page is shown, tick_ fires every second and asks for the service status on a
 * detached thread. poll_ fires every 50 ms on the GUI thread, checks the shared Job's atomic done
 * flag and passes the answer to ShowStatus. A button click runs its command the same way through
 * command_. Tick asks nothing while a query or command is pending, so the manager gets one
 * question at a time. A finished command is reported if it failed and is followed at once by a
 * fresh query.
 */
#include "config/ServicePage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <thread>

#include "gui/ErrorText.h"
namespace sdr::config {

TServicePage::TServicePage(QWidget* parent, int page, PageContext context,
                           std::filesystem::path serviceProgram)
    : TConfigPage(parent, page, 6, 7, std::move(context)),
      serviceProgram_(std::move(serviceProgram)) {
  QVBoxLayout* v = Content();
  // Builds one state row: a red label for the negative state, a green one for the positive, and
  // two buttons. Each label's object name is its button's name plus "State", e.g.
  // "InstallServiceState". It returns the box so the caller can hide the whole row.
  auto line = [&](QLabel*& bad, int badText, QLabel*& good, int goodText, QPushButton*& left,
                  const char* leftName, int leftText, QPushButton*& right, const char* rightName,
                  int rightText) {
    auto* box = new QWidget(this);
    auto* g = new QVBoxLayout(box);
    g->setContentsMargins(0, 0, 0, 0);
    bad = Caption(box, badText, false);
    bad->setObjectName(QString::fromLatin1(leftName) + QStringLiteral("State"));
    SetColor(bad, Qt::red);
    good = Caption(box, goodText, false);
    good->setObjectName(QString::fromLatin1(rightName) + QStringLiteral("State"));
    SetColor(good, QColor(0, 128, 0));
    g->addWidget(bad);
    g->addWidget(good);
    auto* buttons = new QHBoxLayout;
    left = new QPushButton(box);
    left->setObjectName(QString::fromLatin1(leftName));
    AddText(left, leftText);
    right = new QPushButton(box);
    right->setObjectName(QString::fromLatin1(rightName));
    AddText(right, rightText);
    buttons->addWidget(left);
    buttons->addWidget(right);
    buttons->addStretch(1);
    g->addLayout(buttons);
    v->addWidget(box);
    return box;
  };
  // The installation row's box is not kept: only its labels are switched.
  line(notInstalled_, 8, installed_, 9, install_, "InstallService", 10, uninstall_,
       "UninstallService", 11);
  v->addSpacing(8);
  runningLine_ =
      line(notRunning_, 12, running_, 13, start_, "StartService", 14, stop_, "StopService", 15);
  unknown_ = new QLabel(this);
  unknown_->setObjectName(QStringLiteral("ServiceStateUnknown"));
  unknown_->setWordWrap(true);
  unknown_->setTextFormat(Qt::PlainText);
  SetColor(unknown_, Qt::red);
  unknown_->hide();
  // runningLine_ comes directly after the spacing, so inserting at its index minus one puts
  // unknown_ between the installation row and that spacing.
  v->insertWidget(v->indexOf(runningLine_) - 1, unknown_);
  connect(install_, &QPushButton::clicked, this, [this] { Button("install"); });
  connect(uninstall_, &QPushButton::clicked, this, [this] { Button("uninstall"); });
  connect(start_, &QPushButton::clicked, this, [this] { Button("start"); });
  connect(stop_, &QPushButton::clicked, this, [this] { Button("stop"); });
  // Until the first tick: nothing known yet.
  installed_->hide();
  notInstalled_->hide();
  runningLine_->hide();
  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, &TServicePage::Tick);
  // poll_ runs only while a job is pending; Poll stops it once Busy is false.
  poll_.setInterval(50);
  connect(&poll_, &QTimer::timeout, this, &TServicePage::Poll);
}

TServicePage::~TServicePage() = default;

void TServicePage::Shown() {
  tick_.start();
  // Asks at once, so the state appears when the page is shown rather than a second later.
  Tick();
}

void TServicePage::Hidden() {
  // Only the tick stops: a pending job still finishes, and poll_ goes on until Poll collects it.
  tick_.stop();
}

void TServicePage::Tick() {
  // systemctl may take its time: it is asked on a thread of its own, one question at a time,
  // and the window goes on.
  if (query_ || command_) return;
  // Until the first answer the page cannot tell anything.
  if (!known_) setCursor(Qt::WaitCursor);
  query_ = std::make_shared<Job>();
  // The thread holds its own shared_ptr to the Job and never touches the page. done is stored
  // after status, so a load that reads true on the GUI thread also sees the status.
  std::thread([job = query_] {
    job->status = platform::ServiceQueryStatus();
    job->done.store(true);
  }).detach();
  poll_.start();
}

bool TServicePage::Busy() const {
  return query_ != nullptr || command_ != nullptr;
}

void TServicePage::Poll() {
  if (command_ && command_->done.load()) {
    // Moving the pointer out clears command_, so the Tick below passes its guard. If an older
    // query is still pending, Tick returns and the next tick asks.
    const std::shared_ptr<Job> job = std::move(command_);
    unsetCursor();
    if (!job->result.ok) {
      Context().errorBox(gui::ServiceFaultText(job->result.fault), "ServiceErrorBox");
    }
    // The new state at once, not at the next tick.
    Tick();
  }
  if (query_ && query_->done.load()) {
    const std::shared_ptr<Job> job = std::move(query_);
    ShowStatus(job->status);
  }
  // Tick above may just have started a new query, which keeps the poll running.
  if (!Busy()) poll_.stop();
}

void TServicePage::ShowStatus(const platform::ServiceStatus& status) {
  known_ = true;
  // A running command keeps the wait cursor set by Button.
  if (!command_) unsetCursor();
  if (!status.error.empty()) {
    // The manager could not be asked: neither "running" nor "not running" would be true.
    unknown_->setText(ExtraText(lang::ExtraText::ServiceStateUnknown) + QLatin1Char(' ') +
                      gui::ServiceFaultText(status.fault));
    unknown_->show();
    notInstalled_->hide();
    installed_->hide();
    // The running row shows only its buttons here, because both of its labels are hidden.
    runningLine_->setVisible(status.installed);
    notRunning_->hide();
    running_->hide();
    // Every button stays usable: its own answer tells what is wrong.
    install_->setEnabled(!status.installed);
    uninstall_->setEnabled(status.installed);
    start_->setEnabled(true);
    stop_->setEnabled(true);
    return;
  }
  unknown_->hide();
  notInstalled_->setVisible(!status.installed);
  installed_->setVisible(status.installed);
  install_->setEnabled(!status.installed);
  uninstall_->setEnabled(status.installed);
  runningLine_->setVisible(status.installed);
  if (!status.installed) {
    start_->setEnabled(false);
    stop_->setEnabled(false);
    return;
  }
  notRunning_->setVisible(!status.running);
  running_->setVisible(status.running);
  // Example: installed and running shows the green label, disables start and enables stop.
  start_->setEnabled(!status.running);
  stop_->setEnabled(status.running);
}

void TServicePage::Button(const char* which) {
  // A second command is ignored while one is pending.
  if (command_) return;
  const std::string verb = which;
  if (verb == "install") {
    std::error_code ec;
    // is_regular_file gives false when the path is missing or cannot be checked; the error code is
    // not used. Tick then re-reads the state.
    if (!std::filesystem::is_regular_file(serviceProgram_, ec)) {
      // Said in the window's language, naming the program that is missing.
      Context().errorBox(ExtraText(lang::ExtraText::ProgramMissing) + QLatin1Char(' ') +
                             QString::fromStdString(serviceProgram_.string()),
                         "ServiceErrorBox");
      Tick();
      return;
    }
  }
  // ShowStatus re-enables the buttons by state once the command's follow-up query answers.
  for (QPushButton* button : {install_, uninstall_, start_, stop_}) button->setEnabled(false);
  // Only this page waits; the rest of the window goes on.
  setCursor(Qt::WaitCursor);
  command_ = std::make_shared<Job>();
  // The verb and program are copied into the thread. Any verb other than the first three stops the
  // service.
  std::thread([job = command_, verb, program = serviceProgram_] {
    if (verb == "install") {
      job->result = platform::InstallService(program);
    } else if (verb == "uninstall") {
      job->result = platform::UninstallService();
    } else if (verb == "start") {
      job->result = platform::StartService();
    } else {
      job->result = platform::StopService();
    }
    job->done.store(true);
  }).detach();
  poll_.start();
}

void TServicePage::LayoutButtons(int pageWidth) {
  // Example: for a 480-wide page the base width is 150; a button whose text needs 170 gets 170.
  const int width = pageWidth >= 500 ? 180 : 150;
  for (QPushButton* button : {install_, uninstall_, start_, stop_}) {
    // Wide enough for the text of every language, at least the standard width.
    button->setMinimumWidth(std::max(width, button->sizeHint().width()));
  }
}

}  // namespace sdr::config
