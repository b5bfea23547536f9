// A day offline: each different line of the failing runs once per outage, and one line
// when the servers answer again.

#include "service/OutageLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sdr::service {
namespace {

constexpr TDateTime kNoon = 46000.5;

std::vector<std::string> Written(OutageLines& outage, const std::vector<std::string>& run) {
  std::vector<std::string> written;
  for (const std::string& line : run) {
    if (outage.Admit(line)) written.push_back(line);
  }
  return written;
}

TEST(OutageLines, AnOutageTellsEachLineOnceAndItsEnd) {
  OutageLines outage;
  const std::vector<std::string> failing = {"Sync start", "Sync begin: a.example",
                                            "Sync RecvBufferEx: Connection timed out",
                                            "Sync not possible"};
  EXPECT_EQ(failing, Written(outage, failing)) << "the first failure is told in full";
  EXPECT_FALSE(outage.RunEnded(false, kNoon));
  EXPECT_TRUE(outage.InOutage());
  for (int attempt = 0; attempt < 100; ++attempt) {
    EXPECT_TRUE(Written(outage, failing).empty());
    EXPECT_FALSE(outage.RunEnded(false, kNoon + attempt));
  }
  // A new kind of failure within the outage is told once.
  const std::vector<std::string> refused = {"Sync start", "Sync begin: a.example",
                                            "Sync RecvBufferEx: Connection refused",
                                            "Sync not possible"};
  EXPECT_EQ(std::vector<std::string>{"Sync RecvBufferEx: Connection refused"},
            Written(outage, refused));
  outage.RunEnded(false, kNoon + 200);
  EXPECT_TRUE(Written(outage, refused).empty());

  // The success that ends it is told in full, with the outage's summary.
  const std::vector<std::string> success = {"Sync start", "Sync begin: a.example"};
  EXPECT_TRUE(Written(outage, success).empty()) << "lines the outage told already";
  const std::optional<std::string> closing = outage.RunEnded(true, kNoon + 201);
  ASSERT_TRUE(closing);
  EXPECT_EQ("Sync servers reachable again: no server reachable since " + LocalTimeText(kNoon) +
                ", 102 attempts",
            *closing);
  EXPECT_FALSE(outage.InOutage());
  EXPECT_EQ(failing, Written(outage, failing)) << "after the outage, lines are told again";
  EXPECT_FALSE(outage.RunEnded(true, kNoon + 202)) << "no outage, nothing to close";
}

}  // namespace
}  // namespace sdr::service
