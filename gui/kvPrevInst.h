#pragma once
// The listening side of the single-instance guard for the two GUI programs. While
// UniqeID is set, the component serves the instance socket of that name; a later start
// in the same session hands its parameters over (ipc::SendToPrevInstance) and ends. The
// request arrives on the queue's thread, which hands the parameter list to the main
// thread and waits until the main thread has used it: one hand-over at a time, the list
// touched by one thread at a time.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/kvIpc.h"
#include "platform/UniqueFd.h"

class QWidget;

namespace sdr::gui {

class TkvPrevInst : public QObject {
  Q_OBJECT

 public:
  using TOnFile = std::function<void(TkvPrevInst* sender, const QString& value)>;

  // owner: any widget of the program's main window (the window brought to the front).
  explicit TkvPrevInst(QWidget* owner = nullptr);
  ~TkvPrevInst() override;
  TkvPrevInst(const TkvPrevInst&) = delete;
  TkvPrevInst& operator=(const TkvPrevInst&) = delete;

  // The instance name; setting it stops listening on the old name and starts on the new
  // one (an empty name only stops).
  QString UniqeID() const { return name_; }
  void SetUniqeID(const QString& value);

  bool AllowShow() const { return allowShow_; }
  void SetAllowShow(bool value) { allowShow_ = value; }

  // Called once per handed-over parameter, in order; unset: the list is dropped.
  void SetOnFile(TOnFile handler) { onFile_ = std::move(handler); }

  // Whether the queue is serving (false after a failure the error box reported).
  bool Listening() const;

  // What this start hands over when another start of the same instant serves the name.
  void SetStartParams(std::vector<std::string> params) { startParams_ = std::move(params); }
  // True when SetUniqeID found another start holding the name and handed the start
  // parameters over to it: this program ends without a window.
  bool HandedToOther() const { return handedToOther_; }

  // The main window as the guard brings it to the front: restored if minimized, shown,
  // raised and activated.
  static void BringToFront(QWidget* window);

 signals:
  // After a hand-over was handled on the main thread (window shown, OnFile called).
  void HandedOver(const QStringList& params);
  // After the error box of a queue failure was shown.
  void QueueFailed(int error, const QString& operation);

 private:
  // Takes the name's lock; while another start holds it, hands the start parameters over
  // once it listens. False when this program is to serve.
  bool HandOverToHolder(const std::filesystem::path& socket);
  void StopListening();
  void Deliver(const QStringList& params);
  void ReportError(int error, const QString& operation);
  std::optional<std::vector<std::uint8_t>> OnRequest(std::span<const std::uint8_t> request);

  QStringList params_;
  QPointer<QWidget> owner_;
  QString name_;
  bool allowShow_ = true;
  TOnFile onFile_;
  std::unique_ptr<ipc::PipeQueue> queue_;
  // The name's lock file, held while serving: of two starts at the same instant one
  // serves, the other hands over as soon as the first listens.
  platform::UniqueFd lock_;
  std::vector<std::string> startParams_;
  bool handedToOther_ = false;

  // The queue thread waits here for the main thread; stopping_ releases it so that a
  // stop from the main thread never waits for itself.
  mutable std::mutex mutex_;
  std::condition_variable handled_;
  bool stopping_ = false;
  bool failed_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t delivered_ = 0;
};

}  // namespace sdr::gui
