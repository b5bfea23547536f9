#include "config/ImportXls.h"

#include <charconv>
#include <climits>

#include "config/EntryRefusal.h"
#include "lang/LangExtra.h"
#include "lang/LangUnit.h"
#include "store/ServerEntry.h"
#include "store/SvcSdrDB.h"
#include "xls/WorkbookReader.h"

namespace sdr::config {
namespace {

constexpr int kColumns = 4;

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A whole number in [low, high], as a spreadsheet cell's text gives it.
std::optional<int> WholeNumber(const std::string& text, int low, int high) {
  const std::string t = Trimmed(text);
  const char* begin = t.data();
  if (!t.empty() && t.front() == '+') ++begin;
  int value = 0;
  const auto [end, ec] = std::from_chars(begin, t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

struct Cells {
  std::string server, port, stratum, country;
  // Formula cells whose stored result is empty, by column.
  bool emptyFormula[4] = {false, false, false, false};

  bool empty() const {
    return server.empty() && Trimmed(port).empty() && Trimmed(stratum).empty() && country.empty() &&
           !emptyFormula[0] && !emptyFormula[1] && !emptyFormula[2] && !emptyFormula[3];
  }
};

Cells ReadCells(const xls::WorkbookReader& book, std::uint32_t row) {
  Cells cells{Trimmed(book.cellText(row, 0)), book.cellText(row, 1), book.cellText(row, 2),
              Trimmed(book.cellText(row, 3))};
  for (std::uint32_t c = 0; c < 4; ++c) cells.emptyFormula[c] = book.isEmptyFormula(row, c);
  return cells;
}

// The row as a server, or why it is none (in the window's language).
std::optional<ServerValues> Parse(const Cells& cells, std::string& why) {
  const std::optional<int> port = WholeNumber(cells.port, INT_MIN, INT_MAX);
  const std::optional<int> stratum = WholeNumber(cells.stratum, INT_MIN, INT_MAX);
  const std::optional<store::ServerRefusal> refusal =
      store::CheckServerEntry(cells.server, port.value_or(0), stratum.value_or(0), cells.country);
  if (!refusal) return ServerValues{cells.server, *port, *stratum, cells.country};
  // Which cell: a formula without a stored result says so; a number shows its text.
  QString text;
  switch (*refusal) {
    case store::ServerRefusal::EmptyServer:
      text = cells.emptyFormula[0] ? ExtraText(lang::ExtraText::FormulaWithoutResult)
                                   : WindowRefusalText(*refusal);
      break;
    case store::ServerRefusal::PortOutOfRange:
      text = WindowRefusalText(*refusal) + QStringLiteral(": \"") +
             QString::fromStdString(cells.port) + QLatin1Char('"');
      if (cells.emptyFormula[1]) text = ExtraText(lang::ExtraText::FormulaWithoutResult);
      break;
    case store::ServerRefusal::StratumOutOfRange:
      text = WindowRefusalText(*refusal) + QStringLiteral(": \"") +
             QString::fromStdString(cells.stratum) + QLatin1Char('"');
      if (cells.emptyFormula[2]) text = ExtraText(lang::ExtraText::FormulaWithoutResult);
      break;
    default:
      text = WindowRefusalText(*refusal);
      break;
  }
  why = text.toStdString();
  return std::nullopt;
}

// The list's title row (Server, Port, Stratum, Country) in any of the nine languages: an
// exported list keeps its titles in the language of the window that wrote it.
bool IsTitleRow(const Cells& cells) {
  const std::string texts[kColumns] = {cells.server, Trimmed(cells.port), Trimmed(cells.stratum),
                                       cells.country};
  constexpr int kTitles[kColumns] = {29, 31, 32, 28};
  for (int language = 1; language <= lang::kLanguageCount; ++language) {
    const lang::TextTable& table = lang::LanguageTable(language);
    bool all = true;
    for (int c = 0; c < kColumns && all; ++c) {
      const std::string_view title = table[static_cast<std::size_t>(kTitles[c])];
      all = QString::fromStdString(texts[c]).compare(
                QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())),
                Qt::CaseInsensitive) == 0;
    }
    if (all) return true;
  }
  return false;
}

QString Note(lang::ExtraText text, const std::string& sheet) {
  return ExtraText(text) + QStringLiteral(" \"") + QString::fromStdString(sheet) + QLatin1Char('"');
}

}  // namespace

int ImportXlsToTable(const QString& fileName, store::TSdrDataBase& db, ServerTable table,
                     QStringList* notes, const std::function<bool()>& keepGoing) {
  const std::string file = fileName.toStdString();
  xls::WorkbookReader book(file, xls::WorkbookReader::kDefaultTimeLimit, keepGoing);
  QStringList noted;
  std::vector<ServerValues> values;
  std::string error;
  for (std::uint32_t sheet = 0; sheet < book.sheetCount() && error.empty(); ++sheet) {
    book.selectSheet(sheet);
    const std::string name = book.sheetName(sheet);
    // The sheet's extent, not cells / columns: sheets of other programs may have gaps.
    const std::uint32_t rows = book.rowCount();
    std::uint32_t first = 0;
    while (first < rows && ReadCells(book, first).empty()) ++first;
    if (first == rows) continue;  // an empty sheet holds nothing to lose

    const Cells head = ReadCells(book, first);
    std::string why;
    std::uint32_t from = first + 1;
    if (IsTitleRow(head)) {
      // rows from the one below the titles
    } else if (Parse(head, why)) {
      from = first;
      noted << Note(lang::ExtraText::ImportNoTitleRow, name);
    } else {
      // Titles of the user's own above servers: a title row all the same. Anything else is
      // not a list.
      std::uint32_t next = first + 1;
      while (next < rows && ReadCells(book, next).empty()) ++next;
      const bool headNumbers = WholeNumber(head.port, 0, 65535) || WholeNumber(head.stratum, 0, 15);
      if (headNumbers || next == rows || !Parse(ReadCells(book, next), why)) {
        noted << Note(lang::ExtraText::ImportSheetNotList, name);
        continue;
      }
    }
    for (std::uint32_t r = from; r < rows; ++r) {
      // The window answers (and may cancel) while the rows are parsed too, not only while
      // the file is read.
      if (keepGoing && r % 1024 == 0 && !keepGoing()) throw xls::ReadCancelled(file + ": cancelled");
      const Cells cells = ReadCells(book, r);
      if (cells.empty()) continue;
      if (std::optional<ServerValues> row = Parse(cells, why)) {
        values.push_back(std::move(*row));
      } else {
        // Rows as a spreadsheet program numbers them (from 1).
        const auto word = [](lang::ExtraText w) { return ExtraText(w).toStdString(); };
        error =
            "\"" + file + "\"" +
            (book.sheetCount() > 1 ? ", " + word(lang::ExtraText::WordSheet) + " \"" + name + "\""
                                   : std::string()) +
            ", " + word(lang::ExtraText::WordRow) + " " + std::to_string(r + 1) + ": " + why;
        break;
      }
    }
  }
  if (notes != nullptr) *notes = noted;
  // The rows before a bad one stay, in one transaction.
  AppendServers(db, table, values);
  if (!error.empty()) throw ImportError(error, static_cast<int>(values.size()));
  return static_cast<int>(values.size());
}

}  // namespace sdr::config
