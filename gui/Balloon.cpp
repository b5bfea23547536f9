/*
 * Builds a balloon tip: a frameless tool-tip window whose rounded body starts kTail pixels below
 * its top edge, with a triangular tail rising from the middle of that edge to the top. ShowBalloon
 * puts the icon, the bold title and the close button in the first row and the wrapped text across
 * the second. It then sizes the frame to that layout and moves it so the tail's point lands on the
 * given screen point. One outline path drives both the window mask and the painting, so the shape
 * that takes clicks is the shape that is drawn.
 */
#include "gui/Balloon.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QToolButton>

namespace sdr::gui {
namespace {

class BalloonFrame : public QFrame {
 public:
  // Height of the tail band in pixels. The outline keeps this band above the box, and the layout
  // adds it to its top margin so the content stays inside the body.
  static constexpr int kTail = 10;
  explicit BalloonFrame(QWidget* owner)
      : QFrame(owner, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {}

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QFrame::resizeEvent(event);
    // The mask is rebuilt on every resize because the outline depends on width and height. Outside
    // the box and tail the window neither shows nor takes clicks.
    setMask(QRegion(Outline().toFillPolygon().toPolygon()));
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(Outline(), QColor(255, 255, 225));
    p.setPen(QPen(QColor(118, 118, 118), 1));
    p.drawPath(Outline());
  }

 private:
  QPainterPath Outline() const {
    // The half-pixel offsets put the 1-pixel border on pixel centres, so the antialiased line
    // stays sharp and inside the widget.
    const QRectF box(0.5, kTail + 0.5, width() - 1.0, height() - kTail - 1.0);
    QPainterPath body;
    body.addRoundedRect(box, 6, 6);
    const double x = width() / 2.0;
    QPainterPath tail;
    // The tail's base is one pixel inside the box top, so the union joins body and tail without a
    // seam. For example, at width 200 the base runs from 90 to 110 and the apex is at 100.
    tail.moveTo(x - kTail, box.top() + 1);
    tail.lineTo(x, 0.5);
    tail.lineTo(x + kTail, box.top() + 1);
    tail.closeSubpath();
    return body.united(tail);
  }
};

}  // namespace

QIcon BalloonIcon(int icon) {
  // Only the remainder counts, so 4 means none and 5 means information. A negative number gives a
  // negative remainder and falls to the default.
  switch (icon % 4) {
    case 1:
      return QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation);
    case 2:
      return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
    case 3:
      return QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical);
    default:
      return {};
  }
}

QFrame* ShowBalloon(QWidget* owner, QPoint tip, const QString& title, const QString& text,
                    int icon) {
  auto* frame = new BalloonFrame(owner);
  frame->setObjectName(QStringLiteral("ButtonBalloon"));
  frame->setAttribute(Qt::WA_ShowWithoutActivating);
  auto* grid = new QGridLayout(frame);
  grid->setContentsMargins(10, 6 + BalloonFrame::kTail, 6, 10);
  int column = 0;
  if (icon % 4 != 0) {
    auto* iconLabel = new QLabel(frame);
    iconLabel->setPixmap(BalloonIcon(icon).pixmap(16, 16));
    grid->addWidget(iconLabel, 0, column++);
  }
  auto* titleLabel = new QLabel(title, frame);
  titleLabel->setObjectName(QStringLiteral("BalloonTitle"));
  titleLabel->setTextFormat(Qt::PlainText);
  QFont bold = titleLabel->font();
  bold.setBold(true);
  titleLabel->setFont(bold);
  grid->addWidget(titleLabel, 0, column++);
  auto* close = new QToolButton(frame);
  close->setText(QStringLiteral("\u00d7"));
  close->setAutoRaise(true);
  QObject::connect(close, &QToolButton::clicked, frame, [frame] {
    frame->hide();
    frame->deleteLater();
  });
  grid->addWidget(close, 0, column);
  // Here column is the close button's column, so the stretch goes to the title. That pushes the
  // close button to the right edge.
  grid->setColumnStretch(column - 1, 1);
  auto* textLabel = new QLabel(text, frame);
  textLabel->setObjectName(QStringLiteral("BalloonText"));
  textLabel->setTextFormat(Qt::PlainText);
  textLabel->setWordWrap(true);
  textLabel->setMaximumWidth(300);
  // The text spans all column + 1 columns of the first row.
  grid->addWidget(textLabel, 1, 0, 1, column + 1);
  frame->adjustSize();
  // Centres the frame on tip horizontally; its top edge, where the tail's apex is, sits at tip.y.
  frame->move(tip.x() - frame->width() / 2, tip.y());
  frame->show();
  return frame;
}

QPoint BelowMiddle(const QWidget* widget) {
  return widget->mapToGlobal(QPoint(widget->width() / 2, widget->height()));
}

}  // namespace sdr::gui
