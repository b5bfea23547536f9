#pragma once
// What the in-process window tests share: one QApplication on the offscreen platform, a
// wait that keeps its event loop running, the boxes on the screen, pictures of windows,
// and where a person's mouse finds a spin box's arrows and wheel.

#include <QAbstractSpinBox>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QString>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QWheelEvent>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace sdr::test {

// Starts the process's application unless there is one already; true when this call
// started it, for the settings that go with the start.
inline bool StartHeadlessApp(const char* program) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (QApplication::instance() != nullptr) return false;
  // QApplication keeps argc and argv for its whole life.
  static std::string name = program;
  static int argc = 1;
  static char* argv[] = {name.data(), nullptr};
  new QApplication(argc, argv);
  return true;
}

// Runs the event loop until the condition holds; false when it still does not after
// `seconds`.
inline bool Until(const std::function<bool()>& condition, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The visible message box of that object name, or null.
inline QMessageBox* VisibleBox(const QString& name) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box != nullptr && box->objectName() == name && box->isVisible()) return box;
  }
  return nullptr;
}

// Saves a picture of the widget as <dir>/<name>.png.
inline void SaveScreenshot(QWidget& widget, const QString& dir, const QString& name) {
  QDir().mkpath(dir);
  widget.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// The centre of a spin box's up or down arrow (QStyle::SC_SpinBoxUp/Down), where a click
// of a person lands, as the box's style lays it out.
inline QPoint ArrowCentre(QAbstractSpinBox* spin, QStyle::SubControl arrow) {
  QStyleOptionSpinBox option;
  option.initFrom(spin);
  option.rect = spin->rect();
  option.frame = spin->hasFrame();
  option.buttonSymbols = spin->buttonSymbols();
  option.subControls = QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxEditField |
                       QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
  option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
  return spin->style()->subControlRect(QStyle::CC_SpinBox, &option, arrow, spin).center();
}

// Turns the mouse wheel over the spin box's centre by `notches` (positive: up).
inline void Wheel(QAbstractSpinBox* spin, int notches) {
  const QPointF at = QRectF(spin->rect()).center();
  QWheelEvent event(at, spin->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(spin, &event);
}

}  // namespace sdr::test
