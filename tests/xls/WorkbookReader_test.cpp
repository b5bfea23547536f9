// The reader on workbooks written by other programs (xlwt, LibreOffice), on our own files
// and on files that are not workbooks at all: every cell as text, or a clear error.

#include "xls/WorkbookReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>

#include "XlsPeers.h"
#include "xls/ByteSink.h"
#include "xls/CompoundFile.h"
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

// Records written by hand, for what our writer never writes but Excel and others do.
class Records {
 public:
  Records& u8(unsigned value) {
    payload_.push_back(static_cast<char>(value));
    return *this;
  }
  Records& u16(unsigned value) { return u8(value & 0xFF).u8(value >> 8 & 0xFF); }
  Records& u32(std::uint32_t value) { return u16(value & 0xFFFF).u16(value >> 16); }
  Records& f64(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return u32(static_cast<std::uint32_t>(bits)).u32(static_cast<std::uint32_t>(bits >> 32));
  }
  Records& bytes(const std::string& value) {
    payload_ += value;
    return *this;
  }
  Records& utf16(const std::u16string& value) {
    for (const char16_t unit : value) u16(unit);
    return *this;
  }
  // Ends the record of that type begun after the last one.
  Records& end(unsigned type) {
    std::string header;
    for (const unsigned v : {type & 0xFF, type >> 8, static_cast<unsigned>(payload_.size() & 0xFF),
                             static_cast<unsigned>(payload_.size() >> 8)}) {
      header.push_back(static_cast<char>(v));
    }
    stream_ += header + payload_;
    payload_.clear();
    return *this;
  }
  const std::string& stream() const { return stream_; }
  std::size_t size() const { return stream_.size(); }

 private:
  std::string stream_;
  std::string payload_;
};

// A FORMULA record of row `row`, column `column` whose saved result is the 8 bytes given,
// with a formula of one integer (which no reader here evaluates).
void Formula(Records& r, unsigned row, unsigned column, const std::function<void()>& result) {
  r.u16(row).u16(column).u16(0);
  result();
  r.u16(0).u32(0).u16(3).u8(0x1E).u16(1).end(0x0006);
}

void WriteWorkbookStream(const std::filesystem::path& file, const std::string& stream,
                         const char* name = "Workbook") {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  {
    FileSink sink(out, file);
    const std::uint64_t size = std::max<std::uint64_t>(stream.size(), kMiniStreamCutoff);
    WriteCompoundFile(sink, name, size, [&](ByteSink& into) {
      into.write(std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
      into.writeZeros(size - stream.size());
    });
    sink.flush();
  }
  std::fclose(out);
}

// The first sheet as xlrd reads it without formatting (so workbooks without formats
// do), trailing empty cells left off.
Rows XlrdCells(const std::filesystem::path& file, const TempFolder& temp) {
  const RunResult xlrd =
      RunProgram({SDR_SYSTEM_PYTHON, "-c",
                  "import sys, xlrd\n"
                  "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
                  "def text(c):\n"
                  "    if c.ctype in (xlrd.XL_CELL_NUMBER, xlrd.XL_CELL_BOOLEAN):\n"
                  "        return str(int(c.value)) if c.value == int(c.value) else repr(c.value)\n"
                  "    return str(c.value)\n"
                  "for r in range(s.nrows):\n"
                  "    print('\\t'.join(text(c) for c in s.row(r)).rstrip('\\t'))\n",
                  file.string()},
                 temp.path());
  EXPECT_EQ(xlrd.exitCode, 0) << xlrd.output;
  Rows rows;
  std::istringstream lines(xlrd.output);
  for (std::string line; std::getline(lines, line);) rows.push_back(SplitTabs(line));
  return rows;
}

Rows WithoutTrailingEmptyCells(Rows rows) {
  for (auto& row : rows) {
    while (!row.empty() && row.back().empty()) row.pop_back();
  }
  return rows;
}

// What Excel writes and our writer does not: shared texts whose characters go on in
// CONTINUE records with the character size changing (one byte, two bytes, two bytes, one
// byte again), a text header just after such a split, a
// rich text's formatting runs, a MULRK row of the four kinds of RK numbers, formula results
// of each kind with a text result continued in a CONTINUE record, and BOOLERR cells. xlrd
// reads the same file as the same cells.
TEST(WorkbookReader, RecordsContinuedAsExcelWritesThemReadAsXlrdReadsThem) {
  TempFolder temp;
  const auto file = temp / "excel-like.xls";
  const auto globals = [](std::uint32_t sheetAt) {
    Records r;
    r.u16(0x0600).u16(0x0005).u16(0).u16(0).u32(0).u32(0).end(0x0809);
    r.u32(sheetAt).u8(0).u8(0).u8(5).u8(0).bytes("Liste").end(0x0085);
    r.u32(6).u32(4).u16(6).u8(0).bytes("Server");  // 0 "Server"
    r.u16(17).u8(0).bytes("ntp.").end(0x00FC);     // 1 "ntp.время😀-ß.org" begins
    r.u8(1).utf16(u"время😀").end(0x003C);          //   two bytes a character
    r.u8(1).utf16(u"-ß").end(0x003C);              //   and again
    r.u8(0).bytes(".org");                         //   one byte each again
    r.u16(6).u8(0).bytes("Z\xFC");                 // 2 "Zürich": header after a split
    r.end(0x003C);
    r.u8(0).bytes("rich");                   //   goes on in one-byte characters
    r.u16(4).u8(0x08).u16(2).bytes("Port");  // 3 "Port", two formatting runs
    r.u32(0).u32(0x00010004).end(0x003C);
    r.end(0x000A);
    return r;
  };
  const std::size_t sheetAt = globals(0).size();
  Records book = globals(static_cast<std::uint32_t>(sheetAt));
  Records sheet;
  sheet.u16(0x0600).u16(0x0010).u16(0).u16(0).u32(0).u32(0).end(0x0809);
  sheet.u32(0).u32(4).u16(0).u16(5).u16(0).end(0x0200);
  sheet.u16(0).u16(0).u16(0).u32(0).end(0x00FD);
  sheet.u16(0).u16(1).u16(0).u32(3).end(0x00FD);
  sheet.u16(1).u16(0).u16(0).u32(1).end(0x00FD);
  sheet.u16(1).u16(1).u16(0).u32(123u << 2 | 2).end(0x027E);
  sheet.u16(1).u16(2).u16(0).u32(250u << 2 | 3).end(0x027E);
  sheet.u16(1).u16(3).u16(0).u32(2).end(0x00FD);
  sheet.u16(2).u16(0);
  sheet.u16(0).u32(7u << 2 | 2);
  sheet.u16(0).u32(0x3FE00000);  // 0.5, the high bits of the double
  sheet.u16(0).u32(static_cast<std::uint32_t>(-15) << 2 | 3);
  sheet.u16(0).u32(0x40C38800u | 1);  // 10000 / 100
  sheet.u16(3).end(0x00BD);
  Formula(sheet, 3, 0, [&] { sheet.u8(0).u8(0).u16(0).u16(0).u16(0xFFFF); });
  sheet.u16(10).u8(0).bytes("formula-").end(0x0207);
  sheet.u8(1).utf16(u"結果").end(0x003C);
  Formula(sheet, 3, 1, [&] { sheet.f64(246); });
  Formula(sheet, 3, 2, [&] { sheet.u8(1).u8(0).u8(1).u8(0).u16(0).u16(0xFFFF); });
  sheet.u16(3).u16(3).u16(0).u8(0).u8(0).end(0x0205);
  sheet.u16(3).u16(4).u16(0).f64(1.5e-7).end(0x0203);
  sheet.end(0x000A);
  WriteWorkbookStream(file, book.stream() + sheet.stream());

  const Rows expected{{"Server", "Port"},
                      {"ntp.время😀-ß.org", "123", "2.5", "Zürich"},
                      {"7", "0.5", "-0.15", "100"},
                      {"formula-結果", "246", "1", "0", "1.5e-07"}};
  EXPECT_EQ(XlrdCells(file, temp), expected);

  WorkbookReader reader(file);
  ASSERT_EQ(reader.sheetCount(), 1u);
  EXPECT_EQ(reader.sheetName(0), "Liste");
  EXPECT_EQ(reader.rowCount(), 4u);
  EXPECT_EQ(reader.columnCount(), 5u);
  EXPECT_EQ(WithoutTrailingEmptyCells(ReadSheet(reader)), expected);
}

// Excel 5 and 95 kept their records (BIFF5: one byte a character in the code page) in a
// stream named "Book"; FreeXL reads those, as xlrd does.
TEST(WorkbookReader, Biff5WorkbooksAreReadAsXlrdReadsThem) {
  TempFolder temp;
  const auto file = temp / "excel95.xls";
  const auto globals = [](std::uint32_t sheetAt) {
    Records r;
    r.u16(0x0500).u16(0x0005).u16(0).u16(0).end(0x0809);
    r.u16(1252).end(0x0042);
    r.u32(sheetAt).u8(0).u8(0).u8(5).bytes("Liste").end(0x0085);
    r.end(0x000A);
    return r.stream();
  };
  const auto sheetAt = static_cast<std::uint32_t>(globals(0).size());
  Records sheet;
  sheet.u16(0x0500).u16(0x0010).u16(0).u16(0).end(0x0809);
  sheet.u16(0).u16(2).u16(0).u16(2).u16(0).end(0x0200);
  sheet.u16(0).u16(0).u16(0).u16(6).bytes("Z\xFCrich").end(0x0204);
  sheet.u16(0).u16(1).u16(0).f64(123).end(0x0203);
  sheet.u16(1).u16(0).u16(0).u16(4).bytes("ntp1").end(0x0204);
  sheet.end(0x000A);
  WriteWorkbookStream(file, globals(sheetAt) + sheet.stream(), "Book");

  const Rows expected{{"Zürich", "123"}, {"ntp1"}};
  EXPECT_EQ(XlrdCells(file, temp), expected);
  // FreeXL opens by name, in the child's sandbox a copy of the file only its owner may read.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read);
  WorkbookReader reader(file);
  ASSERT_EQ(reader.sheetCount(), 1u);
  EXPECT_EQ(reader.sheetName(0), "Liste");
  EXPECT_EQ(WithoutTrailingEmptyCells(ReadSheet(reader)), expected);
}

// Streaming writers put cells in the order they are given, here a column at a time over
// more rows than the reader holds at once: every row comes back whole, as xlrd reads it,
// through the list import's four columns too.
TEST(WorkbookReader, CellsWrittenAColumnAtATimeComeBackInTheirRowsAsXlrdReadsThem) {
  TempFolder temp;
  const auto file = temp / "by-column.xls";
  constexpr unsigned kRows = 5000;
  const auto globals = [](std::uint32_t sheetAt) {
    Records r;
    r.u16(0x0600).u16(0x0005).u16(0).u16(0).u32(0).u32(0).end(0x0809);
    r.u32(sheetAt).u8(0).u8(0).u8(1).u8(0).bytes("c").end(0x0085);
    r.end(0x000A);
    return r.stream();
  };
  const auto sheetAt = static_cast<std::uint32_t>(globals(0).size());
  Records sheet;
  sheet.u16(0x0600).u16(0x0010).u16(0).u16(0).u32(0).u32(0).end(0x0809);
  Rows expected;
  for (unsigned r = 0; r < kRows; ++r) {
    const std::string name = "host-" + std::to_string(r);
    sheet.u16(r).u16(0).u16(0).u16(static_cast<unsigned>(name.size())).u8(0).bytes(name);
    sheet.end(0x0204);
    expected.push_back({name, std::to_string(r * 3)});
  }
  for (unsigned r = 0; r < kRows; ++r) sheet.u16(r).u16(1).u16(0).u32(r * 3 << 2 | 2).end(0x027E);
  sheet.end(0x000A);
  WriteWorkbookStream(file, globals(sheetAt) + sheet.stream());

  EXPECT_EQ(XlrdCells(file, temp), expected);
  WorkbookReader reader(file);
  EXPECT_EQ(ReadSheet(reader), expected);

  struct Kept final : RowSink {
    void sheet(std::uint32_t, std::uint32_t, const std::string&, std::uint32_t,
               std::uint32_t) override {}
    void row(std::uint32_t index, const std::vector<ReadCell>& cells) override {
      EXPECT_EQ(index, rows.size());
      std::vector<std::string> texts;
      for (const ReadCell& cell : cells) texts.push_back(cell.text);
      rows.push_back(std::move(texts));
    }
    Rows rows;
  } kept;
  ReadWorkbookRows(file, kept, ReadOptions{{}, {}, 4});
  EXPECT_EQ(kept.rows, expected);
}

// LibreOffice writes a row of numbers as one MULRK record, dates as numbers with a date
// format, and truth values as BOOLERR cells: numbers read in their shortest form, dates
// and times as text.
TEST(WorkbookReader, NumbersDatesAndTruthValuesFromLibreOffice) {
  TempFolder temp;
  WriteFile(temp / "numbers.csv",
            "Server,Port,When,Ratio,Flag\n"
            "ntp1.example,123,2024-03-05,2.5,TRUE\n"
            ",1,2,3,4\n"
            "fr,-7,2024-03-05 13:45:10,0.125,\n");
  ConvertWithLibreOffice(temp / "numbers.csv", "xls", temp.path(), temp.path(),
                         "CSV:44,34,76,1,,0,false,true");
  WorkbookReader reader(temp / "numbers.xls");
  EXPECT_EQ(ReadSheet(reader), (Rows{{"Server", "Port", "When", "Ratio", "Flag"},
                                     {"ntp1.example", "123", "2024-03-05", "2.5", "1"},
                                     {"", "1", "2", "3", "4"},
                                     {"fr", "-7", "2024-03-05 13:45:10", "0.125", ""}}));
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

// A damaged file found by fuzzing sent FreeXL round a loop that did not end; every chain
// the reader follows is bounded, so it is an error at once.
TEST(WorkbookReader, AFileThatKeptFreeXlBusyIsAnErrorAtOnce) {
  const std::filesystem::path file = SDR_XLS_TEST_DIR "/data/endless-loop.xls";
  const auto start = std::chrono::steady_clock::now();
  try {
    WorkbookReader reader(file, std::chrono::seconds(20));
    FAIL() << "read the file as a workbook";
  } catch (const XlsError& error) {
    EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("damaged workbook"), std::string::npos)
        << error.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "no hang";
}

// A reader still busy at its time limit is stopped, and the error says so.
TEST(WorkbookReader, AReaderBusyAtItsTimeLimitGivesAnError) {
  TempFolder temp;
  const auto file = temp / "large.xls";
  WorkbookWriter writer(file);
  for (int i = 0; i < 60000; ++i) writer.addRow({"ntp" + std::to_string(i) + ".example.org", "1"});
  writer.save();
  const auto start = std::chrono::steady_clock::now();
  try {
    WorkbookReader reader(file, std::chrono::milliseconds(1));
    FAIL() << "read within a millisecond";
  } catch (const XlsError& error) {
    EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("not read within 1 s"), std::string::npos)
        << error.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "no hang";
}

// The reader runs as a program of its own; $SUNDREL_XLS_READER names another, and one that
// cannot start is an error naming the file and the program.
TEST(WorkbookReader, TheReaderProgramNamedInTheEnvironmentReadsOrIsNamedInTheError) {
  TempFolder temp;
  const auto file = temp / "small.xls";
  WorkbookWriter writer(file);
  writer.addRow({"a", "b"});
  writer.save();
  struct Restore {
    ~Restore() { ::unsetenv("SUNDREL_XLS_READER"); }
  } restore;
  const auto missing = temp / "no-such-reader";
  ASSERT_EQ(::setenv("SUNDREL_XLS_READER", missing.c_str(), 1), 0);
  try {
    WorkbookReader reader(file);
    FAIL() << "read without a reader program";
  } catch (const XlsError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find(file.string()), std::string::npos) << text;
    EXPECT_NE(text.find(missing.string() + " did not start: No such file or directory"),
              std::string::npos)
        << text;
  }
  ASSERT_EQ(::setenv("SUNDREL_XLS_READER", SDR_XLS_READER_PROGRAM, 1), 0);
  WorkbookReader reader(file);
  EXPECT_EQ(ReadSheet(reader), (Rows{{"a", "b"}}));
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
