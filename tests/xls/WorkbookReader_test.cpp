// The reader on workbooks written by other programs (xlwt, LibreOffice), on our own files
// and on files that are not workbooks at all: every cell as text, or a clear error.

#include "xls/WorkbookReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "XlsPeers.h"
#include "xls/WorkbookWriter.h"
#include "xls/XlsError.h"

namespace sdr::xls::test {
namespace {

Rows ReadSheet(WorkbookReader& reader) {
  Rows rows;
  for (std::uint32_t r = 0; r < reader.rowCount(); ++r) {
    std::vector<std::string> row;
    for (std::uint32_t c = 0; c < reader.columnCount(); ++c) row.push_back(reader.cellText(r, c));
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(WorkbookReader, ReadsWhatXlwtWrote) {
  TempFolder temp;
  const auto file = temp / "xlwt.xls";
  const RunResult run =
      RunProgram({SDR_SYSTEM_PYTHON, ScriptPath("xlwt_write.py"), file.string()}, temp.path());
  ASSERT_EQ(run.exitCode, 0) << "xlwt failed (is python3-xlwt installed? run scripts/setup.sh)";

  WorkbookReader reader(file);
  ASSERT_EQ(reader.sheetCount(), 2u);
  EXPECT_EQ(reader.sheetName(0), "Servers");
  EXPECT_EQ(reader.sheetName(1), "Second");
  const Rows expected{
      {"Server", "Port", "Stratum", "Country"},   {"ntp1.example.org", "123", "1", "Germany"},
      {"время.пример.рф", "4123", "2", "Россия"}, {"時刻.例え.jp", "", "15", "日本"},
      {"gap.example.org", "123", "", ""},         {"", "", "", "only the last"},
      {"fractions", "2.5", "-0.125", "1e+20"}};
  EXPECT_EQ(ReadSheet(reader), expected);
  reader.selectSheet(1);
  EXPECT_EQ(ReadSheet(reader), Rows{{"second sheet"}});
}

TEST(WorkbookReader, ReadsWhatLibreOfficeConvertedFromCsv) {
  TempFolder temp;
  const auto csv = temp / "list.csv";
  WriteFile(csv,
            "Server,Port,Stratum,Country\n"
            "ntp1.example.org,123,1,Germany\n"
            "время.пример.рф,,2,Россия\n"
            "時刻.例え.jp,4123,,日本\n"
            ",,,only the last\n"
            "fractions,2.5,-0.125,\n");
  ConvertWithLibreOffice(csv, "xls", temp.path(), temp.path(), "CSV:44,34,76,1");

  WorkbookReader reader(temp / "list.xls");
  ASSERT_EQ(reader.sheetCount(), 1u);
  const Rows expected{{"Server", "Port", "Stratum", "Country"},
                      {"ntp1.example.org", "123", "1", "Germany"},
                      {"время.пример.рф", "", "2", "Россия"},
                      {"時刻.例え.jp", "4123", "", "日本"},
                      {"", "", "", "only the last"},
                      {"fractions", "2.5", "-0.125", ""}};
  EXPECT_EQ(ReadSheet(reader), expected);
}

TEST(WorkbookReader, CellsOutsideTheSheetAreEmpty) {
  TempFolder temp;
  const auto file = temp / "small.xls";
  WorkbookWriter writer(file);
  writer.addRow({"a", "b"});
  writer.save();
  WorkbookReader reader(file);
  EXPECT_EQ(reader.cellText(0, 1), "b");
  EXPECT_EQ(reader.cellText(0, 2), "");
  EXPECT_EQ(reader.cellText(1, 0), "");
  EXPECT_EQ(reader.cellText(UINT32_MAX, UINT32_MAX), "");
  EXPECT_THROW(reader.selectSheet(1), std::out_of_range);
}

TEST(WorkbookReader, NumbersReadAsTheirShortestText) {
  const std::vector<std::pair<double, std::string>> cases{{123, "123"},
                                                          {-7, "-7"},
                                                          {0, "0"},
                                                          {2.5, "2.5"},
                                                          {0.1, "0.1"},
                                                          {-0.125, "-0.125"},
                                                          {1e20, "1e+20"},
                                                          {123456789012.0, "123456789012"},
                                                          {1.0 / 3, "0.3333333333333333"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatNumber(value), text) << value;
}

// A valid workbook of ours to damage in different ways.
std::string GoodWorkbook(const TempFolder& temp) {
  const auto file = temp / "good.xls";
  WorkbookWriter writer(file);
  writer.addRow({"Server", "Port", "Stratum", "Country"});
  for (int i = 0; i < 2000; ++i) writer.addRow({"ntp" + std::to_string(i) + ".example.org", "123"});
  writer.save();
  return ReadFile(file);
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Rewrites the DIMENSIONS record of the first sheet to announce `rows` rows of `columns`.
std::string WithDimensions(std::string bytes, std::uint32_t rows, std::uint16_t columns) {
  const auto at = bytes.find(std::string("\x00\x02\x0e\x00", 4));
  for (int i = 0; i < 4; ++i) bytes[at + 8 + i] = static_cast<char>(rows >> (8 * i));
  bytes[at + 14] = static_cast<char>(columns & 0xFF);
  bytes[at + 15] = static_cast<char>(columns >> 8);
  return bytes;
}

struct DamageCase {
  const char* name;
  std::string (*damage)(const std::string& good);
};

void PrintTo(const DamageCase& damage, std::ostream* out) {
  *out << damage.name;
}

class DamagedFile : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedFile, GivesAnErrorNamingTheFile) {
  TempFolder temp;
  const auto file = temp / "damaged.xls";
  WriteFile(file, GetParam().damage(GoodWorkbook(temp)));
  try {
    WorkbookReader reader(file);
    FAIL() << "read a damaged file as a workbook";
  } catch (const XlsError& error) {
    EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedFile,
    ::testing::Values(
        DamageCase{"Empty", [](const std::string&) { return std::string(); }},
        DamageCase{"PlainText",
                   [](const std::string&) { return std::string("Server,Port\nntp1,123\n"); }},
        DamageCase{"RandomBytes", [](const std::string&) { return RandomBytes(20000, 7); }},
        DamageCase{"HeaderOnly", [](const std::string& good) { return good.substr(0, 512); }},
        DamageCase{"TruncatedInTheStream",
                   [](const std::string& good) { return good.substr(0, good.size() / 2); }},
        DamageCase{"TruncatedBeforeTheFat",
                   [](const std::string& good) { return good.substr(0, good.size() - 512); }},
        DamageCase{
            "SignatureWithRandomRest",
            [](const std::string& good) { return good.substr(0, 8) + RandomBytes(8192, 3); }},
        DamageCase{"StreamOverwritten",
                   [](const std::string& good) {
                     return good.substr(0, 512) + RandomBytes(good.size() - 1024, 5) +
                            good.substr(good.size() - 512);
                   }},
        DamageCase{"SheetAnnouncingAllRowsAndColumns",
                   [](const std::string& good) { return WithDimensions(good, 65536, 256); }},
        DamageCase{"SheetAnnouncingFourBillionRows",
                   [](const std::string& good) { return WithDimensions(good, 0xFFFFFFFF, 4); }}),
    [](const auto& param) { return std::string(param.param.name); });

// A damaged file found by fuzzing sends FreeXL round a loop that does not end; the reader
// gives up at its time limit and the child is gone.
TEST(WorkbookReader, AFileThatKeepsFreeXlBusyGivesAnErrorAtTheTimeLimit) {
  const std::filesystem::path file = SDR_XLS_TEST_DIR "/data/endless-loop.xls";
  const auto start = std::chrono::steady_clock::now();
  try {
    WorkbookReader reader(file, std::chrono::seconds(2));
    FAIL() << "read the file as a workbook";
  } catch (const XlsError& error) {
    EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("not read within 2 s"), std::string::npos)
        << error.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "no hang";
}

TEST(WorkbookReader, MissingFileAndFolderGiveAnErrorNamingThem) {
  TempFolder temp;
  for (const auto& path : {temp / "missing.xls", temp.path()}) {
    try {
      WorkbookReader reader(path);
      FAIL() << "read " << path;
    } catch (const XlsError& error) {
      EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace sdr::xls::test
