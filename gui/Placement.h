#pragma once
// Where a main window goes on the screen.

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace sdr::gui {

// Top-left corner that centres a window of `size` on `screen`: half the screen minus half
// the window, each half rounded towards zero.
QPoint CentredPosition(const QRect& screen, QSize size);

// A stored position kept on the screen: a left (top) edge at or beyond the screen's right
// (bottom) edge moves so that the window ends at that edge.
QPoint ClampedPosition(const QRect& screen, QPoint stored, QSize size);

// Where a window goes so that it lies wholly in `area` with its frame: its client size
// no larger than the area leaves room for (never below `minimum`), its frame's top-left
// corner moved onto the area. `wanted` is the frame's top-left corner and the client size.
QRect FitToArea(const QRect& area, const QMargins& frame, const QRect& wanted, QSize minimum);

// The frame a window manager is likely to draw around a window not yet shown: the one
// the window has when it has been shown, else an estimate from the style.
QMargins FrameMargins(const QWidget* window);

// The available area of the screen that holds `point`, or of the primary screen.
QRect ScreenAreaAt(QPoint point);

// The available area of the screen the window is on (the primary screen before it is shown).
QRect ScreenArea(const QWidget* window);

// Moves a dialog to the centre of its owner's screen (the primary screen without an owner).
void CentreOnOwnersScreen(QWidget* dialog);

}  // namespace sdr::gui
