#pragma once
// The image list of the grid buttons and grid cells of the server-list and log pages,
// drawn at run time, 16 x 16: 0 export, 1 delete all, 2 delete, 3 move down, 4 move up,
// 5 import.

#include <QPixmap>

class QToolButton;
class QWidget;

namespace sdr::config {

inline constexpr int kImageExport = 0;
inline constexpr int kImageDeleteAll = 1;
inline constexpr int kImageDelete = 2;
inline constexpr int kImageMoveDown = 3;
inline constexpr int kImageMoveUp = 4;
inline constexpr int kImageImport = 5;
inline constexpr int kListImageCount = 6;
inline constexpr int kListImageSize = 16;

QPixmap ListImage(int index);
// A flat tool button showing one of the images, with a hand pointer.
QToolButton* ListIconButton(QWidget* parent, int image, const char* name);

}  // namespace sdr::config
