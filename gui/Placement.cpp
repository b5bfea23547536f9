/*
 * Geometry helpers for placing windows. The pure functions compute a centred, clamped or fitted
 * position from a screen rectangle, and the widget helpers supply their inputs: ScreenArea and
 * ScreenAreaAt give the area, and FrameMargins gives the frame.
 */
#include "gui/Placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <algorithm>

namespace sdr::gui {

QPoint CentredPosition(const QRect& screen, QSize size) {
  // Example: screen (0,0,1920,1080) and size 801x601 give 960-400=560 and 540-300=240.
  return {screen.left() + screen.width() / 2 - size.width() / 2,
          screen.top() + screen.height() / 2 - size.height() / 2};
}

QPoint ClampedPosition(const QRect& screen, QPoint stored, QSize size) {
  QPoint p = stored;
  // Only a start at or past the far edge moves: on (0,0,1920,1080) with size 800x600, x 2000
  // becomes 1120, while x 1919 stays.
  if (p.x() >= screen.left() + screen.width())
    p.setX(screen.left() + screen.width() - size.width());
  if (p.y() >= screen.top() + screen.height()) {
    p.setY(screen.top() + screen.height() - size.height());
  }
  return p;
}

QRect FitToArea(const QRect& area, const QMargins& frame, const QRect& wanted, QSize minimum) {
  const int roomWidth = area.width() - frame.left() - frame.right();
  const int roomHeight = area.height() - frame.top() - frame.bottom();
  // The minimum is applied last, so it wins over the room. Example: area 1920x1080 at the origin,
  // frame 4,30,4,4, wanted (1800,100) 800x600. The size fits, the outer size is 808x634, x becomes
  // min(1800,1112)=1112 and y stays 100.
  const int width = std::max(minimum.width(), std::min(wanted.width(), roomWidth));
  const int height = std::max(minimum.height(), std::min(wanted.height(), roomHeight));
  const int outerWidth = width + frame.left() + frame.right();
  const int outerHeight = height + frame.top() + frame.bottom();
  // Onto the area; a window larger than the area keeps its top-left corner (and title bar)
  // in it.
  const int x =
      std::max(area.left(), std::min(wanted.x(), area.left() + area.width() - outerWidth));
  const int y =
      std::max(area.top(), std::min(wanted.y(), area.top() + area.height() - outerHeight));
  return {x, y, width, height};
}

QMargins FrameMargins(const QWidget* window) {
  if (window->isVisible()) {
    const QRect outer = window->frameGeometry();
    const QRect inner = window->geometry();
    if (outer != inner) {
      return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
              outer.bottom() - inner.bottom()};
    }
  }
  // Before the window is shown, or when it reports no frame, the style's metrics are used instead:
  // the border on three sides, and the title height plus the border on top.
  const int border = window->style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth);
  const int title = window->style()->pixelMetric(QStyle::PM_TitleBarHeight);
  return {border, title + border, border, border};
}

QRect ScreenAreaAt(QPoint point) {
  const QScreen* screen = QGuiApplication::screenAt(point);
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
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
