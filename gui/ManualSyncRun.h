#pragma once
// What both GUI programs carry for "Synchronize now": the request on its own thread, the
// button's progress animation while it runs, and the balloon that shows a result (closed
// by its tip timer, by the next balloon or by the window). The owner decides what a
// result shows and when the button is idle again.

#include <QFrame>
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <array>
#include <functional>
#include <memory>

#include "gui/ManualSync.h"

class QPushButton;
class QWidget;

namespace sdr::gui {

class ManualSyncRun : public QObject {
  Q_OBJECT

 public:
  explicit ManualSyncRun(QObject* parent = nullptr);
  ~ManualSyncRun() override;
  ManualSyncRun(const ManualSyncRun&) = delete;
  ManualSyncRun& operator=(const ManualSyncRun&) = delete;

  // The button that shows the animation; its caption is empty while a request runs.
  void SetButton(QPushButton* button) { button_ = button; }
  // Called once a request is answered (or failed), with the button still busy.
  void SetOnDone(std::function<void(const ManualSyncCall&)> onDone) { onDone_ = std::move(onDone); }

  bool Busy() const { return call_ != nullptr || busy_; }
  // Sends the request; nothing while one runs.
  void Start(const QString& password);
  // The button usable again with its caption.
  void Idle(const QString& caption);

  // A balloon owned by `owner` pointing at `tip`, closed after the tip time.
  void ShowBalloon(QWidget* owner, QPoint tip, const QString& title, const QString& text, int icon);
  void CloseBalloon();
  QFrame* Balloon() const { return balloon_; }

 signals:
  void BalloonShown(const QString& title, const QString& text, int icon);

 private:
  void Tick();

  QPushButton* button_ = nullptr;
  std::function<void(const ManualSyncCall&)> onDone_;
  std::shared_ptr<ManualSyncCall> call_;
  bool busy_ = false;  // answered, the owner not yet done with the result
  std::array<QIcon, 8> frames_;
  int frame_ = -1;
  QTimer progress_;
  QTimer tip_;
  QPointer<QFrame> balloon_;
};

}  // namespace sdr::gui
