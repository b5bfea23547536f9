#pragma once
// Language: one of the nine languages, each named in itself; the window changes its texts
// at once.

#include <array>
#include <functional>

#include "config/ConfigPage.h"

class QRadioButton;

namespace sdr::config {

class TLanguagePage : public TConfigPage {
  Q_OBJECT

 public:
  TLanguagePage(QWidget* parent, int page, PageContext context,
                std::function<void(int number)> changeLanguage);
  // Checks the language's button without acting on it.
  void ShowLanguage(int number);

 private:
  std::array<QRadioButton*, 9> languages_{};
};

}  // namespace sdr::config
