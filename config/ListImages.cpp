/*
 * Paints the six list icons into transparent 16 x 16 pixmaps with antialiasing, each built from up
 * to two helpers: a ruled sheet, a red cross and a thick arrow. ListImage turns away indexes
 * outside the list with an empty pixmap; ListIconButton puts the image on a flat tool button of
 * the same size.
 */
#include "config/ListImages.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QToolButton>

namespace sdr::config {
namespace {

const QColor kRed(200, 35, 35);
const QColor kBlue(36, 92, 190);
const QColor kGreen(30, 140, 60);

// A red cross in the square r.
void Cross(QPainter& p, const QRectF& r, double width) {
  p.setPen(QPen(kRed, width, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(r.topLeft(), r.bottomRight());
  p.drawLine(r.topRight(), r.bottomLeft());
}

// A sheet of paper with ruled lines.
void Sheet(QPainter& p, const QRectF& r) {
  p.setPen(QPen(QColor(90, 90, 90), 1));
  p.setBrush(Qt::white);
  p.drawRect(r);
  p.setPen(QPen(QColor(150, 170, 200), 1));
  // Rules every 3 pixels from 3 below the top, stopping 1 above the bottom, inset 2 at each side:
  // the export sheet (top 1.5, bottom 13.5) gets lines at 4.5, 7.5 and 10.5.
  for (double y = r.top() + 3; y < r.bottom() - 1; y += 3) {
    p.drawLine(QPointF(r.left() + 2, y), QPointF(r.right() - 2, y));
  }
}

// A thick arrow from `from` to `to` (horizontal or vertical).
void Arrow(QPainter& p, QPointF from, QPointF to, const QColor& color) {
  const QPointF d = to - from;
  const double length = std::max(std::abs(d.x()), std::abs(d.y()));
  const QPointF u = d / length;    // along the arrow
  const QPointF n(-u.y(), u.x());  // across it
  // For move down, from (8, 1.5) to (8, 14.5): u = (0, 1), n = (-1, 0), the neck at y 10, a shaft
  // 3.2 wide and a head 8.4 wide ending at the tip.
  const QPointF neck = to - u * 4.5;
  QPolygonF shape;
  shape << from + n * 1.6 << neck + n * 1.6 << neck + n * 4.2 << to << neck - n * 4.2
        << neck - n * 1.6 << from - n * 1.6;
  p.setPen(QPen(color.darker(140), 0.8));
  p.setBrush(color);
  p.drawPolygon(shape);
}

QPixmap Draw(int index) {
  QPixmap pixmap(kListImageSize, kListImageSize);
  // A new pixmap's content is undefined, so it is cleared before painting.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  switch (index) {
    case kImageExport:
      Sheet(p, QRectF(1.5, 1.5, 9, 12));
      Arrow(p, QPointF(6, 10.5), QPointF(15.5, 10.5), kGreen);
      break;
    case kImageDeleteAll:
      Sheet(p, QRectF(1.5, 1.5, 10, 13));
      Cross(p, QRectF(6.5, 6.5, 8, 8), 2.4);
      break;
    case kImageDelete:
      Cross(p, QRectF(3.5, 3.5, 9, 9), 2.6);
      break;
    case kImageMoveDown:
      Arrow(p, QPointF(8, 1.5), QPointF(8, 14.5), kBlue);
      break;
    case kImageMoveUp:
      Arrow(p, QPointF(8, 14.5), QPointF(8, 1.5), kBlue);
      break;
    case kImageImport:
      Sheet(p, QRectF(5.5, 1.5, 9, 12));
      Arrow(p, QPointF(0.5, 10.5), QPointF(10, 10.5), kBlue);
      break;
    default:
      break;
  }
  return pixmap;
}

}  // namespace

QPixmap ListImage(int index) {
  // Drawn anew each call: callers keep what they draw often.
  if (index < 0 || index >= kListImageCount) return {};
  return Draw(index);
}

QToolButton* ListIconButton(QWidget* parent, int image, const char* name) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setIcon(QIcon(ListImage(image)));
  button->setIconSize(QSize(kListImageSize, kListImageSize));
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace sdr::config
