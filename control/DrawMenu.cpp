/*
 * Draws Qt menus in an owner-drawn look through a proxy style. pixelMetric and sizeFromContents
 * set the panel frame, the margins and the item sizes. drawPrimitive and drawControl send panel,
 * frame, empty-area and item painting to DrawBand and DrawItem, and every other element goes to
 * the base style. All painting reads the one TDrawMenu copy the style holds, so measuring and
 * drawing an item use the same margins, image size and caption font.
 */
#include "control/DrawMenu.h"

#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionMenuItem>
#include <algorithm>

namespace sdr::control {
namespace {

constexpr int kImageSize = 16;

}  // namespace

// Starts from the TDrawMenu defaults and changes only the images, the band caption and a band font
// derived from the window font.
TDrawMenu ControlDrawMenu(const QFont& windowFont, std::vector<QPixmap> images) {
  TDrawMenu menu;
  menu.images = std::move(images);
  menu.bandCaption = QStringLiteral("Sundrel");
  menu.bandFont = windowFont;
  menu.bandFont.setFamily(QStringLiteral("Verdana"));
  menu.bandFont.setItalic(true);
  menu.bandFont.setPointSize(9);
  return menu;
}

TDrawMenuStyle::TDrawMenuStyle(TDrawMenu menu) : menu_(std::move(menu)) {}

void TDrawMenuStyle::polish(QWidget* widget) {
  QProxyStyle::polish(widget);
  // The items start right of the band.
  if (auto* m = qobject_cast<QMenu*>(widget)) m->setContentsMargins(menu_.bandWidth, 0, 0, 0);
}

// The panel width of 1 matches the frameWidth that DrawBand uses, and zero menu margins let items
// touch the frame, so the band fills the whole left edge.
int TDrawMenuStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                                const QWidget* widget) const {
  switch (metric) {
    case PM_MenuPanelWidth:
      return 1;
    case PM_MenuHMargin:
    case PM_MenuVMargin:
      return 0;
    case PM_SmallIconSize:
      return kImageSize;
    default:
      return QProxyStyle::pixelMetric(metric, option, widget);
  }
}

// Used by both sizeFromContents and DrawItem, so a bold caption is measured exactly as wide as it
// is drawn.
QFont TDrawMenuStyle::CaptionFont(const QFont& base) const {
  QFont font = base;
  font.setBold(menu_.boldCaptions);
  return font;
}

// Default margins of 4 with a 30 px caption and a 40 px shortcut after the tab give 30+8 + 40+8 +
// 8+16+8 = 118 px, plus 17 for a submenu arrow; with a 15 px font height the item is max(15,16)+8
// = 24 px high.
QSize TDrawMenuStyle::sizeFromContents(ContentsType type, const QStyleOption* option,
                                       const QSize& size, const QWidget* widget) const {
  const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  if (type != CT_MenuItem || item == nullptr) {
    return QProxyStyle::sizeFromContents(type, option, size, widget);
  }
  const int mx = menu_.marginX;
  const int my = menu_.marginY;
  // A separator only needs its line at marginY plus that margin below it, so it is 9 px high with
  // the defaults.
  if (item->menuItemType == QStyleOptionMenuItem::Separator) return {1, 1 + 2 * my};
  const QFontMetrics fm(CaptionFont(item->font));
  const qsizetype tab = item->text.indexOf(QLatin1Char('\t'));
  const QString caption = tab < 0 ? item->text : item->text.left(tab);
  int width = fm.horizontalAdvance(caption) + 2 * mx;
  if (tab >= 0) width += fm.horizontalAdvance(item->text.mid(tab + 1)) + 2 * mx;
  width += 2 * mx + kImageSize + 2 * mx;
  if (item->menuItemType == QStyleOptionMenuItem::SubMenu) width += 17;
  const int height = std::max(fm.height(), kImageSize) + 2 * my;
  return {width, height};
}

// The panel is filled with the items' left colour first, so any gaps between items match the start
// of their gradient.
void TDrawMenuStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                   QPainter* painter, const QWidget* widget) const {
  if (element == PE_PanelMenu) {
    painter->fillRect(option->rect, menu_.itemLeft);
    DrawBand(option->rect, painter);
    return;
  }
  if (element == PE_FrameMenu) {
    painter->save();
    painter->setPen(menu_.frame);
    painter->setBrush(Qt::NoBrush);
    // The rectangle is shrunk by one pixel because drawRect with a 1 px pen covers one pixel
    // beyond width and height.
    painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
    painter->restore();
    return;
  }
  QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void TDrawMenuStyle::drawControl(ControlElement element, const QStyleOption* option,
                                 QPainter* painter, const QWidget* widget) const {
  if (element == CE_MenuEmptyArea) {
    // Painted last, clipped to what no item covers: the band lives there.
    painter->fillRect(option->rect, menu_.itemLeft);
    DrawBand(option->rect, painter);
    painter->save();
    painter->setPen(menu_.frame);
    painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
    painter->restore();
    return;
  }
  if (element == CE_MenuItem) {
    if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option)) {
      DrawItem(*item, painter);
      return;
    }
  }
  QProxyStyle::drawControl(element, option, painter, widget);
}

// Paint order matters: gradient, image column, then the highlight, the image and the text drawn
// over it. Every painter change is undone by the final restore.
void TDrawMenuStyle::DrawItem(const QStyleOptionMenuItem& item, QPainter* p) const {
  const int mx = menu_.marginX;
  const int my = menu_.marginY;
  const QRect r = item.rect;
  p->save();
  p->setRenderHint(QPainter::Antialiasing, false);

  QLinearGradient back(r.topLeft(), r.topRight());
  back.setColorAt(0, menu_.itemLeft);
  back.setColorAt(1, menu_.itemRight);
  p->fillRect(r, back);

  // With marginX 4 the column is 16+8 = 24 px wide; its right edge is the border line that the
  // text and separator positions are measured from.
  const QRect imageColumn(r.left(), r.top(), kImageSize + 2 * mx, r.height());
  p->fillRect(imageColumn, menu_.imageBack);
  p->setPen(menu_.imageBorder);
  p->drawLine(imageColumn.topRight(), imageColumn.bottomRight());

  if (item.menuItemType == QStyleOptionMenuItem::Separator) {
    p->setPen(menu_.separator);
    const int y = r.top() + my;
    p->drawLine(imageColumn.right() + mx, y, r.right(), y);
    p->restore();
    return;
  }

  const bool enabled = (item.state & State_Enabled) != 0;
  // Disabled items never show a highlight, even while the mouse is over them.
  const bool selected = enabled && (item.state & State_Selected) != 0;
  if (selected) {
    p->setRenderHint(QPainter::Antialiasing, true);
    QPainterPath rounded;
    // The half-pixel inset puts the antialiased 1 px outline on pixel centres. Antialiasing is
    // switched off again afterwards so the remaining lines stay sharp.
    rounded.addRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 2.5, 2.5);
    QLinearGradient sel(r.topLeft(), r.bottomLeft());
    sel.setColorAt(0, menu_.select1);
    sel.setColorAt(1, menu_.select2);
    p->fillPath(rounded, sel);
    p->setPen(menu_.frame);
    p->drawPath(rounded);
    p->setRenderHint(QPainter::Antialiasing, false);
  }

  // A 24 px item places the 16 px image 4 px below its top and marginX to the right of the
  // column's left edge.
  const QRect imageRect(imageColumn.left() + mx, r.top() + (r.height() - kImageSize) / 2,
                        kImageSize, kImageSize);
  if (!item.icon.isNull()) {
    // A checked item with an icon shows the check as an orange square one pixel wider than the
    // image on each side, framed in the disabled-text colour.
    if (item.checked) {
      p->fillRect(imageRect.adjusted(-1, -1, 1, 1), menu_.checkedSquare);
      p->setPen(menu_.disabledText);
      p->drawRect(imageRect.adjusted(-2, -2, 1, 1));
    }
    const QPixmap pixmap =
        item.icon.pixmap(kImageSize, kImageSize, enabled ? QIcon::Normal : QIcon::Disabled);
    p->drawPixmap(imageRect, pixmap);
  } else if (item.checkType != QStyleOptionMenuItem::NotCheckable) {
    int index = -1;
    if (item.checkType == QStyleOptionMenuItem::Exclusive) {
      index = item.checked ? menu_.radioCheckedImage : menu_.radioUncheckedImage;
    } else {
      index = item.checked ? menu_.checkedImage : menu_.uncheckedImage;
    }
    if (index >= 0 && index < static_cast<int>(menu_.images.size())) {
      p->drawPixmap(imageRect, menu_.images[static_cast<std::size_t>(index)]);
    }
  }

  const QFont font = CaptionFont(item.font);
  p->setFont(font);
  p->setPen(enabled ? menu_.text : menu_.disabledText);
  const qsizetype tab = item.text.indexOf(QLatin1Char('\t'));
  const QString caption = tab < 0 ? item.text : item.text.left(tab);
  // The text area starts marginX right of the column border and keeps marginX free at the right
  // edge. The shortcut after the tab is right-aligned in the same area, without mnemonic
  // underlining.
  const QRect textRect(imageColumn.right() + 1 + mx, r.top(),
                       r.right() - imageColumn.right() - 2 * mx, r.height());
  p->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextShowMnemonic, caption);
  if (tab >= 0) {
    p->drawText(textRect, Qt::AlignVCenter | Qt::AlignRight, item.text.mid(tab + 1));
  }
  p->restore();
}

// The band sits inside the 1 px frame and runs the full inner height of the menu. The image at its
// foot decides where the vertical caption is centred.
void TDrawMenuStyle::DrawBand(const QRect& menuRect, QPainter* p) const {
  const int frameWidth = 1;
  const QRect band(menuRect.left() + frameWidth, menuRect.top() + frameWidth, menu_.bandWidth,
                   menuRect.height() - 2 * frameWidth);
  p->save();
  QLinearGradient g(band.topLeft(), band.bottomLeft());
  g.setColorAt(0, menu_.bandTop);
  g.setColorAt(1, menu_.bandBottom);
  p->fillRect(band, g);
  p->setPen(menu_.frame);
  p->drawRect(band.adjusted(0, 0, -1, -1));

  int imageTop = band.bottom() + 1;
  if (menu_.bandImage >= 0 && menu_.bandImage < static_cast<int>(menu_.images.size())) {
    const QPixmap& image = menu_.images[static_cast<std::size_t>(menu_.bandImage)];
    // A menu rect 200 px high at y 0 gives a band from 1 to 198. A 16 px image then starts at 199
    // - 2 - 16 = 181, and the caption centre is at y 1 + (181 - 1)/2 = 91. Without an image the
    // caption is centred on the whole band.
    imageTop = band.bottom() + 1 - menu_.bandBottomMargin - image.height();
    p->drawPixmap(band.left() + (band.width() - image.width()) / 2, imageTop, image);
  }

  // The caption reads upwards, centred in the band above the image, with a black shadow
  // one pixel to the right and one pixel higher.
  p->setFont(menu_.bandFont);
  p->setRenderHint(QPainter::TextAntialiasing, true);
  const QFontMetrics fm(menu_.bandFont);
  const int length = fm.horizontalAdvance(menu_.bandCaption);
  const QPointF centre(band.left() + band.width() / 2.0,
                       band.top() + (imageTop - band.top()) / 2.0);
  auto caption = [&](QPointF shift, const QColor& color) {
    p->save();
    p->translate(centre + shift);
    // After the -90 degree turn the x axis points up. Shifting by -length/2 centres the text along
    // the band, and (ascent - descent)/2 centres its height across the band.
    p->rotate(-90);
    p->setPen(color);
    p->drawText(QPointF(-length / 2.0, (fm.ascent() - fm.descent()) / 2.0), menu_.bandCaption);
    p->restore();
  };
  // The shadow is drawn first so the coloured caption covers it except for the one-pixel offset.
  caption(QPointF(1, -1), Qt::black);
  caption(QPointF(0, 0), menu_.bandFontColor);
  p->restore();
}

}  // namespace sdr::control
