// The configuration program. Its pages come with their own work; for now it opens an
// empty window so the build and packaging are in place.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Sundrel Configuration"));
  window.show();
  return QApplication::exec();
}
