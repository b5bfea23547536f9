#pragma once
// The owner-drawn menu look of the Control-Center: a side band with the rotated program
// name, item gradients, bold captions and a rounded selection. TDrawMenu holds the
// values; TDrawMenuStyle draws every QMenu it is set on with them, wherever Qt itself
// renders the menu.

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QProxyStyle>
#include <QString>
#include <QStyleOptionMenuItem>
#include <vector>

namespace sdr::control {

struct TDrawMenu {
  int marginX = 4;              // horizontal margin
  int marginY = 4;              // vertical margin
  std::vector<QPixmap> images;  // side-band images
  int bandImage = 0;            // image at the bottom of the band, negative: none
  int bandWidth = 18;           // width of the side band
  QString bandCaption;          // caption along the band
  int bandBottomMargin = 2;     // space below the band image
  QColor separator{192, 192, 192};
  QColor imageBack{Qt::white};
  QColor imageBorder{Qt::white};
  QColor itemLeft{Qt::white};
  QColor itemRight{192, 192, 192};
  QColor text{Qt::black};
  QColor disabledText{128, 128, 128};
  QColor select1{228, 232, 239};
  QColor select2{184, 197, 222};
  QColor select3{228, 232, 239};
  QColor frame{192, 192, 192};
  int checkedImage = 0;
  int uncheckedImage = 1;
  int radioCheckedImage = 2;
  int radioUncheckedImage = 3;
  bool boldCaptions = true;
  int hintWrap = 50;
  bool separatorTitles = true;
  QFont bandFont;
  QColor bandFontColor{Qt::white};
  QColor bandTop{189, 197, 234};
  QColor bandBottom{43, 65, 172};
  QColor checkedSquare{255, 128, 0};
};

// The values the Control-Center uses, with the window font as the base of the band font.
TDrawMenu ControlDrawMenu(const QFont& windowFont, std::vector<QPixmap> images);

class TDrawMenuStyle : public QProxyStyle {
  Q_OBJECT

 public:
  explicit TDrawMenuStyle(TDrawMenu menu);

  const TDrawMenu& Values() const { return menu_; }

  void polish(QWidget* widget) override;
  using QProxyStyle::polish;
  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;

 private:
  void DrawItem(const QStyleOptionMenuItem& item, QPainter* p) const;
  void DrawBand(const QRect& menuRect, QPainter* p) const;
  QFont CaptionFont(const QFont& base) const;

  TDrawMenu menu_;
};

}  // namespace sdr::control
