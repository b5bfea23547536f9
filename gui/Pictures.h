#pragma once
// Pictures of the two GUI programs, drawn at run time: the menu images, the progress frames
// of the synchronize button, the program icon and the clock-face banner.

#include <QIcon>
#include <QPixmap>
#include <QSize>

namespace sdr::gui {

inline constexpr int kMenuImageCount = 6;
// 0 networked computers, 1 window, 2 red power button, 3 blue circular arrows, 4 tools,
// 5 gears; 16 x 16.
QPixmap MenuImage(int index);

inline constexpr int kProgressFrameCount = 8;
// A ring of eight light segments with one dark segment at position `frame`; 24 x 24.
QPixmap ProgressFrame(int frame);

// The program and tray icon: a clock face.
QIcon AppIcon();

// The decorative clock-face picture at the right edge of the window.
QPixmap ClockBanner(QSize size);

}  // namespace sdr::gui
