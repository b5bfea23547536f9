#pragma once
// Automatic synchronization: on or off, the interval, the step threshold (offsets below it
// are slewed, larger ones stepped; 0 steps every correction), and the last and next synchronization the service
// reports, read from its status block every second while the page is shown.

#include <QTimer>

#include "config/ConfigPage.h"

class QCheckBox;
class QLabel;

namespace sdr::config {

class TAutoSyncPage : public TConfigPage {
  Q_OBJECT

 public:
  TAutoSyncPage(QWidget* parent, int page, PageContext context);
  void Shown() override;
  void Hidden() override;
  // The status timer's tick.
  void StatusTick();

 private:
  QCheckBox* autoSync_;
  QLabel* lastSync_;
  QLabel* nextSync_;
  QTimer statusTimer_;
};

}  // namespace sdr::config
