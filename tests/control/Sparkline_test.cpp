// The sparkline beside the status: the last day's offsets from the file the service keeps
// in the runtime folder, read again with each new synchronization; the tip in the nine
// languages; pictures of the window with it.
#include "control/Sparkline.h"

#include <QToolTip>
#include <fstream>

#include "ControlFixture.h"
#include "common/RecentOffsets.h"
#include "lang/LangWindowText.h"
#include "platform/Session.h"
#include "platform/SystemClock.h"

namespace sdr::control::test {
namespace {

class Sparkline : public ControlFixture {
 protected:
  // A day of hourly runs, one stepped, and one from the day before (left out).
  static std::vector<OffsetPoint> Day(double now) {
    std::vector<OffsetPoint> points = {{now - 1.5, 0.9, true}};
    for (int h = 23; h >= 0; --h) {
      points.push_back({now - h / 24.0 - 0.001, 0.003 * std::sin(h / 3.0), false});
    }
    points[10].stepped = true;
    points[10].offset = 0.145;
    return points;
  }
  static void WriteFile(const std::vector<OffsetPoint>& points) {
    platform::EnsureRuntimeDir();
    std::ofstream(RecentOffsetsFile()) << EncodeRecentOffsets(points);
  }
};

TEST_F(Sparkline, ShowsTheLastDayFromTheServiceFile) {
  const double now = platform::Clock().NowUtc();
  WriteFile(Day(now));
  TControlForm& form = Form();
  form.show();
  ASSERT_TRUE(ipc::WriteDataEx(Block("ntp.example.org", 0.001, 0.02, now - 0.001, 0)));
  form.RefreshStatus();
  auto* spark = Child<TSparkline>("OffsetSparkline");
  ASSERT_NE(spark, nullptr);
  EXPECT_TRUE(spark->isVisible());
  EXPECT_EQ(spark->Points().size(), 24u) << "the day before is left out";
  EXPECT_TRUE(spark->toolTip().contains(QStringLiteral("0.145000"))) << "the largest offset";
  Screenshot(form, "sparkline-english");

  // A new synchronization: the file is read again.
  std::vector<OffsetPoint> more = Day(now);
  more.push_back({now - 0.0001, -0.002, false});
  WriteFile(more);
  form.RefreshStatus();
  EXPECT_EQ(spark->Points().size(), 24u) << "read only with a new synchronization";
  ASSERT_TRUE(ipc::WriteDataEx(Block("ntp.example.org", -0.002, 0.02, now - 0.0001, 0)));
  form.RefreshStatus();
  EXPECT_EQ(spark->Points().size(), 25u);

  // No file, or one that cannot be read: nothing drawn, the tip says so.
  WriteFile({});
  std::ofstream(RecentOffsetsFile()) << "junk\n1 2 x\n";
  ASSERT_TRUE(ipc::WriteDataEx(Block("ntp.example.org", -0.002, 0.02, now, 0)));
  form.RefreshStatus();
  EXPECT_TRUE(spark->Points().empty());
  EXPECT_EQ(spark->toolTip().toStdString(),
            std::string(lang::LangWindowText(lang::WindowText::SparklineEmpty)));
}

TEST_F(Sparkline, NineLanguages) {
  const double now = platform::Clock().NowUtc();
  WriteFile(Day(now));
  TControlForm& form = Form();
  form.show();
  ASSERT_TRUE(ipc::WriteDataEx(Block("ntp.example.org", 0.001, 0.02, now - 0.001, 0)));
  form.RefreshStatus();
  auto* spark = Child<TSparkline>("OffsetSparkline");
  ASSERT_NE(spark, nullptr);
  const char* codes[] = {"en", "de", "es", "fr", "it", "ru", "ja", "zh", "ko"};
  for (int number = 1; number <= lang::kLanguageCount; ++number) {
    SCOPED_TRACE(codes[number - 1]);
    form.ChangeLanguage(number);
    QCoreApplication::processEvents();
    EXPECT_TRUE(spark->toolTip().startsWith(
        QString::fromUtf8(lang::WindowTextOf(number, lang::WindowText::SparklineTip))));
    EXPECT_GE(spark->width(), spark->sizeHint().width()) << "not squeezed";
    Screenshot(form, (std::string("sparkline-") + codes[number - 1]).c_str());
  }
}

}  // namespace
}  // namespace sdr::control::test
