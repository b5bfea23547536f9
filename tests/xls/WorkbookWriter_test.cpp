// The writer's files as real spreadsheet programs read them: xlrd reads every cell,
// LibreOffice opens the file and exports the same cells, and our own reader (FreeXL)
// gives the rows back. Failures leave an existing file untouched.

#include "xls/WorkbookWriter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "XlsPeers.h"
#include "common/Unicode.h"
#include "xls/WorkbookReader.h"
#include "xls/XlsError.h"

namespace sdr::xls::test {
namespace {

struct SheetContent {
  std::string name;
  Rows rows;
};
using Workbook = std::vector<SheetContent>;

const std::vector<std::string> kTitles{"Server", "Port", "Stratum", "Country"};

// The rows as a reader reports them: trailing empty cells are no content.
Rows Trimmed(Rows rows) {
  for (auto& row : rows) {
    while (!row.empty() && row.back().empty()) row.pop_back();
  }
  return rows;
}

void Write(const std::filesystem::path& file, const Workbook& book) {
  WorkbookWriter writer(file);
  for (const auto& sheet : book) {
    writer.addSheet(sheet.name);
    for (const auto& row : sheet.rows) writer.addRow(row);
    writer.fitColumnWidths();
  }
  writer.save();
}

Workbook ReadWithOurReader(const std::filesystem::path& file) {
  WorkbookReader reader(file);
  Workbook book;
  for (std::uint32_t s = 0; s < reader.sheetCount(); ++s) {
    reader.selectSheet(s);
    SheetContent sheet{reader.sheetName(s), {}};
    for (std::uint32_t r = 0; r < reader.rowCount(); ++r) {
      std::vector<std::string> row;
      for (std::uint32_t c = 0; c < reader.columnCount(); ++c) row.push_back(reader.cellText(r, c));
      sheet.rows.push_back(std::move(row));
    }
    sheet.rows = Trimmed(std::move(sheet.rows));
    book.push_back(std::move(sheet));
  }
  return book;
}

void ExpectXlrdReads(const std::filesystem::path& file, const Workbook& expected,
                     const TempFolder& temp) {
  const auto sheets = ReadWithXlrd(file, temp.path());
  ASSERT_EQ(sheets.size(), expected.size());
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    EXPECT_EQ(sheets[s].name, expected[s].name);
    const Rows want = Trimmed(expected[s].rows);
    ASSERT_EQ(sheets[s].rows.size(), want.size()) << "sheet " << expected[s].name;
    for (std::size_t r = 0; r < want.size(); ++r) {
      ASSERT_EQ(sheets[s].rows[r], want[r]) << "sheet " << expected[s].name << " row " << r;
    }
  }
}

void ExpectOurReaderReads(const std::filesystem::path& file, const Workbook& expected) {
  const Workbook read = ReadWithOurReader(file);
  ASSERT_EQ(read.size(), expected.size());
  for (std::size_t s = 0; s < read.size(); ++s) {
    EXPECT_EQ(read[s].name, expected[s].name);
    const Rows want = Trimmed(expected[s].rows);
    ASSERT_EQ(read[s].rows.size(), want.size()) << "sheet " << expected[s].name;
    for (std::size_t r = 0; r < want.size(); ++r) {
      ASSERT_EQ(read[s].rows[r], want[r]) << "sheet " << expected[s].name << " row " << r;
    }
  }
}

// Texts of every length from 1 to 300 characters, narrow and wide, so that entries of
// the shared string table start and end at every position around its record boundaries,
// and texts longer than one record.
Rows TextsAcrossRecordBoundaries() {
  Rows rows{kTitles};
  const std::string latin = "abcdefghijklmnopqrstuvwxyzé";
  const std::string cyrillic = "абвгдеёжзийклмнопрстуфхцчшщъыьэюя";
  for (int length = 1; length <= 300; ++length) {
    std::string narrow;
    std::string wide;
    for (int i = 0; i < length; ++i) {
      narrow += latin[static_cast<std::size_t>(i) % 26];
      wide += cyrillic.substr(2 * (static_cast<std::size_t>(i + length) % 32), 2);
    }
    rows.push_back({narrow, std::to_string(length), wide, "表" + std::to_string(length)});
  }
  std::string longCjk;
  for (int i = 0; i < 4000; ++i) longCjk += (i % 2 == 0) ? "時" : "刻";
  rows.push_back({std::string(8000, 'x'), longCjk, "", "after the long texts"});
  return rows;
}

// The longest texts the format allows span several CONTINUE records. FreeXL 1.0.6 cannot
// read a text spanning more than one (it fails the same way on xlwt's and LibreOffice's
// files), so only xlrd checks these.
Rows LongestTexts() {
  std::string longCjk;
  for (int i = 0; i < 20000; ++i) longCjk += (i % 2 == 0) ? "時" : "刻";
  return {{std::string(WorkbookWriter::kMaxTextUnits, 'x'), longCjk, "after the long texts"}};
}

struct ContentCase {
  const char* name;
  Workbook book;
  bool freeXlReadsIt = true;
};

void PrintTo(const ContentCase& content, std::ostream* out) {
  *out << content.name;
}

class ReadBack : public ::testing::TestWithParam<ContentCase> {};

TEST_P(ReadBack, XlrdAndOurReaderSeeEveryCellWritten) {
  TempFolder temp;
  const auto file = temp / "book.xls";
  Write(file, GetParam().book);
  ExpectXlrdReads(file, GetParam().book, temp);
  if (GetParam().freeXlReadsIt) ExpectOurReaderReads(file, GetParam().book);
}

INSTANTIATE_TEST_SUITE_P(
    Workbooks, ReadBack,
    ::testing::Values(
        ContentCase{"SheetsInSeveralScripts",
                    {{"1",
                      {kTitles,
                       {"ntp1.example.org", "123", "1", "Germany"},
                       {"время.пример.рф", "123", "2", "Россия"},
                       {"時刻.例え.jp", "4123", "3", "日本"},
                       {"café.example.fr", "", "1", "France"},
                       {"", "", "", "only the last cell"},
                       {"emoji 🕒 outside the basic plane", "1", "1", "한국"}}},
                     {"Второй", {{"second sheet"}}},
                     {"第三", {kTitles}}}},
        ContentCase{"SharedStringsAcrossRecordBoundaries", {{"1", TextsAcrossRecordBoundaries()}}},
        ContentCase{"LongestTextsOverSeveralRecords", {{"1", LongestTexts()}}, false},
        ContentCase{"RepeatedTextsStoredOnce",
                    {{"1", Rows(500, std::vector<std::string>{"same", "Germany", "123"})}}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(WorkbookWriter, WorkbookWithoutRowsHasOneEmptySheetOfTheDefaultName) {
  TempFolder temp;
  const auto file = temp / "empty.xls";
  WorkbookWriter(file).save();
  ExpectXlrdReads(file, {{std::string(WorkbookWriter::kDefaultSheetName), {}}}, temp);
  ExpectOurReaderReads(file, {{std::string(WorkbookWriter::kDefaultSheetName), {}}});
}

// An export of a 70,000-row list: a full first sheet (title and 65,535 rows) and the rest
// on sheet "2" under its own title row.
TEST(WorkbookWriter, SeventyThousandRowsFillSheetOneAndContinueOnSheetTwo) {
  TempFolder temp;
  const auto file = temp / "list.xls";
  Workbook expected{{"1", {kTitles}}, {"2", {kTitles}}};
  {
    WorkbookWriter writer(file);
    writer.addSheet("1");
    writer.addRow(kTitles);
    for (int i = 0; i < 70000; ++i) {
      if (writer.rowCount() == WorkbookWriter::kMaxRows) {
        writer.fitColumnWidths();
        writer.addSheet("2");
        writer.addRow(kTitles);
      }
      std::vector<std::string> row{"ntp" + std::to_string(i) + ".example.org", "123",
                                   std::to_string(1 + i % 15), i % 2 ? "Германия" : "日本"};
      writer.addRow(row);
      expected[i < 65535 ? 0 : 1].rows.push_back(std::move(row));
    }
    writer.fitColumnWidths();
    writer.save();
  }
  ASSERT_EQ(expected[0].rows.size(), 65536u);
  ASSERT_EQ(expected[1].rows.size(), 4466u);
  ExpectXlrdReads(file, expected, temp);
  ExpectOurReaderReads(file, expected);
}

// Past 109 FAT sectors (about 7 MB) a compound file lists its further FAT sectors in DIFAT
// sectors; readers that ignore them lose the end of the workbook.
TEST(WorkbookWriter, WorkbookBeyondSevenMegabytesIsReadToTheEnd) {
  TempFolder temp;
  const auto file = temp / "large.xls";
  Workbook expected{{"1", {}}, {"2", {}}};
  {
    WorkbookWriter writer(file);
    writer.addSheet("1");
    for (int i = 0; i < 70000; ++i) {
      if (writer.rowCount() == WorkbookWriter::kMaxRows) writer.addSheet("2");
      const std::string n = std::to_string(i);
      std::vector<std::string> row{"server-" + n + ".time-synchronization.example.org",
                                   "location " + n + " in a long descriptive text",
                                   "contact " + n + " at time-keeping@example.org",
                                   "комментарий номер " + n};
      writer.addRow(row);
      expected[i < 65536 ? 0 : 1].rows.push_back(std::move(row));
    }
    writer.save();
  }
  const std::string bytes = ReadFile(file);
  ASSERT_GT(bytes.size(), 109u * 128 * 512);
  std::uint32_t difatSectors = 0;
  std::memcpy(&difatSectors, bytes.data() + 72, sizeof difatSectors);
  EXPECT_GT(difatSectors, 0u);
  ExpectXlrdReads(file, expected, temp);
  ExpectOurReaderReads(file, expected);
}

TEST(WorkbookWriter, LibreOfficeOpensTheFileAndShowsTheSameCells) {
  TempFolder temp;
  const auto file = temp / "peer.xls";
  const Workbook book{{"1",
                       {kTitles,
                        {"ntp1.example.org", "123", "1", "Germany"},
                        {"время.пример.рф", "123", "2", "Россия"},
                        {"時刻.例え.jp", "", "3", "日本, Tokyo"},
                        {"", "", "", "only the last cell"}}},
                      {"2", {kTitles, {"x.example.org", "1", "15", "한국"}}}};
  WorkbookWriter writer(file);
  for (const auto& sheet : book) {
    writer.addSheet(sheet.name);
    for (const auto& row : sheet.rows) writer.addRow(row);
  }
  writer.addCells({Cell::Text("numbers"), Cell::Number(123), Cell::Number(2.5), Cell()});
  writer.save();

  ConvertWithLibreOffice(file, kCsvAllSheets, temp.path(), temp.path());
  EXPECT_EQ(ParseCsv(ReadFile(temp / "peer-1.csv")), Trimmed(book[0].rows));
  Rows second = book[1].rows;
  second.push_back({"numbers", "123", "2.5"});
  EXPECT_EQ(ParseCsv(ReadFile(temp / "peer-2.csv")), second);
}

// UTF-8 of one code point.
std::string Utf8(char32_t c) {
  std::string out;
  AppendUtf8(out, c);
  return out;
}

// A random text of 1 to 40 characters, half of them beyond the basic plane (planes 1, 2,
// 3, 14, 15 and 16), the rest from the basic plane; no surrogates, controls, line or
// paragraph separators, byte-order marks or noncharacters, which no cell of a list holds.
std::string RandomText(std::mt19937& random) {
  static constexpr char32_t kAstralPlanes[] = {1, 2, 3, 14, 15, 16};
  std::string text;
  const int length = std::uniform_int_distribution<int>(1, 40)(random);
  for (int n = 0; n < length;) {
    char32_t c = 0;
    if (random() % 2 == 0) {
      c = (kAstralPlanes[random() % 6] << 16) | (random() & 0xFFFF);
    } else {
      c = random() % 4 == 0 ? 0x20 + random() % 0x5F : random() & 0xFFFF;
    }
    const char32_t low = c & 0xFFFF;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xD800 && c < 0xE000) || low >= 0xFFFE ||
        (c >= 0xFDD0 && c < 0xFDF0) || c == 0x2028 || c == 0x2029 || c == 0xFEFF) {
      continue;
    }
    text += Utf8(c);
    ++n;
  }
  return text;
}

// Random texts from every plane, many of them crossing the shared string table's record
// boundaries at every offset: xlrd (which decodes each record's part on its own and refuses
// half a surrogate pair) and LibreOffice read back every cell.
TEST(WorkbookWriter, RandomTextsOfEveryPlaneComeBackFromXlrdAndLibreOffice) {
  TempFolder temp;
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Rows rows{kTitles};
    for (int r = 0; r < 2500; ++r) {
      rows.push_back(
          {RandomText(random), RandomText(random), RandomText(random), RandomText(random)});
    }
    const Workbook book{{"1", rows}};
    const auto file = temp / ("planes" + std::to_string(seed) + ".xls");
    Write(file, book);
    ExpectXlrdReads(file, book, temp);
    ConvertWithLibreOffice(file, kCsvAllSheets, temp.path(), temp.path());
    const Rows read = ParseCsv(ReadFile(temp / ("planes" + std::to_string(seed) + "-1.csv")));
    ASSERT_EQ(read.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) ASSERT_EQ(read[r], rows[r]) << "row " << r;
  }
}

TEST(WorkbookWriter, ColumnWidthsAreFittedToContentsOrSetByTheCaller) {
  TempFolder temp;
  const auto file = temp / "widths.xls";
  WorkbookWriter writer(file);
  writer.addRow({"ntp1.example.org", "123", "x", "日本語"});
  writer.addRow({"a", "4123", "y", ""});
  writer.fitColumnWidths();
  writer.setColumnWidth(2, 10);
  writer.save();
  const auto sheets = ReadWithXlrd(file, temp.path());
  ASSERT_EQ(sheets.size(), 1u);
  // Widest content plus one character; CJK characters count two.
  const std::vector<std::pair<int, int>> expected{
      {0, 17 * 256}, {1, 5 * 256}, {2, 10 * 256}, {3, 7 * 256}};
  EXPECT_EQ(sheets[0].columnWidths, expected);
}

TEST(WorkbookWriter, SavingReplacesAnExistingFileAndKeepsItsMode) {
  TempFolder temp;
  const auto file = temp / "list.xls";
  Write(file, {{"old", {{"old content"}}}});
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  Write(file, {{"new", {{"new content"}}}});
  ExpectOurReaderReads(file, {{"new", {{"new content"}}}});
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 1);
}

TEST(WorkbookWriter, FolderThatDoesNotExistGivesAnErrorNamingFileAndReason) {
  TempFolder temp;
  const auto file = temp / "missing" / "list.xls";
  WorkbookWriter writer(file);
  writer.addRow({"x"});
  try {
    writer.save();
    FAIL() << "saved into a missing folder";
  } catch (const XlsError& error) {
    EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos)
        << error.what();
  }
}

// A full disk, as the file-size limit makes it: every write beyond the limit fails.
TEST(WorkbookWriter, WriteFailureLeavesTheOldFileInPlace) {
  TempFolder temp;
  const auto file = temp / "list.xls";
  Write(file, {{"old", {{"old content"}}}});
  const std::string before = ReadFile(file);

  WorkbookWriter writer(file);
  for (int i = 0; i < 20000; ++i) writer.addRow({"row " + std::to_string(i), "123"});
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  rlimit limited = previous;
  limited.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string message;
  try {
    writer.save();
  } catch (const XlsError& error) {
    message = error.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &previous);

  EXPECT_NE(message.find(file.string()), std::string::npos) << message;
  EXPECT_NE(message.find("File too large"), std::string::npos) << message;
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 1);
}

// The writer's bytes for a fixed workbook stay what they were when the readers above
// were checked against it: a faster writer must not change the file. The workbook mixes
// log-like rows (unique and repeated texts), texts in every encoding the table uses, an
// invalid UTF-8 byte, texts over record boundaries, numbers, set and fitted widths.
TEST(WorkbookWriter, SameRowsGiveTheSameBytes) {
  TempFolder temp;
  const auto file = temp / "golden.xls";
  {
    WorkbookWriter writer(file);
    writer.addSheet("1");
    writer.addRow({"ID", "Time", "Address", "Port", "Mode", "Note"});
    const std::vector<std::string> notes{"",
                                         "é à ü",
                                         "абвгд",
                                         "時刻表",
                                         "\xF0\x9F\x95\x92 clock",
                                         std::string("bad \xFF") + " byte",
                                         std::string(300, 'n')};
    for (int i = 0; i < 3000; ++i) {
      writer.addRow({std::to_string(100000 + i),
                     "2026-12-12 00:00:" + std::to_string(i % 60) + "." + std::to_string(i),
                     "192.0.2." + std::to_string(i % 7), std::to_string(40000 + i % 500),
                     i % 3 == 0 ? "Client" : "Server",
                     notes[static_cast<std::size_t>(i) % notes.size()]});
    }
    writer.setColumnWidth(7, 12.5);
    writer.fitColumnWidths();
    writer.addSheet("Zwei");
    writer.addCells({Cell::Text("Offset"), Cell::Number(-0.25), Cell{}, Cell::Number(1e300)});
    std::string longCjk;
    for (int i = 0; i < 5000; ++i) longCjk += (i % 2 == 0) ? "時" : "刻";
    writer.addRow({std::string(9000, 'x'), longCjk, "", "after"});
    writer.save();
  }
  const std::string bytes = ReadFile(file);
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  EXPECT_EQ(bytes.size(), 382464U);
  EXPECT_EQ(hash, 14668736595131983422ULL);
}

TEST(WorkbookWriter, RefusesWhatTheFormatCannotHold) {
  TempFolder temp;
  WorkbookWriter writer(temp / "limits.xls");
  writer.addSheet("Servers");
  for (const std::string name : {"", "a name of thirty-two characters!", "a/b", "[x]", "SERVERS"}) {
    EXPECT_THROW(writer.addSheet(name), std::invalid_argument) << name;
  }
  EXPECT_THROW(writer.addRow(std::vector<std::string>(257, "x")), std::length_error);
  EXPECT_THROW(writer.addRow({std::string(32768, 'x')}), std::length_error);
  for (std::uint32_t i = 0; i < WorkbookWriter::kMaxRows; ++i) writer.addRow({"r"});
  EXPECT_THROW(writer.addRow({"one too many"}), std::length_error);
}

}  // namespace
}  // namespace sdr::xls::test
