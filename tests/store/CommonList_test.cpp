/*
 * Checks the common server list. ParseCommonList turns an XML document into a status, a time text,
 * the servers it keeps and the ones it refuses, and the table-driven cases and the refusal case
 * compare these field by field. LoadBundledCommonList and StoreCommonList put a parsed list into
 * the CommonServer table and the CommonServerTime setting. SeedNtpServerList then picks from that
 * table by the system country. BundledCommonListFile chooses the file from the environment, or
 * else from the source path the build names.
 */
#include "store/CommonList.h"

#include <cstdlib>
#include <fstream>

#include "StoreTestSupport.h"
#include "store/LanguageUtils.h"

namespace sdr::store {
// Lets GoogleTest print an entry in a failure message as name:port/stratum@country. It sits in the
// entry's own namespace so that argument-dependent lookup finds it.
void PrintTo(const CommonListEntry& e, std::ostream* os) {
  *os << e.name << ":" << e.port << "/" << e.stratum << "@" << e.country;
}
}  // namespace sdr::store

namespace sdr::store::test {
namespace {

// One parse case: the label becomes the test name, the document is the input, and status, time and
// servers are what the parse must give. Time and servers are compared only when the status is Ok.
struct ParseCase {
  const char* label;
  const char* document;
  CommonListStatus status;
  const char* time;
  std::vector<CommonListEntry> servers;
};

// The cases pin these defaults: a Port that is not a number gives 123, a missing Stratum gives 1
// and a missing Country gives empty text. Unknown elements and text are skipped, a later Name
// replaces an earlier one, an empty Server adds no entry, and the time is kept as text without any
// check. A missing time or another root name gives NoList; broken XML, a DOCTYPE, an unknown
// entity or a zero character reference gives Malformed.
const ParseCase kParseCases[] = {
    {"full",
     R"(<?xml version="1.0"?><Servers time="1700000000"><Server><Name>a.example</Name><Port>1123</Port><Stratum>2</Stratum><Country>Germany</Country></Server></Servers>)",
     CommonListStatus::Ok,
     "1700000000",
     {{"a.example", 1123, 2, "Germany"}}},
    {"port not a number, no stratum",
     R"(<Servers time="5"><Server><Port>abc</Port><Name>b</Name></Server></Servers>)",
     CommonListStatus::Ok,
     "5",
     {{"b", 123, 1, ""}}},
    {"any order, unknown children, later name counts",
     R"(<Servers time='7'><Other/><Server><Country>Japan</Country><X>1</X><Name>x</Name><Name>y</Name><Stratum> 3 </Stratum></Server>text<Server/></Servers>)",
     CommonListStatus::Ok,
     "7",
     {{"y", 123, 3, "Japan"}}},
    {"entities and CDATA",
     R"(<Servers time="1"><!-- c --><Server><Name>a&amp;b&#x41;&#66;</Name><Country><![CDATA[<U.A.E.>]]></Country></Server></Servers>)",
     CommonListStatus::Ok,
     "1",
     {{"a&bAB", 123, 1, "<U.A.E.>"}}},
    {"time kept as text", R"(<Servers time="-12x"/>)", CommonListStatus::Ok, "-12x", {}},
    {"no time",
     R"(<Servers><Server><Name>a</Name></Server></Servers>)",
     CommonListStatus::NoList,
     "",
     {}},
    {"other top-level element", R"(<servers time="1"/>)", CommonListStatus::NoList, "", {}},
    {"not XML", "this is not xml", CommonListStatus::Malformed, "", {}},
    {"empty", "", CommonListStatus::Malformed, "", {}},
    {"mismatched end",
     R"(<Servers time="1"><Server></Servers>)",
     CommonListStatus::Malformed,
     "",
     {}},
    {"unterminated", R"(<Servers time="1"><Server>)", CommonListStatus::Malformed, "", {}},
    {"unknown entity",
     R"(<Servers time="1">&nbsp;</Servers>)",
     CommonListStatus::Malformed,
     "",
     {}},
    {"doctype refused",
     R"(<!DOCTYPE x [<!ENTITY a "b">]><Servers time="1"/>)",
     CommonListStatus::Malformed,
     "",
     {}},
    {"two roots", R"(<Servers time="1"/><Servers time="2"/>)", CommonListStatus::Malformed, "", {}},
    {"repeated attribute", R"(<Servers time="1" time="2"/>)", CommonListStatus::Malformed, "", {}},
    {"bad character reference", R"(<Servers time="&#0;"/>)", CommonListStatus::Malformed, "", {}},
};

// Tries every nonzero 16-bit identifier. The counter is 32-bit because a 16-bit one could never
// pass 0xFFFF, so the loop would not end. Unlisted identifiers give empty text, so an empty
// country also counts as known.
bool KnownCountry(const std::string& country) {
  for (std::uint32_t id = 1; id <= 0xFFFF; ++id) {
    if (CountryOfLanguageId(static_cast<std::uint16_t>(id)) == country) return true;
  }
  return false;
}

class CommonListParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CommonListParse, ReadsTheDocument) {
  const ParseCase& c = GetParam();
  const CommonListResult result = ParseCommonList(c.document);
  EXPECT_EQ(result.status, c.status) << result.error;
  if (c.status != CommonListStatus::Ok) return;
  EXPECT_EQ(result.list.time, c.time);
  EXPECT_EQ(result.list.servers, c.servers);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommonListParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& param) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so every
                           // other character becomes '_': "port not a number, no stratum" gives
                           // port_not_a_number__no_stratum. The cast keeps negative char values
                           // away from std::isalnum.
                           for (const char ch : std::string(param.param.label))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// Every Server passes the check of every way into a list; the refused ones are named
// with their place and reason, and the others are kept.
TEST(CommonListParse, ServersTheListsCannotHoldAreRefusedByNameAndReason) {
  const std::string longName(300, 'n');
  const std::string document =
      "<Servers time=\"9\">"
      "<Server><Name>ok.example</Name><Port>1123</Port><Stratum>2</Stratum></Server>"
      "<Server><Name>port.example</Name><Port>99999</Port></Server>"
      "<Server><Name>stratum.example</Name><Stratum>0</Stratum></Server>"
      "<Server><Name>" +
      longName +
      "</Name></Server>"
      "<Server><Name> </Name><Country>Nowhere</Country></Server>"
      "<Server><Name>huge.example</Name><Port>123456789012345678901234567890</Port></Server>"
      "<Server><Name>abc.example</Name><Port>abc</Port><Stratum>-</Stratum></Server>"
      "</Servers>";
  // Refusal positions count the Server elements from 1, so ok.example is 1 and huge.example is 6.
  // An unparseable Port or Stratum falls back to 123 and 1, so abc.example is kept. A port too
  // large for any integer is refused as out of range rather than falling back.
  const CommonListResult result = ParseCommonList(document);
  ASSERT_EQ(result.status, CommonListStatus::Ok) << result.error;
  EXPECT_EQ(result.list.servers, (std::vector<CommonListEntry>{{"ok.example", 1123, 2, ""},
                                                               {"abc.example", 123, 1, ""}}));
  EXPECT_EQ(result.refused, (std::vector<CommonListRefusal>{
                                {2, "port.example", ServerRefusal::PortOutOfRange},
                                {3, "stratum.example", ServerRefusal::StratumOutOfRange},
                                {4, longName, ServerRefusal::ServerTooLong},
                                {5, " ", ServerRefusal::EmptyServer},
                                {6, "huge.example", ServerRefusal::PortOutOfRange}}));
}

TEST(CommonListParse, DeepNestingIsRefusedNotOverflowed) {
  std::string doc = "<Servers time=\"1\">";
  for (int i = 0; i < 100000; ++i) doc += "<a>";
  // A hundred thousand nested open elements must come back as Malformed, a returned status, and
  // not end the run in some other way.
  EXPECT_EQ(ParseCommonList(doc).status, CommonListStatus::Malformed);
}

TEST(CommonListParse, TheBundledListNamesOnlyCountriesOfTheSystemTable) {
  // The macro names the bundled list's path. std::stoll below throws if the time is not a number,
  // and that fails the test.
  std::ifstream in(SDR_BUNDLED_COMMON_LIST_SOURCE, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const CommonListResult result = ParseCommonList(text);
  ASSERT_EQ(result.status, CommonListStatus::Ok) << result.error;
  EXPECT_GT(std::stoll(result.list.time), 1700000000);
  bool germany = false;
  for (const CommonListEntry& entry : result.list.servers) {
    EXPECT_TRUE(KnownCountry(entry.country)) << entry.country;
    EXPECT_EQ(entry.port, 123);
    germany = germany || (entry.country == "Germany" && entry.name == "de.pool.ntp.org");
  }
  EXPECT_TRUE(germany);
}

class CommonListLoad : public StoreTest {
 protected:
  std::filesystem::path WriteList(const std::string& body) {
    const auto file = root_.path() / "list.xml";
    std::ofstream(file, std::ios::binary) << body;
    return file;
  }
};

TEST_F(CommonListLoad, FillsAMissingOrEmptyTableOnceThenSeeds) {
  // The system locale points to Germany, so seeding must choose de.example from the two rows, with
  // its own port 1123.
  SetSystemLocale("de_DE.UTF-8");
  const auto file = WriteList(
      R"(<Servers time="42"><Server><Name>ch.example</Name><Country>Switzerland</Country></Server>)"
      R"(<Server><Name>de.example</Name><Port>1123</Port><Stratum>2</Stratum><Country>Germany</Country></Server></Servers>)");
  TSdrDataBase db;  // the service's set: no CommonServer yet
  EXPECT_TRUE(LoadBundledCommonList(db, file));
  // The second load returns false because the table is no longer empty.
  EXPECT_FALSE(LoadBundledCommonList(db, file));
  EXPECT_EQ(CountRows(db, "CommonServer"), 2);
  EXPECT_EQ(db.ReadString("CommonServerTime", "0"), "42");
  db.SeedNtpServerList(46000.5);
  const auto servers = db.NtpServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].server, "de.example");
  EXPECT_EQ(servers[0].port, 1123);
}

TEST_F(CommonListLoad, UnusableFilesLoadNothing) {
  TSdrDataBase db(TableSet::All);
  // These are refused in turn: an empty file, a file that is not XML, a list without a time, and a
  // list with a time but no servers. A missing file is refused too. Afterwards the table is still
  // empty and CommonServerTime still reads its default "0".
  for (const std::string body : {"", "not xml", R"(<Servers/>)", R"(<Servers time="1"/>)"}) {
    EXPECT_FALSE(LoadBundledCommonList(db, WriteList(body))) << body;
  }
  EXPECT_FALSE(LoadBundledCommonList(db, root_.path() / "missing.xml"));
  EXPECT_EQ(CountRows(db, "CommonServer"), 0);
  EXPECT_EQ(db.ReadString("CommonServerTime", "0"), "0");
}

TEST_F(CommonListLoad, StoreReplacesTheListAndItsTime) {
  TSdrDataBase db(TableSet::All);
  StoreCommonList(db, {"9", {{"a", 1, 2, "X"}, {"b", 3, 4, "Y"}}});
  // The second store replaces the rows rather than adding to them, so the table holds one row, not
  // three, and the time follows the newer list.
  StoreCommonList(db, {"10", {{"c", 5, 6, "Z"}}});
  EXPECT_EQ(CountRows(db, "CommonServer"), 1);
  EXPECT_EQ(db.ReadString("CommonServerTime", "0"), "10");
}

TEST(CommonListFile, TheEnvironmentNamesTheFile) {
  ::setenv("SUNDREL_COMMON_LIST", "/tmp/x.xml", 1);
  EXPECT_EQ(BundledCommonListFile(), "/tmp/x.xml");
  ::unsetenv("SUNDREL_COMMON_LIST");
  EXPECT_EQ(BundledCommonListFile(), SDR_BUNDLED_COMMON_LIST_SOURCE);
}

}  // namespace
}  // namespace sdr::store::test
