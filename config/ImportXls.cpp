#include "config/ImportXls.h"

#include <charconv>

#include "store/SettingsCodec.h"
#include "store/StoreError.h"
#include "store/SvcSdrDB.h"
#include "xls/WorkbookReader.h"

namespace sdr::config {
namespace {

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

}  // namespace

int ImportXlsToTable(const QString& fileName, store::TSdrDataBase& db, ServerTable table) {
  const std::string file = fileName.toStdString();
  const xls::WorkbookReader book(file);  // the first sheet
  // The sheet's extent, not cells / columns: sheets of other programs may have gaps.
  const std::uint32_t rows = book.rowCount();
  std::vector<ServerValues> values;
  std::string error;
  for (std::uint32_t r = 1; r < rows && error.empty(); ++r) {
    const std::string server = Trimmed(book.cellText(r, 0));
    const std::string port = book.cellText(r, 1);
    const std::string stratum = book.cellText(r, 2);
    const std::string country = Trimmed(book.cellText(r, 3));
    if (server.empty() && Trimmed(port).empty() && Trimmed(stratum).empty() && country.empty()) {
      continue;
    }
    // Rows as a spreadsheet program numbers them (from 1).
    const std::string where = "\"" + file + "\", row " + std::to_string(r + 1) + ": ";
    const std::optional<int> portValue = WholeNumber(port, 1, 65535);
    const std::optional<int> stratumValue = WholeNumber(stratum, 1, 15);
    if (server.empty()) {
      error = where + "the server is empty";
    } else if (!portValue) {
      error = where + "the port \"" + port + "\" is not a whole number from 1 to 65535";
    } else if (!stratumValue) {
      error = where + "the stratum \"" + stratum + "\" is not a whole number from 1 to 15";
    } else {
      try {
        store::codec::CheckText("the server", server, store::kMaxValueLength);
        store::codec::CheckText("the country", country, store::kMaxValueLength);
        values.push_back({server, *portValue, *stratumValue, country});
      } catch (const store::StoreError& e) {
        error = where + e.what();
      }
    }
  }
  // The rows before a bad one stay, in one transaction.
  AppendServers(db, table, values);
  if (!error.empty()) throw ImportError(error, static_cast<int>(values.size()));
  return static_cast<int>(values.size());
}

}  // namespace sdr::config
