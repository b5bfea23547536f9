/*
 * Reads an XML server list with expat and stores it in the CommonServer table. ParseCommonList
 * runs Reader over the text, accepts only a Servers root with a time attribute, checks every
 * Server through CheckServerEntry and puts it in the list or among the refused entries.
 * StoreCommonList replaces the CommonServer rows and the stored list time. LoadBundledCommonList
 * does the same from the file BundledCommonListFile finds, but only while the table is empty.
 */
#include "store/CommonList.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "common/SettingsKeys.h"
#include "store/Schema.h"
#include "store/ServerEntry.h"
#include "store/SettingsTable.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

namespace sdr::store {

namespace {

constexpr int kMaxDepth = 64;

// A decimal number filling the whole text (spaces around it allowed); nothing for any
// other text.
std::optional<std::int64_t> Number(std::string_view text) {
  // Example: " +42 " becomes 42, "4x" and "" give nothing, and "99999999999999999999" becomes
  // INT64_MAX.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // On overflow from_chars still moves ptr past every digit, so a long number passes this test and
  // reaches the range case below.
  if (text.empty() || ec == std::errc::invalid_argument || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  // Beyond 64 bits: a number all the same, and out of every range.
  if (ec == std::errc::result_out_of_range) return text[0] == '-' ? INT64_MIN : INT64_MAX;
  return value;
}

// Reads the document with expat, keeping only what the list needs: the top-level
// element's name and time attribute, and for each Server child the direct text of its
// Name, Port, Stratum and Country children.
class Reader {
 public:
  // The parser treats the input as UTF-8 and calls back into this object through its user data.
  Reader() : parser_(XML_ParserCreate("UTF-8")) {
    if (parser_ == nullptr) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Reader::Start, &Reader::End);
    XML_SetCharacterDataHandler(parser_, &Reader::Text);
    // No document type, so no entity can be declared, let alone expanded.
    XML_SetStartDoctypeDeclHandler(parser_, &Reader::Doctype);
    XML_SetEntityDeclHandler(parser_, &Reader::Entity);
    // Parameter entities are never parsed, so external subsets are never loaded.
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~Reader() { XML_ParserFree(parser_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // False with `error` set when the document is not well-formed or refused.
  bool Parse(std::string_view document, std::string& error) {
    const char* data = document.data();
    std::size_t left = document.size();
    // expat takes int lengths: a larger document goes in parts.
    constexpr std::size_t kPart = std::size_t{1} << 30;
    do {
      const std::size_t part = std::min(left, kPart);
      const bool last = part == left;
      if (XML_Parse(parser_, data, static_cast<int>(part), last ? XML_TRUE : XML_FALSE) !=
          XML_STATUS_OK) {
        // The refusal reason is reported in place of the generic abort error that XML_StopParser
        // causes; expat counts columns from 0, hence the +1.
        const std::string why =
            refusal_.empty() ? XML_ErrorString(XML_GetErrorCode(parser_)) : refusal_;
        error = why + " at line " + std::to_string(XML_GetCurrentLineNumber(parser_)) +
                ", column " + std::to_string(XML_GetCurrentColumnNumber(parser_) + 1);
        return false;
      }
      data += part;
      left -= part;
    } while (left > 0);
    return true;
  }

  std::string root;
  std::optional<std::string> time;
  std::vector<CommonListEntry> servers;
  // Port and Stratum texts of each server, in the same order.
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> numbers;

 private:
  enum class Field { None, Name, Port, Stratum, Country };

  // The first reason is kept; stopping non-resumably makes the running XML_Parse call fail.
  void Refuse(const char* why) {
    if (refusal_.empty()) refusal_ = why;
    XML_StopParser(parser_, XML_FALSE);
  }

  static void XMLCALL Start(void* self, const XML_Char* name, const XML_Char** attributes) {
    auto& r = *static_cast<Reader*>(self);
    // The depth is counted before the check, so End's decrement stays balanced for elements that
    // are opened.
    if (++r.depth_ > kMaxDepth) {
      r.Refuse("nesting deeper than 64 levels");
      return;
    }
    const std::string_view element(name);
    if (r.depth_ == 1) {
      r.root = element;
      // Attributes come as name and value pairs ending in a null name.
      for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
        if (std::string_view(a[0]) == "time") r.time = a[1];
      }
    } else if (r.depth_ == 2 && r.root == "Servers" && element == "Server") {
      r.inServer_ = true;
      r.servers.emplace_back();
      r.numbers.emplace_back();
    } else if (r.depth_ == 3 && r.inServer_) {
      // An unknown child becomes Field::None and its text is dropped; clearing text_ for each
      // field is what lets a repeated field's later value win.
      r.field_ = element == "Name"      ? Field::Name
                 : element == "Port"    ? Field::Port
                 : element == "Stratum" ? Field::Stratum
                 : element == "Country" ? Field::Country
                                        : Field::None;
      r.text_.clear();
    }
  }

  static void XMLCALL End(void* self, const XML_Char*) {
    auto& r = *static_cast<Reader*>(self);
    if (r.depth_ == 3 && r.inServer_ && r.field_ != Field::None) {
      // When a field occurs twice, the later one counts.
      CommonListEntry& entry = r.servers.back();
      auto& [port, stratum] = r.numbers.back();
      switch (r.field_) {
        case Field::Name:
          entry.name = r.text_;
          break;
        case Field::Port:
          port = r.text_;
          break;
        case Field::Stratum:
          stratum = r.text_;
          break;
        case Field::Country:
          entry.country = r.text_;
          break;
        case Field::None:
          break;
      }
      r.field_ = Field::None;
    } else if (r.depth_ == 2) {
      // Any element closing at depth 2 ends the current server.
      r.inServer_ = false;
    }
    --r.depth_;
  }

  static void XMLCALL Text(void* self, const XML_Char* text, int length) {
    auto& r = *static_cast<Reader*>(self);
    // The field's own text only, not that of elements inside it.
    if (r.depth_ == 3 && r.field_ != Field::None) {
      r.text_.append(text, static_cast<std::size_t>(length));
    }
  }

  static void XMLCALL Doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(self)->Refuse("declarations are not accepted");
  }

  static void XMLCALL Entity(void* self, const XML_Char*, int, const XML_Char*, int,
                             const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(self)->Refuse("declarations are not accepted");
  }

  XML_Parser parser_;
  std::string refusal_;
  int depth_ = 0;
  bool inServer_ = false;
  Field field_ = Field::None;
  std::string text_;
};

}  // namespace

CommonListResult ParseCommonList(std::string_view document) {
  CommonListResult result;
  Reader reader;
  // On a parse failure the error is set and the status stays as the result starts it.
  if (!reader.Parse(document, result.error)) return result;
  result.status = CommonListStatus::NoList;
  // A well-formed document without a Servers root or a time attribute is NoList; one with zero
  // Server elements is still Ok.
  if (reader.root != "Servers" || !reader.time) return result;
  result.status = CommonListStatus::Ok;
  result.list.time = *reader.time;
  for (std::size_t i = 0; i < reader.servers.size(); ++i) {
    CommonListEntry& entry = reader.servers[i];
    const auto& [portText, stratumText] = reader.numbers[i];
    // Missing or not a number: the defaults. A number out of range is refused with the
    // entry, as every other way into a list refuses it.
    const std::optional<std::int64_t> port = portText ? Number(*portText) : std::nullopt;
    const std::optional<std::int64_t> stratum = stratumText ? Number(*stratumText) : std::nullopt;
    // Example: a missing or "abc" Port gives 123, while "70000" is passed on as 70000 for
    // CheckServerEntry to judge.
    const std::int64_t portValue = port.value_or(123);
    const std::int64_t stratumValue = stratum.value_or(1);
    const std::optional<ServerRefusal> refusal =
        CheckServerEntry(entry.name, portValue, stratumValue, entry.country);
    if (refusal) {
      // Refused entries are numbered from 1 in the order of the Server elements.
      result.refused.push_back({i + 1, entry.name, *refusal});
      continue;
    }
    // Narrowed to int only after CheckServerEntry accepted the values.
    entry.port = static_cast<int>(portValue);
    entry.stratum = static_cast<int>(stratumValue);
    result.list.servers.push_back(std::move(entry));
  }
  return result;
}

namespace {

void ReplaceRows(sqlite::Connection& db, const CommonList& list) {
  // All old rows go, so the table holds exactly the new list, and the list time is written with
  // it.
  db.Exec("DELETE FROM CommonServer");
  sqlite::Statement insert = db.Prepare(
      "INSERT INTO CommonServer (SERVER, PORT, STRATUM, COUNTRY) VALUES (?1, ?2, ?3, ?4)");
  for (const CommonListEntry& entry : list.servers) {
    // Reset lets the one prepared statement run again for each entry.
    insert.Reset();
    insert.Bind(1, entry.name).Bind(2, entry.port).Bind(3, entry.stratum).Bind(4, entry.country);
    insert.Run();
  }
  configtable::Write(db, settings::keys::CommonServerTime.name, list.time);
}

void CreateCommonServer(sqlite::Connection& db) {
  if (!db.TableExists("CommonServer"))
    db.Exec(schema::CreateSql(*schema::FindTable("CommonServer")));
}

}  // namespace

void StoreCommonList(TSdrDataBase& db, const CommonList& list) {
  db.WithConnection(
      [&](sqlite::Connection& connection) {
        CreateCommonServer(connection);
        ReplaceRows(connection, list);
      },
      true);
}

std::filesystem::path BundledCommonListFile() {
  // A non-empty environment variable wins, and that file is returned even if it does not exist.
  if (const char* file = std::getenv("SUNDREL_COMMON_LIST"); file != nullptr && *file != '\0')
    return file;
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    // Relative to the executable: a program in <prefix>/bin finds
    // <prefix>/share/sundrel/commonlist.xml; if that is missing, the built-in path is used.
    std::filesystem::path installed =
        program.parent_path().parent_path() / "share/sundrel/commonlist.xml";
    if (std::filesystem::exists(installed, error)) return installed;
  }
  return SDR_BUNDLED_COMMON_LIST;
}

bool LoadBundledCommonList(TSdrDataBase& db, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const CommonListResult parsed = ParseCommonList(text);
  // An unreadable file, a document that is not Ok, or a list with no accepted server loads nothing
  // and gives false.
  if (parsed.status != CommonListStatus::Ok || parsed.list.servers.empty()) return false;
  bool loaded = false;
  // One transaction: the service and the configuration program starting together load
  // the list once.
  db.WithConnection(
      [&](sqlite::Connection& connection) {
        loaded = false;
        CreateCommonServer(connection);
        sqlite::Statement count = connection.Prepare("SELECT EXISTS (SELECT 1 FROM CommonServer)");
        // Any existing row means a list is already there, and it is never overwritten; loaded then
        // stays false.
        if (count.Step() && count.Int(0) != 0) return;
        ReplaceRows(connection, parsed.list);
        loaded = true;
      },
      true);
  return loaded;
}

}  // namespace sdr::store
