#pragma once
// A check box whose text wraps to the width it is given, as a label does: long texts in
// French or Russian stay readable in a narrow window instead of being cut off. The whole
// box, text included, takes clicks.

#include <QCheckBox>

namespace sdr::config {

class WrapCheckBox : public QCheckBox {
 public:
  explicit WrapCheckBox(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  int TextLeft() const;  // the indicator and the gap after it
  QRect TextRect(int width) const;
};

}  // namespace sdr::config
