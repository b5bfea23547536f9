#include "gui/Placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace sdr::gui {

QPoint CentredPosition(const QRect& screen, QSize size) {
  return {screen.left() + screen.width() / 2 - size.width() / 2,
          screen.top() + screen.height() / 2 - size.height() / 2};
}

QPoint ClampedPosition(const QRect& screen, QPoint stored, QSize size) {
  QPoint p = stored;
  if (p.x() >= screen.left() + screen.width())
    p.setX(screen.left() + screen.width() - size.width());
  if (p.y() >= screen.top() + screen.height()) {
    p.setY(screen.top() + screen.height() - size.height());
  }
  return p;
}

QRect ScreenArea(const QWidget* window) {
  const QScreen* screen = window != nullptr ? window->screen() : nullptr;
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

void CentreOnOwnersScreen(QWidget* dialog) {
  const QRect area = ScreenArea(dialog->parentWidget());
  dialog->move(CentredPosition(area, dialog->size()));
}

}  // namespace sdr::gui
