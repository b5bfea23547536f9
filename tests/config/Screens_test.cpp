// The window on real screen sizes: it fits the free area of its screen (also at 200 %
// scaling), a stored position comes back onto the screen, and every page is readable at
// the smallest size the window allows, in English, French, Russian and Japanese.
#include <QAbstractButton>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <fstream>
#include <sstream>

#include "ConfigFixture.h"
#include "config/WrapCheckBox.h"
#include "gui/ChildApp.h"
#include "gui/Placement.h"

namespace sdr::config::test {
namespace {

using Screens = ConfigFixture;

TEST(FitToArea, KeepsTheWholeWindowOnTheArea) {
  const QRect area(0, 0, 960, 540);  // 1920 x 1080 at 200 %
  const QMargins frame(4, 28, 4, 4);
  const QSize minimum(505, 350);
  struct Case {
    const char* what;
    QRect wanted;  // frame top-left, client size
    QRect fitted;
  };
  const Case cases[] = {
      {"fits as it is", {100, 40, 728, 460}, {100, 40, 728, 460}},
      {"too tall for the screen", {0, 0, 728, 551}, {0, 0, 728, 508}},
      {"stored far right and below", {3000, 2000, 728, 400}, {224, 108, 728, 400}},
      {"stored above and left", {-500, -300, 600, 400}, {0, 0, 600, 400}},
      {"stored larger than the screen", {10, 10, 1456, 1102}, {0, 0, 952, 508}},
      {"never below the minimum", {0, 0, 300, 200}, {0, 0, 505, 350}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gui::FitToArea(area, frame, c.wanted, minimum), c.fitted) << c.what;
  }
  // A second screen to the right: the area's own coordinates count.
  EXPECT_EQ(gui::FitToArea(QRect(1920, 0, 1280, 1024), frame, {5000, 10, 728, 460}, minimum),
            QRect(1920 + 1280 - 736, 10, 728, 460));
}

// The real program on a 1920 x 1080 screen at 200 %: 960 x 540 logical pixels, title bar
// and frame included.
TEST_F(Screens, RealProgramFitsAScaledScreen) {
  const std::filesystem::path config = root_.path() / "screen.json";
  std::ofstream(config) << R"({"windowFrameMargins": true, "screens": [{"name": "big", "x": 0,
      "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96}]})";
  auto run = [&]() -> std::string {
    sdr::test::ChildApp program(SDR_CONFIG_PROGRAM, {},
                                {{"QT_QPA_PLATFORM", "offscreen:configfile=" + config.string()},
                                 {"QT_SCALE_FACTOR", "2"},
                                 {"SUNDREL_REPORT_PAINT", "1"},
                                 {"LSAN_OPTIONS", "suppressions=" SDR_LSAN_SUPPRESSIONS}});
    for (int i = 0; i < 50; ++i) {
      const std::string line = program.ReadLine(60000);
      if (line.starts_with("placed ") || line.empty()) return line;
    }
    return {};
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"first start", [] {}},
      {"stored beyond the screen",
       [this] {
         db_->WriteInteger("MainFormLeft", 3000);
         db_->WriteInteger("MainFormTop", 2000);
         db_->WriteInteger("MainFormWidth", 1456);
         db_->WriteInteger("MainFormHeight", 1102);
         db_->WriteInteger("MainFormWindowState", 0);
       }},
  };
  for (const Case& c : cases) {
    c.arrange();
    const std::string line = run();
    std::istringstream in(line);
    std::string word, inWord;
    int fx = 0, fy = 0, fw = 0, fh = 0, ax = 0, ay = 0, aw = 0, ah = 0;
    in >> word >> fx >> fy >> fw >> fh >> inWord >> ax >> ay >> aw >> ah;
    ASSERT_EQ(word, "placed") << c.what << ": " << line;
    EXPECT_EQ(QRect(ax, ay, aw, ah), QRect(0, 0, 960, 540)) << c.what;
    EXPECT_TRUE(QRect(ax, ay, aw, ah).contains(QRect(fx, fy, fw, fh))) << c.what << ": " << line;
  }
}

// Each page at the window's minimum size, in four languages: nothing overlaps or is cut
// off (the page scrolls instead), check-box texts wrap. The pictures are for looking at.
TEST_F(Screens, EveryPageAtTheMinimumSize) {
  TConfigForm& form = Form();
  form.show();
  form.resize(form.minimumSize());
  QCoreApplication::processEvents();
  ASSERT_EQ(form.size(), form.minimumSize());
  const std::pair<int, const char*> languages[] = {{lang::kLangEnglish, "en"},
                                                   {lang::kLangFrench, "fr"},
                                                   {lang::kLangRussian, "ru"},
                                                   {lang::kLangJapanese, "ja"}};
  for (const auto& [language, code] : languages) {
    form.SelectNode(kNodeLanguage);
    Child<QRadioButton>(QString("Language%1").arg(language))->click();
    for (int node = 0; node < kNodeCount; ++node) {
      form.SelectNode(node);
      if (node == kNodeService) {
        ASSERT_TRUE(Until([&] { return !form.ServiceBusy(); }, 60));
      }
      QCoreApplication::processEvents();
      const QString where = QString("%1 node %2").arg(code).arg(node);
      QWidget* page = form.findChild<QWidget*>(QString("Page%1").arg(form.CurrentPage()));
      ASSERT_NE(page, nullptr);
      // Every check box is tall enough for its wrapped text.
      for (QCheckBox* check : page->findChildren<QCheckBox*>()) {
        auto* box = dynamic_cast<WrapCheckBox*>(check);
        if (box == nullptr || !box->isVisibleTo(page)) continue;
        EXPECT_GE(box->height(), box->heightForWidth(box->width()))
            << where.toStdString() << " " << box->objectName().toStdString();
        EXPECT_LE(box->geometry().right(), page->width()) << where.toStdString();
      }
      // No button squeezed below its own height.
      for (QPushButton* button : page->findChildren<QPushButton*>()) {
        if (!button->isVisibleTo(page)) continue;
        EXPECT_GE(button->height(), button->minimumSizeHint().height())
            << where.toStdString() << " " << button->objectName().toStdString();
      }
      Screenshot(form, QString("minimum-%1-node%2-page%3")
                           .arg(code)
                           .arg(node, 2, 10, QChar('0'))
                           .arg(form.CurrentPage()));
    }
  }
  // About: its lines one below the other, none over the next.
  form.SelectNode(kNodeAbout);
  QCoreApplication::processEvents();
  QWidget* about = form.findChild<QWidget*>("Page0");
  std::vector<QRect> lines;
  for (QWidget* w : about->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (w->isVisibleTo(about)) lines.push_back(w->geometry());
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      EXPECT_FALSE(lines[i].intersects(lines[j])) << i << " " << j;
    }
  }
}

}  // namespace
}  // namespace sdr::config::test
