/*
 * Drives the "Synchronize now" button. Start disables the button and starts a 100 ms timer that
 * steps the progress icon and polls the call. Once the call is done, the owner's callback gets the
 * result while the button stays busy until Idle. Only one balloon is open at a time: each new one
 * closes the last, and a single-shot timer closes it after kTipMs.
 */
#include "gui/ManualSyncRun.h"

#include <QPushButton>

#include "gui/Balloon.h"
#include "gui/Pictures.h"

namespace sdr::gui {
namespace {

constexpr int kTipMs = 7777;
constexpr int kFrameMs = 100;

}  // namespace

ManualSyncRun::ManualSyncRun(QObject* parent) : QObject(parent) {
  static_assert(kProgressFrameCount <= 8);
  for (int i = 0; i < kProgressFrameCount; ++i) {
    frames_[static_cast<std::size_t>(i)] = QIcon(ProgressFrame(i));
  }
  progress_.setInterval(kFrameMs);
  connect(&progress_, &QTimer::timeout, this, &ManualSyncRun::Tick);
  tip_.setInterval(kTipMs);
  tip_.setSingleShot(true);
  connect(&tip_, &QTimer::timeout, this, &ManualSyncRun::CloseBalloon);
}

ManualSyncRun::~ManualSyncRun() {
  CloseBalloon();
}

void ManualSyncRun::Start(const QString& password) {
  if (Busy() || button_ == nullptr) return;
  button_->setEnabled(false);
  button_->setText(QString());
  // Set to -1 so the immediate Tick shows frame 0 at once rather than after one timer period.
  frame_ = -1;
  Tick();
  progress_.start();
  call_ = StartManualSync(password);
}

void ManualSyncRun::Tick() {
  frame_ = (frame_ + 1) % kProgressFrameCount;
  if (button_ != nullptr) button_->setIcon(frames_[static_cast<std::size_t>(frame_)]);
  if (!call_ || !call_->done.load()) return;
  // call_ is moved out before the callback runs, so until the owner calls Idle, Busy rests on
  // busy_ alone.
  const std::shared_ptr<ManualSyncCall> call = std::move(call_);
  progress_.stop();
  busy_ = true;
  if (onDone_) onDone_(*call);
}

void ManualSyncRun::Idle(const QString& caption) {
  busy_ = false;
  progress_.stop();
  if (button_ == nullptr) return;
  button_->setIcon(QIcon());
  button_->setText(caption);
  button_->setEnabled(true);
}

void ManualSyncRun::ShowBalloon(QWidget* owner, QPoint tip, const QString& title,
                                const QString& text, int icon) {
  CloseBalloon();
  balloon_ = gui::ShowBalloon(owner, tip, title, text, icon);
  tip_.start();
  emit BalloonShown(title, text, icon);
}

void ManualSyncRun::CloseBalloon() {
  tip_.stop();
  // The QPointer is null if the balloon was already deleted, for example by its close button, so
  // that case is skipped.
  if (balloon_) {
    balloon_->hide();
    balloon_->deleteLater();
  }
  balloon_ = nullptr;
}

}  // namespace sdr::gui
