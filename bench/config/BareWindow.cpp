// The peer: a bare Qt Widgets window of the configuration window's size that reports its
// first paint on standard output; nothing else.
#include <QApplication>
#include <QLabel>
#include <cstdio>

namespace {

class Window : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QLabel::paintEvent(event);
    if (!painted_) {
      painted_ = true;
      std::puts("painted");
      std::fflush(stdout);
    }
  }

 private:
  bool painted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Window window(QStringLiteral("Sundrel"));
  window.resize(728, 551);
  window.show();
  return QApplication::exec();
}
