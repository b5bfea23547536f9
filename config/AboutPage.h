#pragma once
// About: the homepage (in the window's language), the version with "Check for a new
// version", and links to the three parts of the system.

#include <QUrl>
#include <array>
#include <functional>

#include "config/ConfigPage.h"

class QLabel;
class QPushButton;

namespace sdr::config {

class TAboutPage : public TConfigPage {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void(const QUrl&)> openUrl;
    // Starts the Control-Center; the error text, empty on success.
    std::function<QString()> startControl;
    std::function<void()> checkVersion;
    std::function<void()> showService;
  };
  TAboutPage(QWidget* parent, int page, PageContext context, Actions actions);

 private:
  void PartLinkClicked(std::size_t part);

  Actions actions_;
  QLabel* homepage_;
  QLabel* version_;
  std::array<QLabel*, 3> partLinks_{};
};

}  // namespace sdr::config
