#include "store/CommonList.h"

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
#include "store/SettingsTable.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

namespace sdr::store {

namespace {

constexpr int kMaxDepth = 64;

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // the direct text content, CDATA included
  std::vector<std::unique_ptr<Element>> children;
};

struct ParseError {
  std::string what;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::unique_ptr<Element> Document() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    std::unique_ptr<Element> root;
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) break;
      if (Starts("<?")) {
        SkipPast("?>");
      } else if (Starts("<!--")) {
        Comment();
      } else if (Starts("<!")) {
        Fail("declarations are not accepted");
      } else if (Starts("<")) {
        if (root) Fail("a second top-level element");
        root = ReadElement(1);
      } else {
        Fail("text outside the top-level element");
      }
    }
    if (!root) Fail("no element");
    return root;
  }

  std::size_t pos() const { return pos_; }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw ParseError{what + " at offset " + std::to_string(pos_)};
  }
  bool Starts(std::string_view token) const { return s_.substr(pos_, token.size()) == token; }
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  void SkipPast(std::string_view end) {
    const std::size_t at = s_.find(end, pos_);
    if (at == std::string_view::npos) Fail("unterminated markup");
    pos_ = at + end.size();
  }
  void Comment() {
    pos_ += 4;
    const std::size_t at = s_.find("--", pos_);
    if (at == std::string_view::npos || s_.substr(at, 3) != "-->") Fail("bad comment");
    pos_ = at + 3;
  }
  static bool IsNameChar(char c, bool first) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x80)
      return true;
    return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.');
  }
  std::string Name() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && IsNameChar(s_[pos_], pos_ == start)) ++pos_;
    if (pos_ == start) Fail("a name expected");
    return std::string(s_.substr(start, pos_ - start));
  }
  void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) Fail("bad character reference");
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  void Reference(std::string& out) {
    const std::size_t end = s_.find(';', pos_);
    if (end == std::string_view::npos || end - pos_ > 12) Fail("bad reference");
    const std::string_view ref = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [name, c] : kNamed) {
      if (ref == name) {
        out += c;
        return;
      }
    }
    if (ref.size() < 2 || ref[0] != '#') Fail("unknown entity");
    const bool hex = ref[1] == 'x';
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    std::uint32_t cp = 0;
    const auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size())
      Fail("bad character reference");
    AppendUtf8(out, cp);
  }
  std::unique_ptr<Element> ReadElement(int depth) {
    if (depth > kMaxDepth) Fail("nesting too deep");
    ++pos_;  // '<'
    auto element = std::make_unique<Element>();
    element->name = Name();
    while (true) {
      const std::size_t before = pos_;
      SkipSpace();
      if (pos_ >= s_.size()) Fail("unterminated start tag");
      if (Starts("/>")) {
        pos_ += 2;
        return element;
      }
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      if (pos_ == before) Fail("space expected before an attribute");
      std::string name = Name();
      SkipSpace();
      if (!Starts("=")) Fail("'=' expected");
      ++pos_;
      SkipSpace();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) Fail("quote expected");
      const char quote = s_[pos_++];
      std::string value;
      while (true) {
        if (pos_ >= s_.size()) Fail("unterminated attribute");
        const char c = s_[pos_];
        if (c == quote) break;
        if (c == '<') Fail("'<' in an attribute");
        if (c == '&') {
          Reference(value);
        } else {
          value += c;
          ++pos_;
        }
      }
      ++pos_;
      for (const auto& attribute : element->attributes) {
        if (attribute.first == name) Fail("repeated attribute");
      }
      element->attributes.emplace_back(std::move(name), std::move(value));
    }
    // Content up to the matching end tag.
    while (true) {
      if (pos_ >= s_.size()) Fail("unterminated element " + element->name);
      const char c = s_[pos_];
      if (c == '&') {
        Reference(element->text);
      } else if (c != '<') {
        element->text += c;
        ++pos_;
      } else if (Starts("</")) {
        pos_ += 2;
        if (Name() != element->name) Fail("mismatched end tag");
        SkipSpace();
        if (!Starts(">")) Fail("'>' expected");
        ++pos_;
        return element;
      } else if (Starts("<!--")) {
        Comment();
      } else if (Starts("<![CDATA[")) {
        pos_ += 9;
        const std::size_t end = s_.find("]]>", pos_);
        if (end == std::string_view::npos) Fail("unterminated CDATA");
        element->text.append(s_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (Starts("<?")) {
        SkipPast("?>");
      } else if (Starts("<!")) {
        Fail("declarations are not accepted");
      } else {
        element->children.push_back(ReadElement(depth + 1));
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// A decimal number filling the whole text (spaces around it allowed), or the default.
int NumberOr(std::string_view text, int def) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return def;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return def;
  return value;
}

}  // namespace

CommonListResult ParseCommonList(std::string_view document) {
  CommonListResult result;
  std::unique_ptr<Element> root;
  try {
    root = Parser(document).Document();
  } catch (const ParseError& error) {
    result.error = error.what;
    return result;
  }
  result.status = CommonListStatus::NoList;
  if (root->name != "Servers") return result;
  const auto time = std::find_if(root->attributes.begin(), root->attributes.end(),
                                 [](const auto& attribute) { return attribute.first == "time"; });
  if (time == root->attributes.end()) return result;
  result.status = CommonListStatus::Ok;
  result.list.time = time->second;
  for (const auto& child : root->children) {
    if (child->name != "Server") continue;
    CommonListEntry entry;
    for (const auto& field : child->children) {
      if (field->name == "Name") {
        entry.name = field->text;
      } else if (field->name == "Port") {
        entry.port = NumberOr(field->text, 123);
      } else if (field->name == "Stratum") {
        entry.stratum = NumberOr(field->text, 1);
      } else if (field->name == "Country") {
        entry.country = field->text;
      }
    }
    result.list.servers.push_back(std::move(entry));
  }
  return result;
}

namespace {

void ReplaceRows(sqlite::Connection& db, const CommonList& list) {
  db.Exec("DELETE FROM CommonServer");
  sqlite::Statement insert = db.Prepare(
      "INSERT INTO CommonServer (SERVER, PORT, STRATUM, COUNTRY) VALUES (?1, ?2, ?3, ?4)");
  for (const CommonListEntry& entry : list.servers) {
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
  if (const char* file = std::getenv("SUNDREL_COMMON_LIST"); file != nullptr && *file != '\0')
    return file;
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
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
  if (parsed.status != CommonListStatus::Ok || parsed.list.servers.empty()) return false;
  bool loaded = false;
  // One transaction: the service and the configuration program starting together load
  // the list once.
  db.WithConnection(
      [&](sqlite::Connection& connection) {
        loaded = false;
        CreateCommonServer(connection);
        sqlite::Statement count = connection.Prepare("SELECT EXISTS (SELECT 1 FROM CommonServer)");
        if (count.Step() && count.Int(0) != 0) return;
        ReplaceRows(connection, parsed.list);
        loaded = true;
      },
      true);
  return loaded;
}

}  // namespace sdr::store
