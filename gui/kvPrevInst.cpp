#include "gui/kvPrevInst.h"

#include <fcntl.h>
#include <sys/file.h>

#include <QGuiApplication>
#include <QMessageBox>
#include <QWidget>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "gui/ErrorText.h"
#include "ipc/Catalogue.h"
#include "ipc/Requests.h"
#include "ipc/kvPrevInst.h"
#include "lang/LangExtra.h"
#include "platform/Session.h"

namespace sdr::gui {
namespace {

// How long a start waits for another start of the same instant to listen, and how often
// it tries.
constexpr auto kHandOverWait = std::chrono::seconds(5);
constexpr auto kHandOverRetry = std::chrono::milliseconds(25);

// Failures after which the queue no longer serves anybody.
bool EndsQueue(std::string_view operation) {
  return operation == "SecurityDescriptorForAll" || operation == "CreateNamedPipe" ||
         operation == "WaitForMultipleObjects" || operation == "Except";
}

}  // namespace

TkvPrevInst::TkvPrevInst(QWidget* owner) : QObject(owner), owner_(owner) {}

TkvPrevInst::~TkvPrevInst() {
  StopListening();
}

bool TkvPrevInst::Listening() const {
  std::lock_guard lock(mutex_);
  return queue_ != 0 && !failed_;
}

void TkvPrevInst::SetUniqeID(const QString& value) {
  if (value == name_) return;
  StopListening();
  name_ = value;
  if (name_.isEmpty()) return;

  const std::string name = name_.toStdString();
  std::filesystem::path path;
  try {
    if (!ipc::IsValidInstanceName(name)) {
      ReportError(EINVAL, QStringLiteral("CreateNamedPipe"));
      return;
    }
    platform::EnsureSessionDir();
    path = ipc::PrevInstPath(name);
  } catch (const std::system_error& e) {
    ReportError(e.code().value(), QStringLiteral("SecurityDescriptorForAll"));
    return;
  }
  if (HandOverToHolder(path)) return;
  {
    std::lock_guard lock(mutex_);
    failed_ = false;
  }
  queue_ = ipc::CreatePipeQueue(
      path, [this](std::span<const std::uint8_t> request) { return OnRequest(request); },
      [this](int error, std::string_view operation) {
        // A client that connected and went away without a word (a start that probed the
        // socket) cost nothing: no box for it in the program the user is working with.
        if (operation == "ReadPipe" && (error == EPIPE || error == ECONNRESET)) return;
        const QString op =
            QString::fromUtf8(operation.data(), static_cast<qsizetype>(operation.size()));
        const bool ends = EndsQueue(operation);
        if (ends) {
          std::lock_guard lock(mutex_);
          failed_ = true;
        }
        // Widgets live on the main thread; the box is shown there without holding up the
        // queue. A queue that ended serves nothing: its lock goes, so a later start may.
        QMetaObject::invokeMethod(
            this,
            [this, error, op, ends] {
              if (ends) lock_.Reset();
              ReportError(error, op);
            },
            Qt::QueuedConnection);
      },
      ipc::kPipeInstances, ipc::kPipeBufferSize, ipc::PipeAccess::Owner);
  if (!queue_) {
    const int error = errno;
    lock_.Reset();  // not serving: a later start may
    ReportError(error, QStringLiteral("CreateNamedPipe"));
  }
}

bool TkvPrevInst::HandOverToHolder(const std::filesystem::path& socket) {
  const std::string lockPath = socket.string() + ".lock";
  platform::UniqueFd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // Without a lock file (a folder that refuses it) the socket alone guards, as before.
  if (!lock) return false;
  const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
  for (;;) {
    if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      lock_ = std::move(lock);
      return false;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    // The holder is starting: its socket listens within moments.
    if (ipc::SendToPrevInstance(name_.toStdString(), startParams_)) {
      handedToOther_ = true;
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;  // the queue reports
    std::this_thread::sleep_for(kHandOverRetry);
  }
}

void TkvPrevInst::StopListening() {
  if (queue_) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      ++generation_;
    }
    handled_.notify_all();
    queue_.reset();
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  lock_.Reset();
  params_.clear();
}

std::optional<std::vector<std::uint8_t>> TkvPrevInst::OnRequest(
    std::span<const std::uint8_t> request) {
  const auto decoded = ipc::DecodeHandOver(request);
  if (!decoded) return std::nullopt;  // not a hand-over: nothing to act on
  QStringList params;
  for (const std::string& param : *decoded) params << QString::fromStdString(param);

  std::unique_lock lock(mutex_);
  if (stopping_) return std::nullopt;
  const std::uint64_t generation = generation_;
  // Shared with the queued call, which may run after this frame is gone (when a stop
  // released the wait first).
  auto done = std::make_shared<bool>(false);
  QMetaObject::invokeMethod(
      this,
      [this, params, generation, done] {
        bool current = false;
        {
          std::lock_guard inner(mutex_);
          current = generation == generation_ && !stopping_;
        }
        if (current) Deliver(params);
        {
          std::lock_guard inner(mutex_);
          *done = true;
        }
        handled_.notify_all();
      },
      Qt::QueuedConnection);
  // A synchronous hand-over: wait until the main thread has used the list, or until the
  // main thread stops the queue (it must not wait for us while we wait for it); a call
  // still queued then finds the generation changed and delivers nothing.
  handled_.wait(lock, [&] { return *done || stopping_; });
  return std::nullopt;
}

void TkvPrevInst::BringToFront(QWidget* window) {
  if (window == nullptr) return;
  QWidget* top = window->window();
  if (top->isMinimized()) top->setWindowState(top->windowState() & ~Qt::WindowMinimized);
  top->show();
  top->raise();
  top->activateWindow();
}

void TkvPrevInst::Deliver(const QStringList& params) {
  params_ = params;
  if (allowShow_) BringToFront(owner_);
  if (onFile_) {
    const QStringList list = params_;
    for (const QString& value : list) onFile_(this, value);
  }
  params_.clear();
  emit HandedOver(params);
}

void TkvPrevInst::ReportError(int error, const QString& operation) {
  // In the window's language: what is missing, then the reason; the failed call's name
  // (CreateNamedPipe, ...) reads the same in every language.
  const std::string_view lead = lang::LangExtraText(lang::ExtraText::InstanceGuardFailed);
  auto* box = new QMessageBox(QMessageBox::Critical, QGuiApplication::applicationDisplayName(),
                              QString::fromUtf8(lead.data(), static_cast<qsizetype>(lead.size())) +
                                  QLatin1Char(' ') + operation + QStringLiteral(": ") +
                                  SystemErrorText(error));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName(QStringLiteral("PrevInstErrorBox"));
  box->show();
  emit QueueFailed(error, operation);
}

}  // namespace sdr::gui
