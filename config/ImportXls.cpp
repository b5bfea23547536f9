#include "config/ImportXls.h"

#include <array>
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

// Which column holds SERVER, PORT, STRATUM and COUNTRY.
using ColumnOrder = std::array<std::size_t, kColumns>;
constexpr ColumnOrder kListOrder = {0, 1, 2, 3};

Cells ReadCells(const std::vector<xls::ReadCell>& row, const ColumnOrder& order) {
  const auto text = [&row](std::size_t c) { return c < row.size() ? row[c].text : std::string(); };
  Cells cells{Trimmed(text(order[0])), text(order[1]), text(order[2]), Trimmed(text(order[3]))};
  for (std::size_t field = 0; field < kColumns; ++field) {
    if (order[field] < row.size()) cells.emptyFormula[field] = row[order[field]].emptyFormula;
  }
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

// The list's title row (Server, Port, Stratum, Country) in any of the nine languages, in
// any order of the four columns: an exported list keeps its titles in the language of the
// window that wrote it, and a user may have moved its columns. Which column holds which
// field, or nothing when the row is no such title row.
std::optional<ColumnOrder> TitleColumns(const std::vector<xls::ReadCell>& row) {
  constexpr int kTitles[kColumns] = {29, 31, 32, 28};
  QString texts[kColumns];
  for (std::size_t c = 0; c < kColumns; ++c) {
    texts[c] = c < row.size() ? QString::fromStdString(Trimmed(row[c].text)) : QString();
  }
  for (int language = 1; language <= lang::kLanguageCount; ++language) {
    const lang::TextTable& table = lang::LanguageTable(language);
    ColumnOrder order{};
    bool taken[kColumns] = {false, false, false, false};
    bool all = true;
    for (std::size_t field = 0; field < kColumns && all; ++field) {
      const std::string_view title = table[static_cast<std::size_t>(kTitles[field])];
      const QString wanted = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
      all = false;
      for (std::size_t c = 0; c < kColumns && !all; ++c) {
        if (!taken[c] && texts[c].compare(wanted, Qt::CaseInsensitive) == 0) {
          order[field] = c;
          taken[c] = true;
          all = true;
        }
      }
    }
    if (all) return order;
  }
  return std::nullopt;
}

QString Note(lang::ExtraText text, const std::string& sheet) {
  return ExtraText(text) + QStringLiteral(" \"") + QString::fromStdString(sheet) + QLatin1Char('"');
}

// A bad row: the rows before it are stored, the reading stops.
struct StopReading {};

// Takes the rows as the reader sends them and stores the servers among them, a few hundred
// rows per transaction, so neither the rows nor one long write hold up the window. Decides
// per sheet from its first non-empty row (and the one after, for titles of the user's own)
// whether the sheet is a list.
class ListRows final : public xls::RowSink {
 public:
  using Progress = std::function<void(std::uint32_t, std::uint32_t)>;
  ListRows(std::string file, store::TSdrDataBase& db, ServerTable table, const Progress& progress)
      : file_(std::move(file)), db_(db), table_(table), progress_(progress) {}

  void sheet(std::uint32_t, std::uint32_t count, const std::string& name, std::uint32_t rows,
             std::uint32_t) override {
    finishSheet();
    multipleSheets_ = count > 1;
    rows_ = rows;
    name_ = name;
    order_ = kListOrder;
    state_ = State::FirstRow;
  }

  void row(std::uint32_t row, const std::vector<xls::ReadCell>& cells) override {
    if (progress_) progress_(row, rows_);
    if (state_ == State::FirstRow) {
      if (const std::optional<ColumnOrder> order = TitleColumns(cells)) {
        // Rows from the one below the titles, each cell by its column's title.
        order_ = *order;
        state_ = State::Servers;
        return;
      }
    }
    Cells read = ReadCells(cells, order_);
    if (read.empty()) return;
    std::string why;
    switch (state_) {
      case State::FirstRow:
        if (Parse(read, why)) {
          noted_ << Note(lang::ExtraText::ImportNoTitleRow, name_);
          state_ = State::Servers;
          add(row, read);
        } else {
          head_ = std::move(read);
          state_ = State::SecondRow;
        }
        return;
      case State::SecondRow: {
        // Titles of the user's own above servers: a title row all the same. Anything else
        // is not a list.
        const bool headNumbers =
            WholeNumber(head_.port, 0, 65535) || WholeNumber(head_.stratum, 0, 15);
        if (headNumbers || !Parse(read, why)) {
          noted_ << Note(lang::ExtraText::ImportSheetNotList, name_);
          state_ = State::NotList;
          return;
        }
        state_ = State::Servers;
        add(row, read);
        return;
      }
      case State::Servers:
        add(row, read);
        return;
      case State::NotList:
        return;
    }
  }

  // After the last sheet: a sheet of one row that is neither titles nor a server is no list.
  void finishSheet() {
    if (state_ == State::SecondRow) noted_ << Note(lang::ExtraText::ImportSheetNotList, name_);
    state_ = State::NotList;
  }

  // Stores the rows still waiting.
  void flush() {
    if (pending_.empty()) return;
    const auto ids = AppendServers(db_, table_, pending_);
    ranges_.push_back(ids);
    stored_ += static_cast<int>(pending_.size());
    pending_.clear();
  }
  // Takes back every row stored: the table is as it was.
  void undo() {
    DeleteServerRanges(db_, table_, ranges_);
    ranges_.clear();
    stored_ = 0;
  }

  int stored() const { return stored_; }
  const QStringList& noted() const { return noted_; }
  const std::string& error() const { return error_; }

 private:
  enum class State { FirstRow, SecondRow, Servers, NotList };

  void add(std::uint32_t row, const Cells& cells) {
    std::string why;
    if (std::optional<ServerValues> server = Parse(cells, why)) {
      pending_.push_back(std::move(*server));
      if (pending_.size() == kRowsPerWrite) flush();
      return;
    }
    // Rows as a spreadsheet program numbers them (from 1).
    const auto word = [](lang::ExtraText w) { return ExtraText(w).toStdString(); };
    error_ = "\"" + file_ + "\"" +
             (multipleSheets_ ? ", " + word(lang::ExtraText::WordSheet) + " \"" + name_ + "\""
                              : std::string()) +
             ", " + word(lang::ExtraText::WordRow) + " " + std::to_string(row + 1) + ": " + why;
    throw StopReading{};
  }

  static constexpr std::size_t kRowsPerWrite = 512;

  std::string file_;
  store::TSdrDataBase& db_;
  ServerTable table_;
  const Progress& progress_;
  std::string name_;
  std::uint32_t rows_ = 0;
  bool multipleSheets_ = false;
  State state_ = State::NotList;
  ColumnOrder order_ = kListOrder;
  Cells head_;
  std::vector<ServerValues> pending_;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges_;
  int stored_ = 0;
  QStringList noted_;
  std::string error_;
};

}  // namespace

int ImportXlsToTable(const QString& fileName, store::TSdrDataBase& db, ServerTable table,
                     QStringList* notes, const std::function<bool()>& keepGoing,
                     const std::function<void(std::uint32_t, std::uint32_t)>& progress) {
  const std::string file = fileName.toStdString();
  ListRows rows(file, db, table, progress);
  try {
    // Only the list's four columns cross from the reader: a wide sheet costs no memory here.
    xls::ReadWorkbookRows(file, rows, xls::ReadOptions{{}, keepGoing, kColumns});
    rows.finishSheet();
  } catch (const StopReading&) {
    // A bad row: the rows before it stay.
  } catch (...) {
    // Cancelled, a file that turned out unreadable, or the database: the table as it was.
    try {
      rows.undo();
    } catch (const std::exception&) {
      // The first error is the one to report.
    }
    if (notes != nullptr) *notes = rows.noted();
    throw;
  }
  rows.flush();
  if (notes != nullptr) *notes = rows.noted();
  if (!rows.error().empty()) throw ImportError(rows.error(), rows.stored());
  return rows.stored();
}

}  // namespace sdr::config
