// Export of the private list to workbooks that real spreadsheet programs read (xlrd,
// LibreOffice), import of workbooks they wrote, the round trip, import errors and the
// file dialogs of the buttons.
#include <malloc.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QProgressDialog>
#include <QTimer>
#include <QToolButton>
#include <chrono>

#include "ListsFixture.h"
#include "xls/WorkbookReader.h"
#include "xls/WorkbookWriter.h"
#include "xls/XlsPeers.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Set when the compiler reports AddressSanitizer through __has_feature. GCC reports it through
// __SANITIZE_ADDRESS__ instead, and both are tested below.
#define SDR_HAS_ASAN 1
#endif
#endif
#ifndef SDR_HAS_ASAN
#define SDR_HAS_ASAN 0
#endif
#if defined(__SANITIZE_ADDRESS__) || SDR_HAS_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace sdr::config::test {
namespace {

using xls::test::ConvertWithLibreOffice;
using xls::test::kCsvAllSheets;
using xls::test::ParseCsv;
using xls::test::ReadFile;
using xls::test::ReadWithXlrd;
using xls::test::TempFolder;
using XlsRows = xls::test::Rows;

using ListWorkbook = ListsFixture;

// The title row that the export writes on each sheet, and the titles the import recognizes.
const std::vector<std::string> kTitles{"Server", "Port", "Stratum", "Country"};

// The rows as the grid shows them (COUNTRY, ID order), as texts.
XlsRows GridRows(ListsFixture& t) {
  // Reads the private table in the grid's order, COUNTRY then ID, with every value as text, so the
  // rows can be compared with the cells xlrd or LibreOffice read.
  XlsRows rows;
  t.db_->WithConnection([&](store::sqlite::Connection& c) {
    rows.clear();
    auto s =
        c.Prepare("SELECT SERVER, PORT, STRATUM, COUNTRY FROM PrivateServer ORDER BY COUNTRY, ID");
    while (s.Step()) rows.push_back({s.Text(0), s.Text(1), s.Text(2), s.Text(3)});
  });
  return rows;
}

// Writes the rows to one sheet named "list", with no title row unless the rows start with one.
void WriteWorkbook(const std::filesystem::path& file, const XlsRows& rows) {
  xls::WorkbookWriter book(file);
  book.addSheet("list");
  for (const auto& row : rows) book.addRow(row);
  book.save();
}

// 69,997 generated rows plus the three added below make 70,000. A sheet holds 65,536 rows, so the
// first sheet takes the titles and 65,535 rows. The second sheet takes the titles and the other
// 4,465 rows, which is 4,466 rows.
TEST_F(ListWorkbook, SeventyThousandRowsGiveTwoSheetsThatXlrdReads) {
  Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 69997) "
      "INSERT INTO PrivateServer (SERVER, PORT, STRATUM, COUNTRY) "
      "SELECT 'ntp' || i || '.example', 100 + i % 1000, 1 + i % 15, 'C' || (i % 40) FROM n");
  AddCatalogue("PrivateServer", "время.пример.рф", 123, 2, "Россия");
  AddCatalogue("PrivateServer", "時刻.例え.jp", 4123, 1, "日本");
  AddCatalogue("PrivateServer", "시간.예시.kr", 123, 3, "대한민국");
  auto& page = Open<TPrivateListPage>(kPrivatePage);
  TempFolder temp;
  const auto file = temp / "list.xls";
  page.ExportTo(QString::fromStdString(file.string()));
  EXPECT_EQ(TakeError(), "");
  // The export reads the table on its own, so the model still holds only its first page
  // afterwards.
  EXPECT_EQ(page.Model()->rowCount(), ServerTableModel::kPageRows)
      << "the export streams; the grid keeps its one page";

  const auto sheets = ReadWithXlrd(file, temp.path());
  ASSERT_EQ(sheets.size(), 2u);
  // The sheets of a multi-sheet export are numbered from 1.
  EXPECT_EQ(sheets[0].name, "1");
  EXPECT_EQ(sheets[1].name, "2");
  ASSERT_EQ(sheets[0].rows.size(), 65536u);
  ASSERT_EQ(sheets[1].rows.size(), 4466u);
  EXPECT_EQ(sheets[0].rows[0], kTitles);
  EXPECT_EQ(sheets[1].rows[0], kTitles);
  XlsRows data(sheets[0].rows.begin() + 1, sheets[0].rows.end());
  data.insert(data.end(), sheets[1].rows.begin() + 1, sheets[1].rows.end());
  // The data rows of both sheets, without their title rows and put together, must equal the table
  // in the grid's order.
  EXPECT_EQ(data, GridRows(*this));
  EXPECT_FALSE(sheets[0].columnWidths.empty()) << "column widths fitted on each sheet";
  EXPECT_FALSE(sheets[1].columnWidths.empty());
}

// A quote and a comma in the server name, and SQL text in the country, must come back unchanged
// through the export and LibreOffice's conversion to CSV.
TEST_F(ListWorkbook, LibreOfficeReadsTheExportAndAnEmptyListGivesTheTitleRow) {
  AddCatalogue("PrivateServer", "время.пример.рф", 123, 2, "Россия");
  AddCatalogue("PrivateServer", "時刻.例え.jp", 4123, 1, "日本");
  AddCatalogue("PrivateServer", "quote\"comma,.example", 123, 1, "x\" OR 1=1 --");
  auto& page = Open<TPrivateListPage>(kPrivatePage);
  TempFolder temp;
  page.ExportTo(QString::fromStdString((temp / "list.xls").string()));
  // With kCsvAllSheets, each sheet goes to its own CSV file, and list-1.csv holds the first sheet.
  ConvertWithLibreOffice(temp / "list.xls", kCsvAllSheets, temp.path(), temp.path());
  XlsRows expected{kTitles};
  for (const auto& row : GridRows(*this)) expected.push_back(row);
  EXPECT_EQ(ParseCsv(ReadFile(temp / "list-1.csv")), expected);

  Sql("DELETE FROM PrivateServer");
  page.Model()->Reload();
  page.ExportTo(QString::fromStdString((temp / "empty.xls").string()));
  const auto sheets = ReadWithXlrd(temp / "empty.xls", temp.path());
  ASSERT_EQ(sheets.size(), 1u);
  // An empty list still gives a workbook: one sheet with the writer's default name, holding only
  // the title row.
  EXPECT_EQ(sheets[0].name, xls::WorkbookWriter::kDefaultSheetName);
  EXPECT_EQ(sheets[0].rows, XlsRows{kTitles});
}

// The xlwt sheet mixes numbers stored as numbers with numbers stored as text ('4123', 2.0, ' 15
// '), leaves a row empty and has a cell with no country. The import must read the port and stratum
// in each form, skip the empty row and store an empty country.
TEST_F(ListWorkbook, ImportsWhatXlwtAndLibreOfficeWrote) {
  TempFolder temp;
  // xlwt: numbers as numbers and as text, a gap row, Cyrillic and CJK.
  const auto script = temp / "write.py";
  xls::test::WriteFile(script,
                       "import sys, xlwt\n"
                       "book = xlwt.Workbook(encoding='utf-8')\n"
                       "s = book.add_sheet('Servers')\n"
                       "rows = [['Server', 'Port', 'Stratum', 'Country'],\n"
                       "        ['ntp1.example.org', 123, 1, 'Germany'],\n"
                       "        ['время.пример.рф', '4123', 2.0, 'Россия'],\n"
                       "        None,\n"
                       "        ['時刻.例え.jp', 123, ' 15 ', None]]\n"
                       "for r, row in enumerate(rows):\n"
                       "    for c, v in enumerate(row or []):\n"
                       "        if v is not None: s.write(r, c, v)\n"
                       "book.add_sheet('ignored').write(1, 0, 'second sheet')\n"
                       "book.save(sys.argv[1])\n");
  const auto xlwtFile = temp / "xlwt.xls";
  ASSERT_EQ(
      xls::test::RunProgram({SDR_SYSTEM_PYTHON, script.string(), xlwtFile.string()}, temp.path())
          .exitCode,
      0)
      << "python3-xlwt is missing: run scripts/setup.sh";
  // LibreOffice: csv converted to xls.
  const auto csv = temp / "lo.csv";
  xls::test::WriteFile(csv,
                       "Server,Port,Stratum,Country\n"
                       "lo1.example,123,3,Schweiz\n"
                       ",,,\n"
                       "시간.예시.kr,1123,4,대한민국\n");
  ConvertWithLibreOffice(csv, "xls", temp.path(), temp.path(), "CSV:44,34,76,1");

  auto& page = Open<TPrivateListPage>(kPrivatePage);
  page.ImportFrom(QString::fromStdString(xlwtFile.string()));
  EXPECT_EQ(TakeError(), "");
  // The second xlwt sheet holds one text and no title row or list, so it is named in the notes and
  // not imported.
  EXPECT_EQ(TakeNotes(), "Sheet holding no server list, not imported: \"ignored\"");
  page.ImportFrom(QString::fromStdString((temp / "lo.xls").string()));
  EXPECT_EQ(TakeError(), "");
  // The empty ",,," row of the CSV adds no server and no note.
  EXPECT_EQ(TakeNotes(), "");
  // The rows of both files are added in the order they were imported: the xlwt file first, then
  // the LibreOffice file.
  EXPECT_EQ(Rows("PrivateServer"),
            (std::vector<ServerValues>{{"ntp1.example.org", 123, 1, "Germany"},
                                       {"время.пример.рф", 4123, 2, "Россия"},
                                       {"時刻.例え.jp", 123, 15, ""},
                                       {"lo1.example", 123, 3, "Schweiz"},
                                       {"시간.예시.kr", 1123, 4, "대한민국"}}));
  EXPECT_EQ(page.Model()->rowCount(), 5) << "the grid shows the imported rows";
}

// Formula cells take the result the saving program stored, as xlrd reads them; xlwt
// stores none, and the refusal says so. A workbook without a title row keeps its first
// server.
TEST_F(ListWorkbook, FormulaCellsAndWorkbooksWithoutTitleRowFromLibreOfficeAndXlwt) {
  // The imported values are the results that the saving program stored with each formula.
  // LibreOffice stores them, so its workbook imports. xlwt stores none, so its formula sheet is
  // refused.
  TempFolder temp;
  // LibreOffice: a flat ODF sheet with number and text formulas, converted to xls.
  const auto fods = temp / "formulas.fods";
  // Builds a cell with a formula and the result it stores. A number cell also carries
  // office:value, and a text cell has its result only in the paragraph.
  auto cell = [](const std::string& formula, const std::string& type, const std::string& value) {
    const std::string attrs = type == "float" ? " office:value=\"" + value + "\"" : "";
    return "<table:table-cell table:formula=\"of:=" + formula + "\" office:value-type=\"" + type +
           "\"" + attrs + "><text:p>" + value + "</text:p></table:table-cell>";
  };
  auto text = [](const std::string& value) {
    return "<table:table-cell office:value-type=\"string\"><text:p>" + value +
           "</text:p></table:table-cell>";
  };
  xls::test::WriteFile(
      fods,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:of=\"urn:oasis:names:tc:opendocument:xmlns:of:1.2\" office:version=\"1.2\" "
      "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\">"
      "<office:body><office:spreadsheet><table:table table:name=\"Formulas\">"
      "<table:table-row>" +
          text("Server") + text("Port") + text("Stratum") + text("Country") +
          "</table:table-row><table:table-row>" +
          cell("&quot;lo&quot;&amp;&quot;.example&quot;", "string", "lo.example") +
          cell("100+23", "float", "123") + cell("1+1", "float", "2") + text("Schweiz") +
          "</table:table-row><table:table-row>" + text("時刻.example") +
          cell("[.B2]*2", "float", "246") + cell("[.C2]+1", "float", "3") +
          cell("UPPER(&quot;jp&quot;)", "string", "JP") +
          "</table:table-row></table:table></office:spreadsheet></office:body>"
          "</office:document>\n");
  // LibreOffice calculates the formulas and stores their results in the xls it writes.
  ConvertWithLibreOffice(fods, "xls", temp.path(), temp.path());
  // LibreOffice from csv: no title row.
  xls::test::WriteFile(temp / "bare.csv",
                       "bare.example,4123,2,Österreich\nsecond.example,123,1,X\n");
  ConvertWithLibreOffice(temp / "bare.csv", "xls", temp.path(), temp.path(), "CSV:44,34,76,1");
  // xlwt: formulas without stored results, and a sheet without title row.
  const auto script = temp / "write.py";
  xls::test::WriteFile(script,
                       "import sys, xlwt\n"
                       "book = xlwt.Workbook(encoding='utf-8')\n"
                       "s = book.add_sheet('plain')\n"
                       "for r, row in enumerate([['xlwt.example', 123, 1, 'DE'],\n"
                       "                         ['xlwt2.example', 124, 2, 'DE']]):\n"
                       "    for c, v in enumerate(row): s.write(r, c, v)\n"
                       "f = book.add_sheet('formulas')\n"
                       "for c, v in enumerate(['Server', 'Port', 'Stratum', 'Country']):\n"
                       "    f.write(0, c, v)\n"
                       "f.write(1, 0, 'f.example'); f.write(1, 1, xlwt.Formula('100+23'))\n"
                       "f.write(1, 2, 1); f.write(1, 3, 'DE')\n"
                       "book.save(sys.argv[1])\n");
  const auto xlwtFile = temp / "xlwt.xls";
  ASSERT_EQ(
      xls::test::RunProgram({SDR_SYSTEM_PYTHON, script.string(), xlwtFile.string()}, temp.path())
          .exitCode,
      0);

  // What xlrd reads is what the import takes.
  const auto lo = xls::test::ReadWithXlrd(temp / "formulas.xls", temp.path());
  // Three rows: the titles and the two servers.
  ASSERT_EQ(lo.size(), 1u);
  ASSERT_EQ(lo[0].rows.size(), 3u);
  EXPECT_EQ(lo[0].rows[1], (std::vector<std::string>{"lo.example", "123", "2", "Schweiz"}));

  auto& page = Open<TPrivateListPage>(kPrivatePage);
  page.ImportFrom(QString::fromStdString((temp / "formulas.xls").string()));
  EXPECT_EQ(TakeError(), "");
  EXPECT_EQ(TakeNotes(), "");
  // The second row's port is [.B2]*2 with B2 = 123, so 246. Its stratum is [.C2]+1 with C2 = 2, so
  // 3. Its country is UPPER("jp"), so "JP".
  EXPECT_EQ(Rows("PrivateServer"), (std::vector<ServerValues>{{"lo.example", 123, 2, "Schweiz"},
                                                              {"時刻.example", 246, 3, "JP"}}));
  Sql("DELETE FROM PrivateServer");
  page.ImportFrom(QString::fromStdString((temp / "bare.xls").string()));
  EXPECT_EQ(TakeError(), "");
  // Without a title row, the first row is taken as a server and not dropped, and the notes name
  // the sheet.
  EXPECT_EQ(TakeNotes(),
            "Sheet without a title row; its first row was imported as a server: \"bare\"");
  EXPECT_EQ(Rows("PrivateServer"),
            (std::vector<ServerValues>{{"bare.example", 4123, 2, "Österreich"},
                                       {"second.example", 123, 1, "X"}}));
  Sql("DELETE FROM PrivateServer");
  page.ImportFrom(QString::fromStdString(xlwtFile.string()));
  // Sheet "formulas" comes after sheet "plain". The error names the first formula cell's sheet and
  // row, where row 2 is the row under the titles.
  EXPECT_EQ(TakeError().toStdString(),
            "\"" + xlwtFile.string() +
                "\", sheet \"formulas\", row 2: the cell holds a formula without a stored result: "
                "open the workbook in a spreadsheet program and save it");
  EXPECT_EQ(TakeNotes(),
            "Sheet without a title row; its first row was imported as a server: \"plain\"");
  // The rows imported from "plain" before the error stay stored.
  EXPECT_EQ(Rows("PrivateServer"), (std::vector<ServerValues>{{"xlwt.example", 123, 1, "DE"},
                                                              {"xlwt2.example", 124, 2, "DE"}}));
}

// The values cover the edges: ports 1 and 65535, stratum 15, two rows with the same country, CJK
// text and an empty country.
TEST_F(ListWorkbook, ExportThenImportGivesTheSameRows) {
  for (const ServerValues& v : std::vector<ServerValues>{{"b.example", 123, 1, "Deutschland"},
                                                         {"a.example", 65535, 15, "Deutschland"},
                                                         {"時刻.例え.jp", 1, 2, "日本"},
                                                         {"x.example", 123, 1, ""}}) {
    AddCatalogue("PrivateServer", v.server, v.port, v.stratum, v.country);
  }
  auto& page = Open<TPrivateListPage>(kPrivatePage);
  TempFolder temp;
  const QString file = QString::fromStdString((temp / "round.xls").string());
  page.ExportTo(file);
  const XlsRows before = GridRows(*this);
  Sql("DELETE FROM PrivateServer");
  page.ImportFrom(file);
  EXPECT_EQ(TakeError(), "");
  // Importing into the emptied table gives the same rows, read in the grid's order.
  EXPECT_EQ(GridRows(*this), before);
  // Imported again: added to what is there, duplicates and all.
  page.ImportFrom(file);
  EXPECT_EQ(GridRows(*this).size(), 2 * before.size());
}

// 70,000 rows fill two sheets when exported. Each sheet's title row is recognized, and no row is
// lost at the sheet boundary.
TEST_F(ListWorkbook, SeventyThousandRowsComeBackWholeThroughThePage) {
  Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70000) "
      "INSERT INTO PrivateServer (SERVER, PORT, STRATUM, COUNTRY) "
      "SELECT 'ntp' || i || '.example', 1 + i % 65535, 1 + i % 15, 'C' || (i % 40) FROM n");
  auto& page = Open<TPrivateListPage>(kPrivatePage);
  TempFolder temp;
  const QString file = QString::fromStdString((temp / "big.xls").string());
  page.ExportTo(file);
  ASSERT_EQ(TakeError(), "");
  const XlsRows before = GridRows(*this);
  Sql("DELETE FROM PrivateServer");
  // The model is reloaded after the table was emptied behind its back, before the import adds rows
  // to it.
  page.Model()->Reload();
  page.ImportFrom(file);
  EXPECT_EQ(TakeError(), "");
  EXPECT_EQ(TakeNotes(), "") << "both sheets carry the title row";
  const XlsRows after = GridRows(*this);
  ASSERT_EQ(after.size(), 70000u);
  EXPECT_EQ(after, before);
}

// A large workbook is read behind a progress dialog: the window's event loop runs
// throughout, and Cancel keeps the list as it was.
TEST_F(ListWorkbook, LargeImportAnswersMeanwhileAndCancelKeepsTheList) {
  // Two full sheets, each with the titles and 65,535 servers, make the file large enough that
  // reading it shows the progress dialog.
  TempFolder temp;
  const auto file = temp / "large.xls";
  {
    xls::WorkbookWriter book(file);
    for (int sheet = 1; sheet <= 2; ++sheet) {
      book.addSheet(std::to_string(sheet));
      book.addRow(kTitles);
      for (int r = 0; r < 65535; ++r) {
        book.addRow({"s" + std::to_string(sheet) + "-" + std::to_string(r) + ".example",
                     std::to_string(1 + r % 65535), std::to_string(1 + r % 15), "Country"});
      }
    }
    book.save();
  }
  AddCatalogue("PrivateServer", "kept.example", 123, 1, "Here");
  auto& page = Open<TPrivateListPage>(kPrivatePage);

  // Cancel as soon as the dialog shows: nothing of the file is stored.
  bool cancelled = false;
  // Runs when the dialog named ImportProgress appears. It takes a picture and cancels at once,
  // before any row is stored.
  WhenShown<QProgressDialog>(QStringLiteral("ImportProgress"), [&](QProgressDialog* dialog) {
    Screenshot(*dialog, "ListWorkbook-import-progress");
    cancelled = true;
    dialog->cancel();
  });
  page.ImportFrom(QString::fromStdString(file.string()));
  EXPECT_TRUE(cancelled) << "the progress dialog showed while the file was read";
  EXPECT_EQ(TakeError(), "") << "a cancel is no error";
  // Only the row that was stored before the cancelled import is left.
  EXPECT_EQ(Rows("PrivateServer"), (std::vector<ServerValues>{{"kept.example", 123, 1, "Here"}}));

  // Read to the end: the event loop ran meanwhile (a timer of the window kept firing).
  int ticks = 0;
  // This timer belongs to the test. It can only count ticks if the event loop runs while
  // ImportFrom reads the file.
  QTimer ticker;
  ticker.setInterval(20);
  QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
  ticker.start();
  page.ImportFrom(QString::fromStdString(file.string()));
  ticker.stop();
  EXPECT_EQ(TakeError(), "");
  EXPECT_GT(ticks, 0);
  // The row kept from before, plus 2 × 65,535 = 131,070 imported rows.
  EXPECT_EQ(Rows("PrivateServer").size(), 1u + 2 * 65535u);
}

// Bytes allocated and not yet freed in this process (the sanitizer's own count in its
// builds, where freed memory waits in quarantine and resident memory says little).
std::uint64_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || SDR_HAS_ASAN
  // Under AddressSanitizer, freed blocks wait in quarantine, so the sanitizer's own count of
  // allocated bytes is used.
  return __sanitizer_get_current_allocated_bytes();
#else
  // glibc's mallinfo2 uordblks: the bytes of blocks the allocator has handed out and that are not
  // yet freed.
  return mallinfo2().uordblks;
#endif
}

// A full sheet of ten columns of long texts, 71 MB: the list's four columns, then notes.
std::filesystem::path WriteWideWorkbook(const std::filesystem::path& file) {
  // Each row has the four list columns, then six note cells of about 155 characters, which the
  // import must read past without keeping them.
  xls::WorkbookWriter book(file);
  book.addSheet("wide");
  std::vector<std::string> titles = kTitles;
  for (int c = 4; c < 10; ++c) titles.push_back("Note " + std::to_string(c));
  book.addRow(titles);
  // 150 characters of filler in each note cell, so that the file grows past 70 MB.
  const std::string filler(150, 'n');
  for (int r = 0; r < 65535; ++r) {
    std::vector<std::string> row{"wide" + std::to_string(r) + ".example",
                                 std::to_string(1 + r % 65535), std::to_string(1 + r % 15),
                                 "Country"};
    for (int c = 4; c < 10; ++c)
      row.push_back(std::to_string(r) + "/" + std::to_string(c) + filler);
    book.addRow(row);
  }
  book.save();
  return file;
}

// The 71 MB workbook: the rows stream from the reader into the list, so this process does
// not grow with the file, the window's timers keep firing, and Cancel once rows have
// arrived keeps the list as it was.
TEST_F(ListWorkbook, SeventyOneMegabyteWorkbookStreamsIntoTheList) {
  // The file is written to the test output folder, not a temporary folder, and is removed at the
  // end of the test.
  const std::filesystem::path dir = std::filesystem::path(SDR_TEST_OUTPUT_DIR) / "large-workbooks";
  std::filesystem::create_directories(dir);
  const auto file = WriteWideWorkbook(dir / "wide-71mb.xls");
  const auto size = std::filesystem::file_size(file);
  // Checks that the file really is as large as the test needs.
  ASSERT_GT(size, 70'000'000u);
  AddCatalogue("PrivateServer", "kept.example", 123, 1, "Here");
  auto& page = Open<TPrivateListPage>(kPrivatePage);

  int shownValue = -1;
  WhenShown<QProgressDialog>(QStringLiteral("ImportProgress"), [&](QProgressDialog* dialog) {
    // Cancel once the bar shows rows read, not only while the reader opens the file.
    auto* waiting = new QTimer(dialog);
    QObject::connect(waiting, &QTimer::timeout, [&shownValue, dialog, waiting] {
      // A value of 0 or less means the reader is still opening the file. Cancelling then would not
      // test a cancel in the middle of the stream.
      if (dialog->value() <= 0) return;
      waiting->stop();
      shownValue = dialog->value();
      Screenshot(*dialog, "ListWorkbook-large-import-rows");
      dialog->cancel();
    });
    waiting->start(5);
  });
  page.ImportFrom(QString::fromStdString(file.string()));
  EXPECT_GT(shownValue, 0) << "rows arrived while the file was read";
  EXPECT_EQ(TakeError().toStdString(), "") << "a cancel is no error";
  EXPECT_EQ(Rows("PrivateServer"), (std::vector<ServerValues>{{"kept.example", 123, 1, "Here"}}));

  // Read to the end, the longest pause of the event loop measured between a timer's ticks.
  using Clock = std::chrono::steady_clock;
  Clock::duration longestGap{};
  auto last = Clock::now();
  auto gapEnd = last;
  QTimer ticker;
  ticker.setInterval(10);
  // On each tick, the time since the previous tick is taken as a pause of the event loop. The
  // longest pause is kept, along with when it ended.
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    if (now - last > longestGap) {
      longestGap = now - last;
      gapEnd = now;
    }
    last = now;
  });
  // Events still pending from the first import are processed before the heap baseline is read.
  Settle();
  const std::uint64_t before = LiveHeapBytes();
  std::uint64_t peak = before;
  // A second slot on the same timer samples the heap on each tick, so the peak is the highest
  // value seen while the import ran.
  QObject::connect(&ticker, &QTimer::timeout, [&] { peak = std::max(peak, LiveHeapBytes()); });
  const auto started = Clock::now();
  // The first pause is measured from the start of the import, not from when the timer was
  // connected.
  last = started;
  ticker.start();
  page.ImportFrom(QString::fromStdString(file.string()));
  ticker.stop();
  const auto took = Clock::now() - started;
  // How far the heap rose above the baseline at its highest point during the import.
  const std::uint64_t growth = peak - before;
  EXPECT_EQ(TakeError().toStdString(), "");
  const auto rows = Rows("PrivateServer");
  ASSERT_EQ(rows.size(), 1u + 65535u);
  // Last row, r = 65534: its port is 1 + 65534 % 65535 = 65535. Its stratum is 1 + 65534 % 15 = 1
  // + 14 = 15.
  EXPECT_EQ(rows.back(), (ServerValues{"wide65534.example", 65535, 1 + 65534 % 15, "Country"}));
  // Generous bounds (sanitizer build, a busy machine): a window frozen while FreeXL reads
  // or a reader holding the file's cells would be far beyond them.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count(), 3000);
  // The list's 65,535 rows are kept until stored; the file's 74 MB never are.
  EXPECT_LT(growth, size / 4) << "the heap grew by " << growth << " bytes";
  const auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf(
      "import %lld ms; longest pause of the event loop %lld ms, ending %lld ms in; "
      "heap growth %llu bytes\n",
      ms(took), ms(longestGap), ms(gapEnd - started), static_cast<unsigned long long>(growth));
  // The file is not in a temporary folder, so it is removed here.
  std::filesystem::remove(file);
}

TEST_F(ListWorkbook, EverySheetIsReadAndSheetsThatAreNoListAreNamed) {
  TempFolder temp;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, XlsRows>> sheets;
    std::vector<ServerValues> stored;
    std::string notes;
  };
  // Each case gives sheets with their rows, the rows the table must hold afterwards, and the notes
  // text. An empty notes text means no sheet is named.
  const Case cases[] = {
      {"servers on the second sheet, a note on the first",
       {{"Read me", {{"Servers of the lab, see the next sheet"}}},
        {"Servers", {kTitles, {"a.example", "123", "1", "X"}, {"b.example", "124", "2", "Y"}}}},
       {{"a.example", 123, 1, "X"}, {"b.example", 124, 2, "Y"}},
       "Sheet holding no server list, not imported: \"Read me\""},
      {"titles of another language, an empty sheet passed over",
       {{"leer", {}},
        {"de", {{"Server", "Port", "Stratum", "Land"}, {"c.example", "1", "3", "DE"}}},
        {"ja", {{"サーバー", "ポート", "ストラタム", "国"}, {"d.example", "2", "4", "JP"}}}},
       {{"c.example", 1, 3, "DE"}, {"d.example", 2, 4, "JP"}},
       ""},
      {"no title row: the first server is kept and the sheet named",
       {{"bare", {{"e.example", "123", "1", "X"}, {"f.example", "123", "2", "X"}}}},
       {{"e.example", 123, 1, "X"}, {"f.example", 123, 2, "X"}},
       "Sheet without a title row; its first row was imported as a server: \"bare\""},
      {"titles in another column order: each cell read by its column's title",
       {{"moved",
         {{"Country", "Stratum", "server", " Port "},
          {"AT", "2", "h.example", "1123"},
          {"", "", "", ""},
          {"CH", "1", "i.example", "123"}}},
        {"ja", {{"ポート", "サーバー", "国", "ストラタム"}, {"124", "j.example", "JP", "3"}}},
        {"plain", {kTitles, {"k.example", "125", "4", "X"}}}},
       {{"h.example", 1123, 2, "AT"},
        {"i.example", 123, 1, "CH"},
        {"j.example", 124, 3, "JP"},
        {"k.example", 125, 4, "X"}},
       ""},
      {"titles of the user's own above servers",
       {{"own", {{"Host", "UDP port", "Level", "Where"}, {"g.example", "123", "1", "X"}}}},
       {{"g.example", 123, 1, "X"}},
       ""},
  };
  auto& page = Open<TPrivateListPage>(kPrivatePage);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("DELETE FROM PrivateServer");
    // The same file name is reused. The writer replaces the file for each case, and the table is
    // emptied first.
    const auto file = temp / "sheets.xls";
    {
      // The writer lives in its own block, so it is gone before the import opens the file.
      xls::WorkbookWriter book(file);
      for (const auto& [name, rows] : c.sheets) {
        book.addSheet(name);
        for (const auto& row : rows) book.addRow(row);
      }
      book.save();
    }
    page.ImportFrom(QString::fromStdString(file.string()));
    EXPECT_EQ(TakeError(), "");
    EXPECT_EQ(TakeNotes().toStdString(), c.notes);
    EXPECT_EQ(Rows("PrivateServer"), c.stored);
  }
  // A bad row on a later sheet names the sheet; the rows before it stay.
  Sql("DELETE FROM PrivateServer");
  // A bad row on the second sheet, in row 2 under the titles. The first sheet's row was stored
  // before the error and stays.
  const auto file = temp / "bad.xls";
  {
    xls::WorkbookWriter book(file);
    book.addSheet("1");
    book.addRow(kTitles);
    book.addRow({"a.example", "123", "1", "X"});
    book.addSheet("2");
    book.addRow(kTitles);
    book.addRow({"b.example", "port", "1", "X"});
    book.save();
  }
  page.ImportFrom(QString::fromStdString(file.string()));
  EXPECT_EQ(TakeError().toStdString(),
            "\"" + file.string() +
                "\", sheet \"2\", row 2: the port is not a whole number from 1 to 65535: \"port\"");
  EXPECT_EQ(Rows("PrivateServer"), (std::vector<ServerValues>{{"a.example", 123, 1, "X"}}));
}

// Rows are counted as in the spreadsheet, with the titles in row 1. In the first case, rows 2 and
// 3 are stored and row 4 ("abc") stops the import, so 2 rows stay.
TEST_F(ListWorkbook, ABadRowStopsTheImportThereAndEarlierRowsStay) {
  TempFolder temp;
  struct Case {
    const char* what;
    XlsRows rows;
    std::size_t stored;
    std::string error;  // what the box says after the file name
  };
  // One character past the 255 that a server may have.
  const std::string long256(256, 'x');
  const Case cases[] = {
      {"port not a number",
       {kTitles,
        {"a", "123", "1", "X"},
        {"b", "1", "2", "X"},
        {"c", "abc", "1", "X"},
        {"d", "123", "1", "X"}},
       2,
       "\", row 4: the port is not a whole number from 1 to 65535: \"abc\""},
      {"stratum with decimals",
       {kTitles, {"a", "123", "1", "X"}, {"b", "123", "2.5", "X"}},
       1,
       "\", row 3: the stratum is not a whole number from 1 to 15: \"2.5\""},
      {"port out of range",
       {kTitles, {"a", "70000", "1", "X"}},
       0,
       "\", row 2: the port is not a whole number from 1 to 65535: \"70000\""},
      {"empty stratum",
       {kTitles, {"a", "123", "", "X"}},
       0,
       "\", row 2: the stratum is not a whole number from 1 to 15: \"\""},
      {"no server",
       {kTitles, {"a", "123", "1", ""}, {"", "123", "1", "X"}},
       1,
       "\", row 3: the server is empty"},
      {"server too long",
       {kTitles, {long256, "123", "1", "X"}},
       0,
       "\", row 2: the server is longer than 255 characters"},
  };
  auto& page = Open<TPrivateListPage>(kPrivatePage);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("DELETE FROM PrivateServer");
    const auto file = temp / "bad.xls";
    WriteWorkbook(file, c.rows);
    page.ImportFrom(QString::fromStdString(file.string()));
    EXPECT_EQ(TakeError().toStdString(), "\"" + file.string() + c.error);
    EXPECT_EQ(Rows("PrivateServer").size(), c.stored);
    // The grid shows exactly the rows that stayed, so the model was reloaded after the error.
    EXPECT_EQ(page.Model()->rowCount(), static_cast<int>(c.stored));
  }
  // Not a workbook at all: the reader's error, nothing stored.
  Sql("DELETE FROM PrivateServer");
  // 4,096 identical bytes, which are no workbook. The reader's error is shown and names the file.
  xls::test::WriteFile(temp / "damaged.xls", std::string(4096, '\x5a'));
  page.ImportFrom(QString::fromStdString((temp / "damaged.xls").string()));
  const QString error = TakeError();
  EXPECT_TRUE(error.contains(QString::fromStdString((temp / "damaged.xls").string())))
      << error.toStdString();
  EXPECT_TRUE(Rows("PrivateServer").empty());
  // An export into a folder that does not exist: the writer's error in the box.
  page.ExportTo(QString::fromStdString((temp / "missing" / "list.xls").string()));
  EXPECT_TRUE(TakeError().contains("missing")) << "the box names the file";
  // The export stops the grid's drawing while it runs. This checks that drawing is turned back on
  // after a failure.
  EXPECT_TRUE(page.Grid()->updatesEnabled()) << "drawing resumes after an error";
}

TEST_F(ListWorkbook, FileDialogsOfTheButtons) {
  TempFolder temp;
  // The desktop folder is set through an XDG user-dirs.dirs file under XDG_CONFIG_HOME. The first
  // export's dialog must start in that folder.
  const auto desktop = temp / "Schreibtisch";
  std::filesystem::create_directories(desktop);
  const auto config = temp / "config";
  std::filesystem::create_directories(config);
  xls::test::WriteFile(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + desktop.string() + "\"\n");
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = oldConfig != nullptr ? oldConfig : "";
  // The environment is changed for this process and restored at the end of the test.
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);

  AddCatalogue("PrivateServer", "ntp.example", 123, 1, "Schweiz");
  auto& page = Open<TPrivateListPage>(kPrivatePage);
  const auto elsewhere = temp / "elsewhere";
  std::filesystem::create_directories(elsewhere);

  struct Seen {
    QString folder, name, filter, suffix;
    bool saving = false;
  } seen;
  // Registers a handler for the next file dialog. It records the dialog's folder, file name,
  // filters, suffix and mode, then selects the given file and accepts it.
  auto choose = [&](const std::filesystem::path& file) {
    WhenShown<QFileDialog>({}, [&seen, file](QFileDialog* dialog) {
      seen.folder = dialog->directory().absolutePath();
      // fileNameEdit is the name field of Qt's own dialog. When the dialog has no such field, the
      // name stays empty.
      seen.name = dialog->findChild<QLineEdit*>("fileNameEdit") != nullptr
                      ? dialog->findChild<QLineEdit*>("fileNameEdit")->text()
                      : QString();
      seen.filter = dialog->nameFilters().join("|");
      seen.suffix = dialog->defaultSuffix();
      seen.saving = dialog->acceptMode() == QFileDialog::AcceptSave;
      dialog->selectFile(QString::fromStdString(file.string()));
      // Accepts through QDialog::accept, as the dialog's own button does.
      static_cast<QDialog*>(dialog)->accept();  // as the dialog's own button does
    });
  };

  // First export: the desktop folder, the page's title as the name, the suffix added.
  choose(elsewhere / "servers");
  page.ExportButton()->click();
  Settle();
  EXPECT_TRUE(seen.saving);
  EXPECT_EQ(seen.folder.toStdString(), desktop.string());
  EXPECT_EQ(seen.name, T(27));
  EXPECT_TRUE(seen.filter.endsWith(" (*.xls)")) << seen.filter.toStdString();
  EXPECT_EQ(seen.suffix, "xls");
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "servers.xls"));
  // The folder of the last export is stored as InitialDir with a trailing slash, and the next
  // dialog opens there.
  EXPECT_EQ(db_->ReadString("InitialDir", ""), elsewhere.string() + "/");

  // Again into the same file: the dialog asks before replacing it.
  AddCatalogue("PrivateServer", "second.example", 123, 1, "Schweiz");
  // Answers the next message box Yes, so the overwrite question replaces the file.
  Answer("", QMessageBox::Yes);
  choose(elsewhere / "servers.xls");
  page.ExportButton()->click();
  Settle();
  EXPECT_EQ(seen.folder.toStdString(), elsewhere.string()) << "InitialDir is used";
  EXPECT_EQ(asked_.size(), 1) << "overwrite question";
  // The title row and the two servers now in the table show that the file was written again.
  EXPECT_EQ(xls::WorkbookReader(elsewhere / "servers.xls").rowCount(), 3u) << "replaced";

  // Import through its button: the open dialog, then the rows.
  Sql("DELETE FROM PrivateServer");
  choose(elsewhere / "servers.xls");
  page.ImportButton()->click();
  Settle();
  EXPECT_FALSE(seen.saving);
  // The imported rows: the two servers of the second export.
  EXPECT_EQ(Rows("PrivateServer").size(), 2u);

  // Cancel does nothing.
  WhenShown<QFileDialog>({}, [](QFileDialog* dialog) { dialog->reject(); });
  page.ImportButton()->click();
  Settle();
  EXPECT_EQ(Rows("PrivateServer").size(), 2u);

  // Puts XDG_CONFIG_HOME back as it was. It is unset when it was not set before.
  if (oldConfig != nullptr) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace sdr::config::test
