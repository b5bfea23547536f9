#pragma once
// Where a main window goes on the screen.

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

// The available area of the screen the window is on (the primary screen before it is shown).
QRect ScreenArea(const QWidget* window);

// Moves a dialog to the centre of its owner's screen (the primary screen without an owner).
void CentreOnOwnersScreen(QWidget* dialog);

}  // namespace sdr::gui
