/*
 * Draws every picture with QPainter onto transparent pixmaps. MenuImage and ProgressFrame are 16-
 * and 24-pixel icons in fixed coordinates. AppIcon draws the clock at five sizes into one QIcon,
 * and ClockBanner fills a gradient and places the same clock near its top. DrawClock is shared: it
 * scales pen widths with the radius and draws minute ticks and a second hand only when detailed.
 */
#include "gui/Pictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <numbers>

namespace sdr::gui {
namespace {

QPixmap Blank(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  return pixmap;
}

void Monitor(QPainter& p, const QRectF& screen) {
  p.setPen(QPen(QColor(60, 60, 60), 1));
  p.setBrush(QColor(90, 160, 230));
  p.drawRect(screen);
  p.setBrush(QColor(120, 120, 120));
  // The monitor's stand: 3 by 1.5 pixels, centred, one pixel below the screen.
  p.drawRect(QRectF(screen.center().x() - 1.5, screen.bottom() + 1, 3, 1.5));
}

void DrawClock(QPainter& p, const QRectF& r, bool detailed) {
  const QPointF c = r.center();
  const double radius = r.width() / 2;
  QRadialGradient face(c, radius);
  face.setColorAt(0, QColor(255, 255, 255));
  face.setColorAt(0.85, QColor(236, 240, 248));
  face.setColorAt(1, QColor(190, 200, 225));
  // The rim is radius/9 wide, but at least 1: a 16-pixel icon (radius 8) gets 1, a 64-pixel one
  // (radius 32) about 3.6.
  p.setPen(QPen(QColor(43, 65, 172), std::max(1.0, radius / 9)));
  p.setBrush(face);
  // Half of the rim pen falls outside the ellipse; insetting by radius/18, half the pen width,
  // keeps the rim inside r.
  p.drawEllipse(r.adjusted(radius / 18, radius / 18, -radius / 18, -radius / 18));
  p.setPen(QPen(QColor(50, 50, 70), std::max(1.0, radius / 30)));
  // A detailed face gets 60 ticks with every fifth one long; otherwise 12 long ticks.
  for (int i = 0; i < (detailed ? 60 : 12); ++i) {
    const bool hour = !detailed || i % 5 == 0;
    // Angles run clockwise from twelve o'clock. x uses sin and y uses minus cos because screen y
    // grows downward.
    const double a = i * 2 * std::numbers::pi / (detailed ? 60 : 12);
    const double outer = radius * 0.80;
    const double inner = radius * (hour ? 0.66 : 0.74);
    p.drawLine(QPointF(c.x() + std::sin(a) * inner, c.y() - std::cos(a) * inner),
               QPointF(c.x() + std::sin(a) * outer, c.y() - std::cos(a) * outer));
  }
  auto hand = [&](double turns, double length, double width, const QColor& color) {
    const double a = turns * 2 * std::numbers::pi;
    p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c, QPointF(c.x() + std::sin(a) * length, c.y() - std::cos(a) * length));
  };
  // A fixed time: hour hand at 10.15 of 12 turns, minute hand at 9 of 60 and second hand at 36 of
  // 60, which is about 10:09:36.
  hand(10.15 / 12, radius * 0.42, std::max(1.5, radius / 9), QColor(30, 30, 50));
  hand(9.0 / 60, radius * 0.62, std::max(1.0, radius / 14), QColor(30, 30, 50));
  if (detailed) hand(36.0 / 60, radius * 0.70, std::max(1.0, radius / 50), QColor(200, 40, 40));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(43, 65, 172));
  p.drawEllipse(c, radius / 12, radius / 12);
}

}  // namespace

QPixmap MenuImage(int index) {
  QPixmap pixmap = Blank(16);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  switch (index) {
    case 0:  // networked computers
      Monitor(p, QRectF(1.5, 1.5, 7, 5));
      Monitor(p, QRectF(7.5, 8.5, 7, 5));
      p.setPen(QPen(QColor(40, 110, 40), 1.2));
      p.drawLine(QPointF(5, 8.5), QPointF(5, 12));
      p.drawLine(QPointF(5, 12), QPointF(7.5, 12));
      break;
    case 1:  // window
      p.setPen(QPen(QColor(60, 60, 60), 1));
      p.setBrush(Qt::white);
      p.drawRect(QRectF(1.5, 2.5, 13, 11));
      p.fillRect(QRectF(2, 3, 12, 3), QColor(43, 90, 200));
      break;
    case 2: {  // red power button
      QRadialGradient g(QPointF(6, 6), 9);
      g.setColorAt(0, QColor(255, 120, 110));
      g.setColorAt(1, QColor(190, 20, 20));
      p.setPen(QPen(QColor(130, 10, 10), 1));
      p.setBrush(g);
      p.drawEllipse(QRectF(1, 1, 14, 14));
      p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      // Qt arcs are given in sixteenths of a degree. Starting at 120 and sweeping -240 leaves a
      // gap at the top for the vertical line.
      p.drawArc(QRectF(4.5, 4.5, 7, 7), 120 * 16, -240 * 16);
      p.drawLine(QPointF(8, 3.5), QPointF(8, 8));
      break;
    }
    case 3: {  // blue circular arrows
      p.setPen(QPen(QColor(30, 90, 210), 1.8, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      // The two arcs cover 30 to 180 and 210 to 360 degrees. That leaves 30-degree gaps at the
      // right and left, where the arrowheads sit.
      p.drawArc(QRectF(2.5, 2.5, 11, 11), 30 * 16, 150 * 16);
      p.drawArc(QRectF(2.5, 2.5, 11, 11), 210 * 16, 150 * 16);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(30, 90, 210));
      p.drawPolygon(QPolygonF({QPointF(14.5, 2.5), QPointF(14.5, 7.5), QPointF(9.8, 6)}));
      p.drawPolygon(QPolygonF({QPointF(1.5, 13.5), QPointF(1.5, 8.5), QPointF(6.2, 10)}));
      break;
    }
    case 4: {  // tools: a wrench across a screwdriver
      p.setPen(QPen(QColor(200, 120, 30), 2.2, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(3, 3), QPointF(13, 13));
      p.setPen(QPen(QColor(110, 110, 120), 2.4, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(12, 4), QPointF(4.5, 11.5));
      p.setBrush(QColor(110, 110, 120));
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(12.5, 3.5), 2.6, 2.6);
      p.drawEllipse(QPointF(3.5, 12.5), 2.2, 2.2);
      p.setBrush(Qt::transparent);
      // Clear mode turns the drawn pixels transparent, cutting a small notch out of the upper
      // round head.
      p.setCompositionMode(QPainter::CompositionMode_Clear);
      p.drawEllipse(QPointF(13.5, 2.5), 1.2, 1.2);
      break;
    }
    default: {  // gears
      // The 16 points alternate between radius r and 0.72 r, giving eight teeth. The added inner
      // ellipse leaves a hole under the path's default odd-even fill.
      auto gear = [&](QPointF c, double r, const QColor& color) {
        QPainterPath path;
        const int teeth = 8;
        for (int i = 0; i < teeth * 2; ++i) {
          const double a = i * std::numbers::pi / teeth;
          const double rr = i % 2 == 0 ? r : r * 0.72;
          const QPointF pt(c.x() + std::cos(a) * rr, c.y() + std::sin(a) * rr);
          if (i == 0) {
            path.moveTo(pt);
          } else {
            path.lineTo(pt);
          }
        }
        path.closeSubpath();
        path.addEllipse(c, r * 0.3, r * 0.3);
        p.setPen(QPen(color.darker(150), 0.6));
        p.setBrush(color);
        p.drawPath(path);
      };
      gear(QPointF(6, 6), 5.5, QColor(130, 140, 160));
      gear(QPointF(11.5, 11.5), 4.2, QColor(90, 120, 190));
      break;
    }
  }
  return pixmap;
}

QPixmap ProgressFrame(int frame) {
  QPixmap pixmap = Blank(24);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c(12, 12);
  for (int i = 0; i < kProgressFrameCount; ++i) {
    const double a = i * 2 * std::numbers::pi / kProgressFrameCount;
    const QPointF from(c.x() + std::sin(a) * 5, c.y() - std::cos(a) * 5);
    const QPointF to(c.x() + std::sin(a) * 10, c.y() - std::cos(a) * 10);
    // The double modulo keeps the result in range for any frame: -1 gives 7 and 9 gives 1.
    const bool dark =
        i == ((frame % kProgressFrameCount) + kProgressFrameCount) % kProgressFrameCount;
    p.setPen(
        QPen(dark ? QColor(43, 65, 172) : QColor(190, 200, 225), 3.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(from, to);
  }
  return pixmap;
}

QIcon AppIcon() {
  QIcon icon;
  // Only sizes 48 and 64 get the detailed face.
  for (const int size : {16, 22, 32, 48, 64}) {
    QPixmap pixmap = Blank(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    DrawClock(p, QRectF(0, 0, size, size), size >= 48);
    // The painter is ended before the pixmap is added, so the icon takes the finished picture.
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

QPixmap ClockBanner(QSize size) {
  // The pixmap is not cleared first; the gradient fill covers it entirely.
  QPixmap pixmap(size);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 0, size.height());
  sky.setColorAt(0, QColor(189, 197, 234));
  sky.setColorAt(1, QColor(43, 65, 172));
  p.fillRect(pixmap.rect(), sky);
  // Faint rings behind the clock.
  p.setPen(QPen(QColor(255, 255, 255, 40), 2));
  p.setBrush(Qt::NoBrush);
  const QPointF centre(size.width() / 2.0, size.height() * 0.38);
  // Rings start at radius 40 and grow by 26 while the radius is below the banner height.
  for (int r = 40; r < size.height(); r += 26) p.drawEllipse(centre, r, r);
  // Leaves a 12-pixel margin on each side of the clock.
  const double diameter = size.width() - 24;
  DrawClock(p, QRectF(centre.x() - diameter / 2, centre.y() - diameter / 2, diameter, diameter),
            true);
  return pixmap;
}

}  // namespace sdr::gui
