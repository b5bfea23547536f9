#pragma once
// The system's time service page: systemd-timesyncd, the clock service the system brings,
// can be activated (Sundrel Service disabled, timesyncd enabled and started) or
// deactivated (timesyncd stopped and disabled). Only one service may set the clock.

#include <QWidget>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace sdr::config {

inline constexpr const char* kTimesyncdUnit = "systemd-timesyncd.service";

class TTimeServicePage : public QWidget {
  Q_OBJECT

 public:
  enum class State { NotInstalled, Activated, Deactivated };

  explicit TTimeServicePage(QWidget* parent);
  QLabel* StateText() const { return state_; }
  QLabel* Warning() const { return warning_; }
  QPushButton* ActivateButton() const { return activate_; }
  QPushButton* DeactivateButton() const { return deactivate_; }

  void ApplyTexts();
  static State Query();
  // Reads the state and sets the texts and buttons.
  void Refresh();
  // The two buttons; a failing systemctl ends in an error box with its text.
  void Activate();
  void Deactivate();

 private:
  bool Run(const std::vector<std::vector<std::string>>& commands);

  QLabel* state_;
  QLabel* warning_;
  QPushButton* activate_;
  QPushButton* deactivate_;
};

}  // namespace sdr::config
