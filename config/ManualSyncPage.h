#pragma once
// Manual synchronization: the password users must give to synchronize by hand (stored as
// a hash when typing pauses; the empty field says whether one is set) and a test of it,
// "Synchronize now", whose result shows in a balloon at the button.

#include <QTimer>

#include "config/ConfigPage.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace sdr::gui {
class ManualSyncRun;
struct ManualSyncCall;
}  // namespace sdr::gui

namespace sdr::config {

class TManualSyncPage : public TConfigPage {
  Q_OBJECT

 public:
  TManualSyncPage(QWidget* parent, int page, PageContext context, gui::ManualSyncRun& run);
  void ApplyTexts() override;

  void Synchronize();
  bool Busy() const;
  // Writes a pending password change now (typing waits for a pause: hashing is slow).
  void FlushPassword();
  // The field starts empty: only a hash is stored.
  void ClearPassword();

 signals:
  void Finished();

 private:
  void Done(const gui::ManualSyncCall& call);
  void ShowPasswordState(bool set);

  gui::ManualSyncRun& run_;
  QLineEdit* password_;
  QLabel* passwordHint_;
  QPushButton* syncNow_;
  bool passwordPending_ = false;
  QTimer passwordTimer_;
};

}  // namespace sdr::config
