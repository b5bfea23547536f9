#include "store/SvcSdrDB.h"

#include <optional>

#include "common/Paths.h"
#include "store/LanguageUtils.h"
#include "store/Repair.h"
#include "store/Secrets.h"
#include "store/SettingsCodec.h"
#include "store/SettingsTable.h"
#include "store/Sqlite.h"

namespace sdr::store {
namespace {

constexpr std::string_view kManualPassword = settings::keys::ManualPassword.name;
constexpr std::string_view kSocksPassword = settings::keys::SocksPassword.name;
constexpr std::string_view kFallbackCountry = "Switzerland";

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The two secrets have their own operations; their stored form never leaves the store.
void RefuseSecretKey(std::string_view key) {
  if (SameKey(key, kManualPassword) || SameKey(key, kSocksPassword)) {
    throw StoreError("The setting " + std::string(key) +
                     " holds a secret and is read and written only through its own operations");
  }
}

}  // namespace

TSdrDataBase::TSdrDataBase() : TSdrDataBase(paths::DatabaseFile(), TableSet::Service) {}

TSdrDataBase::TSdrDataBase(TableSet set) : TSdrDataBase(paths::DatabaseFile(), set) {}

TSdrDataBase::TSdrDataBase(const std::filesystem::path& file, TableSet set)
    : file_(file), set_(set), db_(repair::OpenDatabase(file, set)) {}

TSdrDataBase::~TSdrDataBase() = default;

// ---- settings

std::string TSdrDataBase::ReadString(std::string_view key, std::string_view def) {
  RefuseSecretKey(key);
  std::lock_guard guard(lock_);
  const std::optional<std::string> value = configtable::Read(*db_, key);
  return value && !value->empty() ? *value : std::string(def);
}

std::int32_t TSdrDataBase::ReadInteger(std::string_view key, std::int32_t def) {
  RefuseSecretKey(key);
  std::lock_guard guard(lock_);
  const std::optional<std::string> value = configtable::Read(*db_, key);
  if (!value) return def;
  return codec::DecodeInteger(*value).value_or(def);
}

double TSdrDataBase::ReadFloat(std::string_view key, double def) {
  RefuseSecretKey(key);
  std::lock_guard guard(lock_);
  const std::optional<std::string> value = configtable::Read(*db_, key);
  if (!value) return def;
  return codec::DecodeFloat(*value).value_or(def);
}

bool TSdrDataBase::ReadBool(std::string_view key, bool def) {
  RefuseSecretKey(key);
  std::lock_guard guard(lock_);
  const std::optional<std::string> value = configtable::Read(*db_, key);
  if (!value) return def;
  return codec::DecodeBool(*value).value_or(def);
}

void TSdrDataBase::WriteString(std::string_view key, std::string_view value) {
  RefuseSecretKey(key);
  std::lock_guard guard(lock_);
  configtable::Write(*db_, key, value);
}

void TSdrDataBase::WriteFloat(std::string_view key, double value) {
  RefuseSecretKey(key);
  const std::string text = codec::EncodeFloat(value);
  std::lock_guard guard(lock_);
  configtable::Write(*db_, key, text);
}

void TSdrDataBase::WriteInteger(std::string_view key, std::int32_t value) {
  RefuseSecretKey(key);
  std::lock_guard guard(lock_);
  configtable::Write(*db_, key, codec::EncodeInteger(value));
}

void TSdrDataBase::WriteBool(std::string_view key, bool value) {
  RefuseSecretKey(key);
  std::lock_guard guard(lock_);
  configtable::Write(*db_, key, codec::EncodeBool(value));
}

// ---- server lists and first-run seeding

namespace {

bool FindCommon(sqlite::Connection& db, std::string_view country, std::string& server, int& stratum,
                int& port) {
  bool found = false;
  db.Read([&] {
    found = false;
    if (!db.TableExists("CommonServer")) return;
    sqlite::Statement query = db.Prepare(
        "SELECT SERVER, STRATUM, PORT FROM CommonServer WHERE COUNTRY = ?1 "
        "ORDER BY COUNTRY, ID LIMIT 1");
    query.Bind(1, country);
    if (query.Step()) {
      server = query.Text(0);
      stratum = query.Int(1);
      port = query.Int(2);
      found = true;
    }
  });
  return found;
}

}  // namespace

bool TSdrDataBase::FindCommonServer(std::string_view country, std::string& server, int& stratum,
                                    int& port) {
  std::lock_guard guard(lock_);
  return FindCommon(*db_, country, server, stratum, port);
}

void TSdrDataBase::SeedNtpServerList(TDateTime localNow) {
  std::lock_guard guard(lock_);
  // The system country is looked up before the transaction: it reads a file.
  std::string systemCountry;
  SystemCountryName(systemCountry);
  // One transaction: the service and the configuration program starting at the
  // same moment must not both seed.
  db_->Write([&] {
    const std::optional<std::string> installed =
        configtable::Read(*db_, settings::keys::InstallTime.name);
    if (installed && codec::DecodeFloat(*installed).value_or(0.0) != 0.0) return;
    std::string country = configtable::Read(*db_, settings::keys::CommonCountry.name).value_or("");
    if (country.empty()) country = systemCountry;
    if (country.empty()) country = kFallbackCountry;
    std::string server;
    int stratum = 0;
    int port = 0;
    if (!FindCommon(*db_, country, server, stratum, port)) {
      country = kFallbackCountry;
      if (!FindCommon(*db_, country, server, stratum, port)) return;
    }
    codec::CheckText("NtpServer.SERVER", server, kMaxValueLength);
    // Servers an administrator added before the first start are the list: the default
    // joins only an empty one.
    sqlite::Statement count = db_->Prepare("SELECT COUNT(*) FROM NtpServer");
    if (count.Step() && count.Int64(0) == 0) {
      sqlite::Statement insert = db_->Prepare(
          "INSERT INTO NtpServer (SERVER, IDX, PORT, STRATUM, COUNTRY) VALUES (?1, 0, ?2, ?3, ?4)");
      insert.Bind(1, server).Bind(2, port).Bind(3, stratum).Bind(4, country);
      insert.Run();
    }
    configtable::Write(*db_, settings::keys::InstallTime.name, codec::EncodeFloat(localNow));
    configtable::Write(*db_, settings::keys::CommonCountry.name, country);
  });
}

std::vector<NtpServerRow> TSdrDataBase::NtpServers() {
  std::lock_guard guard(lock_);
  std::vector<NtpServerRow> rows;
  db_->Read([&] {
    rows.clear();
    sqlite::Statement query = db_->Prepare(
        "SELECT ID, SERVER, IDX, PORT, STRATUM, COUNTRY FROM NtpServer ORDER BY IDX, ID");
    while (query.Step()) {
      rows.push_back(
          {query.Int64(0), query.Text(1), query.Int(2), query.Int(3), query.Int(4), query.Text(5)});
    }
  });
  return rows;
}

// ---- secrets

void TSdrDataBase::SetManualPassword(std::string_view plain) {
  const std::string stored = plain.empty() ? std::string() : secrets::HashPassword(plain);
  std::lock_guard guard(lock_);
  configtable::Write(*db_, kManualPassword, stored);
}

bool TSdrDataBase::CheckManualPassword(std::string_view candidate) {
  std::string stored;
  {
    std::lock_guard guard(lock_);
    stored = configtable::Read(*db_, kManualPassword).value_or("");
  }
  // The hash check takes a noticeable moment and needs no database; the lock is
  // not held for it.
  if (stored.empty()) return candidate.empty();
  return secrets::VerifyPassword(stored, candidate);
}

bool TSdrDataBase::HasManualPassword() {
  std::lock_guard guard(lock_);
  return !configtable::Read(*db_, kManualPassword).value_or("").empty();
}

void TSdrDataBase::SetSocksPassword(std::string_view plain) {
  std::lock_guard guard(lock_);
  const std::string stored =
      plain.empty() ? std::string() : secrets::Encrypt(file_.parent_path(), plain);
  configtable::Write(*db_, kSocksPassword, stored);
}

std::string TSdrDataBase::ReadSocksPassword() {
  std::lock_guard guard(lock_);
  const std::string stored = configtable::Read(*db_, kSocksPassword).value_or("");
  if (stored.empty()) return {};
  return secrets::Decrypt(file_.parent_path(), stored).value_or("");
}

// ---- direct access for the configuration program

void TSdrDataBase::WithConnection(const std::function<void(sqlite::Connection&)>& fn, bool write) {
  std::lock_guard guard(lock_);
  if (write) {
    db_->Write([&] { fn(*db_); });
  } else {
    db_->Read([&] { fn(*db_); });
  }
}

}  // namespace sdr::store
