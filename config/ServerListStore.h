#pragma once
// The queries and changes of the three server lists (NtpServer, CommonServer,
// PrivateServer) on the shared database. Table and field names are fixed here; every
// value from outside (countries, servers, strata) is a bound parameter, so a country
// named `x" OR 1=1; --` is matched as the text it is.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::config {

enum class ServerTable { Ntp, Common, Private };

// The table's name in the database.
const char* TableName(ServerTable table);

// One row of a server list; a NULL field has no value.
struct ServerRecord {
  std::int64_t id = 0;
  std::optional<std::string> server;
  std::optional<std::int64_t> idx;  // NtpServer only
  std::optional<std::int64_t> port;
  std::optional<std::int64_t> stratum;
  std::optional<std::string> country;
};

// What a user enters or imports for one server.
struct ServerValues {
  std::string server;
  int port = 123;
  int stratum = 1;
  std::string country;
  bool operator==(const ServerValues&) const = default;
};

// Stratum choice of the NTP server list page: 0 "1", 1 "2", 2 ">2".
inline constexpr int kStratumChoiceCount = 3;

// Catalogue (CommonServer or PrivateServer): its distinct countries in COUNTRY order
// (a NULL country is one entry without value).
std::vector<std::optional<std::string>> CatalogueCountries(store::TSdrDataBase& db,
                                                           ServerTable catalogue);
// Its distinct servers (SERVER, COUNTRY, PORT, STRATUM) of one country and stratum choice,
// in SERVER order.
std::vector<ServerRecord> CatalogueServers(store::TSdrDataBase& db, ServerTable catalogue,
                                           const std::optional<std::string>& country,
                                           int stratumChoice);

// The NtpServer row whose SERVER equals `server` ignoring letter case (Unicode case
// folding, not only ASCII); the first in list order.
std::optional<std::int64_t> FindNtpServer(store::TSdrDataBase& db, const std::string& server);

// Adds a row to NtpServer by the IDX rules: into an empty list with IDX 0; else with the
// IDX p of the row `selectedId`, after renumbering that row and every later one in list
// order to p + 1, p + 2, ... (so the new row stands just above it). Without a selected
// row (or one deleted meanwhile) the row goes to the end. Returns the new row's ID.
std::int64_t AddNtpServer(store::TSdrDataBase& db, std::optional<std::int64_t> selectedId,
                          const ServerRecord& values);

// Exchanges the IDX values of two NtpServer rows; false when either is gone.
bool SwapNtpIndexes(store::TSdrDataBase& db, std::int64_t first, std::int64_t second);

// Appends a row to CommonServer or PrivateServer; returns its ID.
std::int64_t AppendServer(store::TSdrDataBase& db, ServerTable table, const ServerValues& values);
// Appends many rows in one transaction (all or none). Returns the IDs of the first and the
// last row appended, which are all the IDs between them; {0, -1} for no rows.
std::pair<std::int64_t, std::int64_t> AppendServers(store::TSdrDataBase& db, ServerTable table,
                                                    const std::vector<ServerValues>& rows);
// Deletes the rows whose IDs lie in each [first, last] range, in one transaction.
void DeleteServerRanges(store::TSdrDataBase& db, ServerTable table,
                        const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges);
// Replaces the four values of row `id`; appends a new row when it is gone. Returns the ID.
std::int64_t ReplaceServer(store::TSdrDataBase& db, ServerTable table, std::int64_t id,
                           const ServerValues& values);
// Reads one row; nothing when it is gone.
std::optional<ServerRecord> ReadServer(store::TSdrDataBase& db, ServerTable table, std::int64_t id);
void DeleteServer(store::TSdrDataBase& db, ServerTable table, std::int64_t id);
void DeleteAllServers(store::TSdrDataBase& db, ServerTable table);

}  // namespace sdr::config
