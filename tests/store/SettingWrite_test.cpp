// The one write of a setting that the window and the command line share: the key's type
// and range from the table of keys, secrets refused, unchanged values left alone, and the
// key's named event set where the service reads it (a real FIFO with its reader open).
#include <poll.h>
#include <unistd.h>

#include "StoreTestSupport.h"
#include "ipc/Catalogue.h"
#include "ipc/NamedEvent.h"
#include "platform/Session.h"
#include "store/StoreError.h"

namespace sdr::store::test {
namespace {

namespace keys = settings::keys;
using settings::Refusal;

class SettingWriteTest : public StoreTest {
 protected:
  void SetUp() override {
    platform::EnsureRuntimeDir();
    status_ = ipc::NamedEvent::Create(ipc::kStatusChangedEvent);
    server_ = ipc::NamedEvent::Create(ipc::kServerSettingsChangedEvent);
    ASSERT_TRUE(status_ && server_);
  }

  // Bytes the reader finds in the FIFO since the last call: one per set.
  static int Sets(ipc::NamedEvent& event) {
    int count = 0;
    for (;;) {
      pollfd p{event.fd(), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return count;
      char buffer[64];
      const ssize_t n = read(event.fd(), buffer, sizeof buffer);
      if (n <= 0) return count;
      count += static_cast<int>(n);
    }
  }

  std::unique_ptr<ipc::NamedEvent> status_;
  std::unique_ptr<ipc::NamedEvent> server_;
};

struct Case {
  const settings::Key* key;
  const char* given;
  bool autoSync;       // AutoSynchronize before the write
  Refusal refusal;     // None: stored
  const char* stored;  // the stored text afterwards (the value before for a refusal)
  bool changed;
  int statusSets;
  int serverSets;
};

TEST_F(SettingWriteTest, KeysAndValuesThroughTheOneWrite) {
  const std::string tooLong(256, 'x');
  const std::string longest(255, 'x');
  const Case cases[] = {
      // Whole numbers: the range of the key, "+" taken, anything else refused.
      {&keys::OwnNtpServerPort, "5123", true, Refusal::None, "5123", true, 0, 1},
      {&keys::OwnNtpServerPort, "5123", true, Refusal::None, "5123", false, 0, 0},
      {&keys::OwnNtpServerPort, "+65535", true, Refusal::None, "65535", true, 0, 1},
      {&keys::OwnNtpServerPort, "65536", true, Refusal::Range, "65535", false, 0, 0},
      {&keys::OwnNtpServerPort, "0", true, Refusal::Range, "65535", false, 0, 0},
      {&keys::OwnNtpServerPort, "12.5", true, Refusal::Type, "65535", false, 0, 0},
      {&keys::OwnNtpServerPort, "", true, Refusal::Type, "65535", false, 0, 0},
      {&keys::OwnNtpStratum, "16", true, Refusal::Range, "3", false, 0, 0},
      {&keys::ConnectionTimeout, "999", true, Refusal::Range, "5000", false, 0, 0},
      {&keys::ConnectionTimeout, "60000", true, Refusal::None, "60000", true, 0, 0},
      // The interval's event only while automatic synchronization is on.
      {&keys::SynchronizeInterval, "45", true, Refusal::None, "45", true, 1, 0},
      {&keys::SynchronizeInterval, "90", false, Refusal::None, "90", true, 0, 0},
      {&keys::SynchronizeInterval, "4", true, Refusal::Range, "90", false, 0, 0},
      // Booleans in every spelling, stored as -1 and 0.
      {&keys::AutoSynchronize, "off", true, Refusal::None, "0", true, 1, 0},
      {&keys::AutoSynchronize, "1", false, Refusal::None, "-1", true, 1, 0},
      {&keys::AutoSynchronize, "maybe", true, Refusal::Type, "-1", false, 0, 0},
      {&keys::UseNtpServer, "false", true, Refusal::None, "0", true, 0, 1},
      // Numbers with a fraction: the shortest text that reads back, the range of the key.
      {&keys::StepThreshold, "0.500", true, Refusal::None, "0.5", true, 0, 0},
      {&keys::StepThreshold, "86400.001", true, Refusal::Range, "0.5", false, 0, 0},
      {&keys::StepThreshold, "-0.1", true, Refusal::Range, "0.5", false, 0, 0},
      {&keys::StepThreshold, "0,5", true, Refusal::Type, "0.5", false, 0, 0},
      {&keys::StepThreshold, "nan", true, Refusal::Type, "0.5", false, 0, 0},
      {&keys::StepThreshold, "0", true, Refusal::None, "0", true, 0, 0},
      // Texts: at most 255 characters, valid UTF-8.
      {&keys::OwnNtpServerBind, "::1", true, Refusal::None, "::1", true, 0, 1},
      {&keys::SocksServerName, longest.c_str(), true, Refusal::None, longest.c_str(), true, 0, 0},
      {&keys::SocksServerName, tooLong.c_str(), true, Refusal::TooLong, longest.c_str(), false, 0,
       0},
      {&keys::SocksServerName, "\xff", true, Refusal::Type, longest.c_str(), false, 0, 0},
      // Secrets only through their own operations.
      {&keys::ManualPassword, "secret", true, Refusal::Secret, "", false, 0, 0},
      {&keys::SocksPassword, "secret", true, Refusal::Secret, "", false, 0, 0},
  };
  TSdrDataBase db;
  for (const Case& c : cases) {
    const std::string what = std::string(c.key->name) + " = " + c.given;
    db.WriteBool(keys::AutoSynchronize.name, c.autoSync);
    Sets(*status_);
    int calls = 0;
    const SettingWrite written =
        db.WriteSetting(*c.key, c.given, [&calls](settings::Signal signal) {
          ++calls;
          ipc::SetSettingEvent(signal);
        });
    EXPECT_EQ(written.refusal, c.refusal) << what;
    EXPECT_EQ(written.Refused(), !written.error.empty()) << what;
    if (written.Refused()) {
      EXPECT_NE(written.error.find(c.key->name), std::string::npos)
          << what << ": " << written.error;
    }
    if (c.key->type != settings::Type::Secret) {
      EXPECT_EQ(db.ReadString(*c.key), c.stored) << what;
    } else {
      EXPECT_FALSE(db.HasManualPassword()) << what;
      EXPECT_EQ(db.ReadSocksPassword(), "") << what;
    }
    EXPECT_EQ(written.changed, c.changed) << what;
    EXPECT_EQ(calls, c.statusSets + c.serverSets) << what;
    EXPECT_EQ(Sets(*status_), c.statusSets) << what;
    EXPECT_EQ(Sets(*server_), c.serverSets) << what;
  }
}

// A range refusal names what the key takes, as the command line prints it.
TEST_F(SettingWriteTest, RefusalNamesTheRange) {
  TSdrDataBase db;
  const SettingWrite written = db.WriteSetting(keys::OwnNtpServerPort, "70000", {});
  EXPECT_EQ(written.error, "OwnNtpServerPort takes a whole number from 1 to 65535, not 70000");
  EXPECT_EQ(db.WriteSetting(keys::StepThreshold, "1e6", {}).error,
            "StepThreshold takes a number from 0 to 86400, not 1e6");
}

// Without a reader (no service running) the write stands and the caller learns why the
// event could not be set.
TEST_F(SettingWriteTest, WriteStandsWithoutAService) {
  server_.reset();
  TSdrDataBase db;
  bool told = true;
  const SettingWrite written = db.WriteSetting(
      keys::OwnNtpStratum, "9", [&told](settings::Signal s) { told = ipc::SetSettingEvent(s); });
  EXPECT_TRUE(written.changed);
  EXPECT_EQ(written.signalled, settings::Signal::ServerSettingsChanged);
  EXPECT_FALSE(told);
  EXPECT_EQ(db.ReadInteger(keys::OwnNtpStratum), 9);
}

// Readers take a number only as the one write would take it: a value stored around it
// (the sqlite3 tool, an older program) that the key's entry refuses reads as the default,
// with WriteSetting's own refusal, so the service and the window never act on it.
TEST_F(SettingWriteTest, ReadersTakeWhatTheWriteWouldTake) {
  TSdrDataBase db;
  struct Case {
    const settings::Key& key;
    const char* stored;  // written around the one write
    double read;
  };
  const Case cases[] = {
      {keys::SynchronizeInterval, "0", 60},   {keys::SynchronizeInterval, "45", 45},
      {keys::OwnNtpStratum, "99", 3},         {keys::OwnNtpStratum, "15", 15},
      {keys::OwnNtpServerPort, "70000", 123}, {keys::OwnNtpServerPort, "12x", 123},
      {keys::ConnectionTimeout, "10", 5000},  {keys::SocksServerPort, "0", 1080},
      {keys::StepThreshold, "-1", 0.128},     {keys::StepThreshold, "0.5", 0.5},
      {keys::LastResult, "-1", -1},  // no range: any whole number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key.name) + "=" + c.stored);
    db.WriteString(c.key.name, c.stored);
    std::string refusal = "stale";
    const double read = c.key.type == settings::Type::Float ? db.ReadFloat(c.key, &refusal)
                                                            : db.ReadInteger(c.key, &refusal);
    EXPECT_EQ(read, c.read);
    const SettingWrite written = db.WriteSetting(c.key, c.stored, {});
    EXPECT_EQ(refusal, written.error) << "the reader refuses what the writer refuses, alike";
  }
}

// The service's own status values go through the same check, without an event.
TEST_F(SettingWriteTest, StatusValuesAreCheckedAndSetNoEvent) {
  TSdrDataBase db;
  db.WriteStatus(keys::LastStratum, "2");
  db.WriteStatus(keys::LastServer, "ntp.example");
  EXPECT_EQ(db.ReadInteger(keys::LastStratum), 2);
  EXPECT_EQ(db.ReadString(keys::LastServer), "ntp.example");
  EXPECT_THROW(db.WriteStatus(keys::LastStratum, "two"), StoreError);
  EXPECT_THROW(db.WriteStatus(keys::LastError, std::string(256, 'e')), StoreError);
  EXPECT_EQ(db.ReadInteger(keys::LastStratum), 2);
  EXPECT_EQ(Sets(*status_), 0);
  EXPECT_EQ(Sets(*server_), 0);
}

}  // namespace
}  // namespace sdr::store::test
