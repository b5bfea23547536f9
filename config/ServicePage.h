#pragma once
// The Service page: whether the Sundrel Service is installed and running, and the four
// buttons. systemctl may take its time: it is asked on threads of their own, one question
// or command at a time, with the wait cursor on this page only.

#include <QTimer>
#include <atomic>
#include <filesystem>
#include <memory>

#include "config/ConfigPage.h"
#include "platform/ServiceControl.h"

class QLabel;
class QPushButton;

namespace sdr::config {

class TServicePage : public TConfigPage {
  Q_OBJECT

 public:
  // serviceProgram: what "Install service" registers.
  TServicePage(QWidget* parent, int page, PageContext context,
               std::filesystem::path serviceProgram);
  ~TServicePage() override;
  void Shown() override;
  void Hidden() override;
  // The service timer's tick: one question to the service manager unless one is under way.
  void Tick();
  // A question to or a command for the service manager is under way.
  bool Busy() const;
  // The buttons wide enough for their texts, at least the standard width.
  void LayoutButtons(int pageWidth);

 private:
  struct Job {
    std::atomic<bool> done{false};
    platform::ServiceStatus status;
    platform::ServiceResult result;
  };
  void Button(const char* which);
  void Poll();
  void ShowStatus(const platform::ServiceStatus& status);

  std::filesystem::path serviceProgram_;
  QLabel* notInstalled_ = nullptr;
  QLabel* installed_ = nullptr;
  QLabel* notRunning_ = nullptr;
  QLabel* running_ = nullptr;
  QPushButton* install_ = nullptr;
  QPushButton* uninstall_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* stop_ = nullptr;
  QWidget* runningLine_ = nullptr;
  QLabel* unknown_ = nullptr;
  std::shared_ptr<Job> query_;
  std::shared_ptr<Job> command_;
  QTimer poll_;
  QTimer tick_;
  bool known_ = false;
};

}  // namespace sdr::config
