/*
 * A check box whose label wraps over several lines: the height-for-width policy makes layouts ask
 * heightForWidth, which measures the wrapped text beside the indicator. Size hints ask for one
 * line, or for the longest word as the narrowest width, and painting draws the indicator by the
 * first line with the text wrapped beside it.
 */
#include "config/WrapCheckBox.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>
#include <climits>

namespace sdr::config {
namespace {

// Shared by measuring and painting, so the measured height matches the drawn text.
constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

}  // namespace

WrapCheckBox::WrapCheckBox(QWidget* parent) : QCheckBox(parent) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Without this flag, layouts never call heightForWidth and wrapped lines are clipped.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int WrapCheckBox::TextLeft() const {
  return style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) +
         style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, this);
}

QRect WrapCheckBox::TextRect(int width) const {
  // Kept at least 1 when the widget is narrower than the indicator.
  const int textWidth = std::max(1, width - TextLeft());
  return fontMetrics().boundingRect(QRect(0, 0, textWidth, INT_MAX / 4), kTextFlags, text());
}

int WrapCheckBox::heightForWidth(int width) const {
  const int indicator = style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this);
  // The 2 leaves one pixel above and below, matching the offset of 1 used in paintEvent.
  return std::max({indicator, fontMetrics().height(), TextRect(width).height()}) + 2;
}

QSize WrapCheckBox::sizeHint() const {
  // One line when there is room for it.
  const int width = TextLeft() + fontMetrics().horizontalAdvance(text()) + 2;
  return {width, heightForWidth(width)};
}

QSize WrapCheckBox::minimumSizeHint() const {
  // The longest word decides how narrow the box may get.
  int word = 0;
  for (const QString& part : text().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    word = std::max(word, fontMetrics().horizontalAdvance(part));
  }
  // Capped at 160 pixels so a very long word cannot force the box wide.
  const int width = TextLeft() + std::min(word, 160) + 2;
  return {width, heightForWidth(width)};
}

bool WrapCheckBox::hitButton(const QPoint& pos) const {
  // Every wrapped line toggles the box, not only the indicator.
  return rect().contains(pos);
}

void WrapCheckBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  // Cleared so the style draws only the indicator.
  option.text.clear();
  // The indicator beside the first line.
  const int line = std::max(fontMetrics().height(),
                            style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this));
  option.rect = QRect(0, 1, TextLeft(), line);
  style()->drawControl(QStyle::CE_CheckBox, &option, &painter, this);
  const QRect textRect(TextLeft(), 1 + (line - fontMetrics().height()) / 2, width() - TextLeft(),
                       height());
  style()->drawItemText(&painter, textRect, kTextFlags, palette(), isEnabled(), text(),
                        QPalette::WindowText);
  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = TextRect(width()).translated(textRect.topLeft()).adjusted(-1, 0, 1, 0);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
  }
}

}  // namespace sdr::config
