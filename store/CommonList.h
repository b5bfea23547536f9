#pragma once
// The common server list document: <Servers time="..."> with <Server> children, each
// holding <Name>, <Port>, <Stratum>, <Country>. Read by a small parser of our own so
// the service, which links no Qt, can load the list bundled with the programs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/ServerEntry.h"

namespace sdr::store {

class TSdrDataBase;

struct CommonListEntry {
  std::string name;
  int port = 123;
  int stratum = 1;
  std::string country;
  bool operator==(const CommonListEntry&) const = default;
};

struct CommonList {
  std::string time;  // the Servers element's time attribute, as written
  std::vector<CommonListEntry> servers;
};

enum class CommonListStatus {
  Malformed,  // not a well-formed document: nothing may change
  NoList,     // no top-level Servers or no time attribute: nothing changes
  Ok,
};

// A Server the list cannot take, with its place among the Server elements (from 1).
struct CommonListRefusal {
  std::size_t position = 0;
  std::string name;
  ServerRefusal why = ServerRefusal::EmptyServer;
  bool operator==(const CommonListRefusal&) const = default;
};

struct CommonListResult {
  CommonListStatus status = CommonListStatus::Malformed;
  CommonList list;  // the servers that passed CheckServerEntry
  std::vector<CommonListRefusal> refused;
  std::string error;  // for Malformed: where and why
};

// Reads a whole UTF-8 document with expat (whatever encoding it declares). A
// DOCTYPE is refused (so no entity is declared or expanded), and so is nesting deeper
// than 64 levels. A Port or Stratum that is missing or not a number gives 123 or 1; each
// Server is then checked as every way into a list checks it, and refused ones are listed
// instead of stored.
CommonListResult ParseCommonList(std::string_view document);

// Replaces CommonServer with the list and writes CommonServerTime, in one transaction.
void StoreCommonList(TSdrDataBase& db, const CommonList& list);

// The bundled list's file: $SUNDREL_COMMON_LIST when set; otherwise the installed
// share/sundrel/commonlist.xml beside the program's bin folder when it exists;
// otherwise the source tree's copy (for programs run from the build folder).
std::filesystem::path BundledCommonListFile();

// Loads the bundled list into CommonServer when that table is missing or empty
// (creating it). True when rows were loaded; a missing or unreadable file loads nothing.
bool LoadBundledCommonList(TSdrDataBase& db, const std::filesystem::path& file);

}  // namespace sdr::store
