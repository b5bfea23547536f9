#pragma once
// Logs: how many days the records of the three logs are kept.

#include "config/ConfigPage.h"

namespace sdr::config {

class TLogsPage : public TConfigPage {
  Q_OBJECT

 public:
  TLogsPage(QWidget* parent, int page, PageContext context);
};

}  // namespace sdr::config
