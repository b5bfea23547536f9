// The last day's offsets the service leaves for the Control-Center: seeded from a real
// time log, one line added per synchronization, the day and the cap kept, the file
// readable by every user; the reader skips what it cannot read.
#include "common/RecentOffsets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/Session.h"
#include "service/RecentOffsetsWriter.h"
#include "store/SvcSdrDB.h"
#include "support/TempRoot.h"

namespace sdr::service {
namespace {

std::vector<OffsetPoint> ReadFile() {
  std::ifstream in(RecentOffsetsFile());
  std::stringstream text;
  text << in.rdbuf();
  return DecodeRecentOffsets(text.str());
}

class RecentOffsets : public ::testing::Test {
 protected:
  void SetUp() override { platform::EnsureRuntimeDir(); }
  sdr::test::TempRoot root_;
};

TEST_F(RecentOffsets, SeededFromTheTimeLogThenOneLinePerSynchronization) {
  const double now = 46000.5;
  {
    store::TSdrDataBase db(store::TableSet::Service);
    db.AddTimeLog("old.example.org", 2, now - 1.2, 0.5, 0.01, "stepped");  // the day before
    db.AddTimeLog("a.example.org", 2, now - 0.5, 0.25, 0.01, "stepped");
    db.AddTimeLog("b.example.org", 2, now - 0.25, -0.003, 0.01, "slewed");
    db.AddTimeLog("c.example.org", 2, now - 0.1, 0.001, 0.01, "");  // from before the column
    RecentOffsetsWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Seed(db, now, error)) << error;
    EXPECT_EQ(ReadFile(), (std::vector<OffsetPoint>{{now - 0.5, 0.25, true},
                                                    {now - 0.25, -0.003, false},
                                                    {now - 0.1, 0.001, false}}));
    struct stat st {};
    ASSERT_EQ(stat(RecentOffsetsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    ASSERT_TRUE(writer.Add({now + 0.6, 0.002, false}, error)) << error;
    ASSERT_TRUE(writer.Add({now + 0.6, 0.002, false}, error)) << "a repeat is not added";
    // A day before the newest: the first goes.
    EXPECT_EQ(ReadFile(), (std::vector<OffsetPoint>{{now - 0.25, -0.003, false},
                                                    {now - 0.1, 0.001, false},
                                                    {now + 0.6, 0.002, false}}));
  }
}

TEST_F(RecentOffsets, TheFileKeepsTheNewestAndTheReaderSkipsJunk) {
  std::vector<OffsetPoint> many;
  for (std::size_t i = 0; i < kMaxRecentOffsets + 10; ++i) {
    many.push_back(
        {46000 + static_cast<double>(i) / 2000, 1e-6 * static_cast<double>(i), i % 7 == 0});
  }
  const std::vector<OffsetPoint> read = DecodeRecentOffsets(EncodeRecentOffsets(many));
  ASSERT_EQ(read.size(), kMaxRecentOffsets);
  EXPECT_EQ(read.front(), many[10]);
  EXPECT_EQ(read.back(), many.back());
  struct Case {
    const char* text;
    std::size_t points;
  };
  for (const Case c :
       {Case{"", 0}, Case{"46000.5 0.001 l\n", 1}, Case{"46000.5 0.001 l", 1},
        Case{"46000.5 nan l\n46000.6 0.1 s\n", 1}, Case{"x 0.1 s\n", 0}, Case{"46000.5 0.1 q\n", 0},
        Case{"46000.5\n", 0}, Case{"46000.5 0.1 s trailing\n", 0}}) {
    EXPECT_EQ(DecodeRecentOffsets(c.text).size(), c.points) << c.text;
  }
}

}  // namespace
}  // namespace sdr::service
