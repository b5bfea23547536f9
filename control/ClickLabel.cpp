/*
 * Gives the label its link behaviour. A left-button release that ends inside the label emits
 * clicked. Entering underlines the font when that option is on, and leaving removes the underline.
 * Every handler then passes the event on to QLabel.
 */
#include "control/ClickLabel.h"

#include <QMouseEvent>

namespace sdr::control {

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit clicked();
  }
  QLabel::mouseReleaseEvent(event);
}

void ClickLabel::enterEvent(QEnterEvent* event) {
  Underline(underlineOnHover_);
  QLabel::enterEvent(event);
}

void ClickLabel::leaveEvent(QEvent* event) {
  Underline(false);
  QLabel::leaveEvent(event);
}

void ClickLabel::Underline(bool on) {
  QFont f = font();
  // Returning early when the underline is already right avoids a setFont call, and with it a
  // relayout, on every enter and leave.
  if (f.underline() == on) return;
  f.setUnderline(on);
  setFont(f);
}

}  // namespace sdr::control
