#pragma once
// A label that acts as a link: it reports clicks and may underline itself while the
// mouse is over it.

#include <QLabel>

namespace sdr::control {

class ClickLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ClickLabel(QWidget* parent = nullptr) : QLabel(parent) {
    setCursor(Qt::PointingHandCursor);
  }
  void SetUnderlineOnHover(bool on) { underlineOnHover_ = on; }

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void Underline(bool on);
  bool underlineOnHover_ = false;
};

}  // namespace sdr::control
