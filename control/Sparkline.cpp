/*
 * Shows the last day of recorded clock offsets as a small fixed-size chart. Reload reads the
 * service's recent-offsets file and passes the decoded points to SetPoints. SetPoints keeps only
 * the day ending at nowUtc, refreshes the tooltip and schedules a repaint. paintEvent scales the
 * offsets symmetrically around a dotted zero line, joins the non-stepped points into a blue path,
 * and marks each point with a dot or an orange triangle.
 */
#include "control/Sparkline.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "lang/LangUnit.h"
#include "lang/LangWindowText.h"

namespace sdr::control {
namespace {

// The width of the shown window in the unit of OffsetPoint::utc; both the trimming and the x
// mapping use it.
constexpr double kOneDay = 1.0;
constexpr int kMargin = 2;

}  // namespace

TSparkline::TSparkline(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("OffsetSparkline"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // points_ is still empty here, so this sets the empty-state tooltip.
  ApplyTexts();
}

QSize TSparkline::sizeHint() const {
  return {110, 22};
}

void TSparkline::Reload(double nowUtc) {
  std::ifstream in(RecentOffsetsFile());
  std::stringstream text;
  if (in) text << in.rdbuf();
  // No file (no service, or none since its start): nothing to draw.
  SetPoints(DecodeRecentOffsets(text.str()), nowUtc);
}

void TSparkline::SetPoints(std::vector<OffsetPoint> points, double nowUtc) {
  nowUtc_ = nowUtc;
  // Keeps nowUtc - 1 < utc <= nowUtc. With nowUtc 100 a point at 99 is dropped, one at 99.5 is
  // kept, and one in the future at 100.2 is dropped.
  points.erase(std::remove_if(points.begin(), points.end(),
                              [nowUtc](const OffsetPoint& p) {
                                return p.utc <= nowUtc - kOneDay || p.utc > nowUtc;
                              }),
               points.end());
  points_ = std::move(points);
  ApplyTexts();
  update();
}

void TSparkline::ApplyTexts() {
  if (points_.empty()) {
    setToolTip(QString::fromUtf8(lang::LangWindowText(lang::WindowText::SparklineEmpty)));
    return;
  }
  // Compares magnitudes but keeps the sign, so -0.004 beats 0.003 and the tip shows -0.004000.
  double largest = 0;
  for (const OffsetPoint& p : points_) {
    if (std::fabs(p.offset) > std::fabs(largest)) largest = p.offset;
  }
  setToolTip(QString::fromUtf8(lang::LangWindowText(lang::WindowText::SparklineTip)) +
             QLatin1Char('\n') + QString::fromStdString(lang::LangText(46)) + QStringLiteral(": ") +
             QString::number(largest, 'f', 6) + QLatin1Char(' ') +
             QString::fromStdString(lang::LangText(49)));
}

void TSparkline::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF area = QRectF(rect()).adjusted(kMargin, kMargin, -kMargin, -kMargin);
  painter.setPen(QPen(palette().color(QPalette::Mid), 1));
  painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  // Symmetric around zero, so the zero line stays in the middle.
  double scale = 0;
  for (const OffsetPoint& p : points_) scale = std::max(scale, std::fabs(p.offset));
  // When every offset is zero or there are no points, this fallback avoids dividing by zero and
  // the points lie on the middle line.
  if (scale == 0) scale = 1e-3;
  auto at = [&](const OffsetPoint& p) {
    // A point at nowUtc - 0.5 maps to the horizontal centre of the area. An offset equal to +scale
    // reaches the top edge, and -scale reaches the bottom edge.
    const double x = area.left() + (p.utc - (nowUtc_ - kOneDay)) / kOneDay * area.width();
    const double y = area.center().y() - p.offset / scale * area.height() / 2;
    return QPointF(x, y);
  };
  painter.setPen(QPen(palette().color(QPalette::Mid), 1, Qt::DotLine));
  painter.drawLine(QPointF(area.left(), area.center().y()),
                   QPointF(area.right(), area.center().y()));
  QPainterPath line;
  bool started = false;
  for (const OffsetPoint& p : points_) {
    // Stepped points are left out of the path, so it joins each slewed point to the next slewed
    // one in stored order.
    if (p.stepped) continue;
    if (!started) {
      line.moveTo(at(p));
      started = true;
    } else {
      line.lineTo(at(p));
    }
  }
  painter.setPen(QPen(QColor(0x1F, 0x5F, 0xBF), 1.5));
  painter.drawPath(line);
  for (const OffsetPoint& p : points_) {
    if (!p.stepped) {
      // A lone slewed run between steps shows as a dot.
      painter.setBrush(QColor(0x1F, 0x5F, 0xBF));
      painter.drawEllipse(at(p), 1.2, 1.2);
      continue;
    }
    // Each stepped point gets a small orange triangle drawn without an outline.
    const QPointF c = at(p);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xE0, 0x7B, 0x00));
    const QPointF triangle[3] = {c + QPointF(0, -3), c + QPointF(2.5, 2), c + QPointF(-2.5, 2)};
    painter.drawPolygon(triangle, 3);
    // Restores the blue pen so the outline of a later dot is drawn as before.
    painter.setPen(QPen(QColor(0x1F, 0x5F, 0xBF), 1.5));
  }
}

}  // namespace sdr::control
