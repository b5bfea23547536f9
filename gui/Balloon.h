#pragma once
// The balloon tip both GUI programs show at a button or link: a rounded box with a tail
// pointing up at a screen point, an optional icon, a bold title, a close button and the
// text wrapped at 300 pixels. It never takes the focus.

#include <QFrame>
#include <QIcon>
#include <QPoint>
#include <QString>

namespace sdr::gui {

// Icon numbers: 0 none, 1 information, 2 warning, 3 error.
QIcon BalloonIcon(int icon);

// Shows a balloon owned by `owner` whose tail points at `tip` (screen coordinates). The
// frame is named "ButtonBalloon", its labels "BalloonTitle" and "BalloonText"; the close
// button hides and deletes it.
QFrame* ShowBalloon(QWidget* owner, QPoint tip, const QString& title, const QString& text,
                    int icon);

// The middle of the widget's bottom edge in screen coordinates.
QPoint BelowMiddle(const QWidget* widget);

}  // namespace sdr::gui
