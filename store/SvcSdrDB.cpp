#include "store/SvcSdrDB.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <system_error>

#include "common/Paths.h"
#include "store/AdminCopy.h"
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

// What the objects of one process on one path share: which file they are on (a new
// generation each time the file at the path was found replaced) and the lock under
// which they open it.
struct TSdrDataBase::PathState {
  explicit PathState(const std::filesystem::path& file) : renewal(file) {}
  // Renews the administrator's copy after changes; declared first, so it goes last and
  // writes a copy still due after every object of the path is gone.
  admincopy::Renewal renewal;
  std::mutex openLock;
  std::atomic<std::uint64_t> generation{0};
  std::optional<FileId> id;  // of the file the path's objects work on; under openLock
};

namespace {

// True when this process has the file open: then it belongs to the file it was using.
bool OpenInThisProcess(const struct stat& file) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    struct stat held {};
    if (stat(entry.path().c_str(), &held) == 0 && held.st_dev == file.st_dev &&
        held.st_ino == file.st_ino) {
      return true;
    }
  }
  return false;
}

// The WAL and shared-memory files next to the path still belong to the file that was
// replaced, as long as this process holds them: left there, the engine would read the
// new file through the old file's WAL.
void RemoveCompanionsOfReplacedFile(const std::filesystem::path& file) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = file.string() + suffix;
    struct stat st {};
    if (lstat(companion.c_str(), &st) == 0 && S_ISREG(st.st_mode) && OpenInThisProcess(st)) {
      unlink(companion.c_str());
    }
  }
}

}  // namespace

std::shared_ptr<TSdrDataBase::PathState> TSdrDataBase::StateOfPath(
    const std::filesystem::path& file) {
  static std::mutex lock;
  static std::map<std::filesystem::path, std::weak_ptr<PathState>> states;
  std::error_code error;
  std::filesystem::path key = std::filesystem::absolute(file, error).lexically_normal();
  if (error) key = file;
  std::lock_guard guard(lock);
  std::erase_if(states, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<PathState>& weak = states[key];
  std::shared_ptr<PathState> state = weak.lock();
  if (!state) {
    state = std::make_shared<PathState>(key);
    weak = state;
  }
  return state;
}

TSdrDataBase::TSdrDataBase(const std::filesystem::path& file, TableSet set)
    : file_(file), set_(set), path_(StateOfPath(file)) {
  std::lock_guard open(path_->openLock);
  OpenAtPath();
}

TSdrDataBase::~TSdrDataBase() = default;

std::optional<TSdrDataBase::FileId> TSdrDataBase::IdOf(const std::filesystem::path& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

void TSdrDataBase::OpenAtPath() {
  PathState& path = *path_;
  // A file at the path that is not the one the path's objects work on (or none at all):
  // whoever opens first moves them all.
  const bool replaced = path.id && IdOf(file_) != path.id;
  if (replaced) RemoveCompanionsOfReplacedFile(file_);
  try {
    db_ = repair::OpenDatabase(file_, set_);
  } catch (const sqlite::EngineError& error) {
    // A disk without room cannot give the WAL its shared memory: the file as it stands
    // is still read (settings, server list), and every write says why it cannot be made,
    // until an opening succeeds again.
    std::error_code ec;
    if (!error.IsNoRoom() || !std::filesystem::is_regular_file(file_, ec)) throw;
    db_ = std::make_unique<sqlite::Connection>(
        file_, sqlite::Connection::Snapshot{error.code(), error.what()});
    snapshotRetry_ = std::chrono::steady_clock::now() + kSnapshotRetry;
  }
  // Row changes of the server lists are seen by the engine's hook (every way of editing
  // them goes through some statement); settings are marked by their writers, so the
  // service's status values do not count.
  sqlite3_update_hook(
      db_->handle(),
      [](void* self, int operation, const char* schema, const char* table, sqlite3_int64 rowid) {
        OnRowChange(self, operation, schema, table, rowid);
      },
      this);
  db_->SetBeforeCommit([this] {
    if (!administeredChange_) return;
    administeredChange_ = false;
    admincopy::CountChange(*db_);
    path_->renewal.Due();
  });
  if (!std::filesystem::exists(admincopy::FileOf(file_))) path.renewal.Due();
  id_ = IdOf(file_);
  path.id = id_;
  if (replaced) ++path.generation;
  generation_ = path.generation;
}

void TSdrDataBase::OnRowChange(void* self, int /*operation*/, const char* /*schema*/,
                               const char* table, std::int64_t /*rowid*/) {
  const std::string_view name(table);
  if (name == "NtpServer" || name == "PrivateServer") {
    static_cast<TSdrDataBase*>(self)->administeredChange_ = true;
  }
}

void TSdrDataBase::WriteAdministered(std::string_view key, std::string_view value) {
  db_->Write([&] {
    configtable::Write(*db_, key, value);
    administeredChange_ = true;
  });
}

void TSdrDataBase::Follow() {
  const bool retrySnapshot =
      db_ && db_->snapshot() && std::chrono::steady_clock::now() >= snapshotRetry_;
  if (path_->generation.load() == generation_ && !retrySnapshot) return;
  std::lock_guard open(path_->openLock);
  OpenAtPath();
}

bool TSdrDataBase::FileReplaced() {
  std::lock_guard guard(lock_);
  return !id_ || IdOf(file_) != id_;
}

bool TSdrDataBase::MoveToFileAtPath() {
  std::lock_guard guard(lock_);
  const std::optional<FileId> before = id_;
  std::lock_guard open(path_->openLock);
  if (path_->generation.load() == generation_ && id_ && IdOf(file_) == id_) return false;
  OpenAtPath();
  return id_ != before;
}

// ---- settings

std::string TSdrDataBase::ReadString(std::string_view key, std::string_view def) {
  RefuseSecretKey(key);
  std::lock_guard guard(lock_);
  Follow();
  const std::optional<std::string> value = configtable::Read(*db_, key);
  return value && !value->empty() ? *value : std::string(def);
}

std::int32_t TSdrDataBase::ReadInteger(std::string_view key, std::int32_t def) {
  RefuseSecretKey(key);
  std::lock_guard guard(lock_);
  Follow();
  const std::optional<std::string> value = configtable::Read(*db_, key);
  if (!value) return def;
  return codec::DecodeInteger(*value).value_or(def);
}

double TSdrDataBase::ReadFloat(std::string_view key, double def) {
  RefuseSecretKey(key);
  std::lock_guard guard(lock_);
  Follow();
  const std::optional<std::string> value = configtable::Read(*db_, key);
  if (!value) return def;
  return codec::DecodeFloat(*value).value_or(def);
}

bool TSdrDataBase::ReadBool(std::string_view key, bool def) {
  RefuseSecretKey(key);
  std::lock_guard guard(lock_);
  Follow();
  const std::optional<std::string> value = configtable::Read(*db_, key);
  if (!value) return def;
  return codec::DecodeBool(*value).value_or(def);
}

void TSdrDataBase::WriteString(std::string_view key, std::string_view value) {
  RefuseSecretKey(key);
  std::lock_guard guard(lock_);
  Follow();
  WriteAdministered(key, value);
}

void TSdrDataBase::WriteFloat(std::string_view key, double value) {
  RefuseSecretKey(key);
  const std::string text = codec::EncodeFloat(value);
  std::lock_guard guard(lock_);
  Follow();
  WriteAdministered(key, text);
}

void TSdrDataBase::WriteInteger(std::string_view key, std::int32_t value) {
  RefuseSecretKey(key);
  std::lock_guard guard(lock_);
  Follow();
  WriteAdministered(key, codec::EncodeInteger(value));
}

void TSdrDataBase::WriteBool(std::string_view key, bool value) {
  RefuseSecretKey(key);
  std::lock_guard guard(lock_);
  Follow();
  WriteAdministered(key, codec::EncodeBool(value));
}

SettingWrite TSdrDataBase::WriteSetting(const settings::Key& key, std::string_view text,
                                        const SettingSignal& signal) {
  return WriteChecked(key, text, signal, true);
}

SettingWrite TSdrDataBase::WriteChecked(const settings::Key& key, std::string_view text,
                                        const SettingSignal& signal, bool administered) {
  SettingWrite result;
  settings::Checked checked = settings::CheckValue(key, text);
  if (!checked.stored) {
    result.refusal = checked.refusal;
    result.error = std::move(checked.error);
    return result;
  }
  result.stored = std::move(*checked.stored);
  if (key.type == settings::Type::Float) {
    // The shortest text that reads back as the same number, as every float write.
    result.stored = codec::EncodeFloat(codec::DecodeFloat(result.stored).value_or(0));
  }
  const std::optional<std::size_t> count = codec::CharacterCount(result.stored);
  if (!count) {
    result.refusal = settings::Refusal::Type;
    result.error = std::string(key.name) + " takes valid UTF-8 text without NUL characters";
    return result;
  }
  if (*count > kMaxValueLength) {
    result.refusal = settings::Refusal::TooLong;
    result.error = std::string(key.name) + " takes at most " + std::to_string(kMaxValueLength) +
                   " characters, not " + std::to_string(*count);
    return result;
  }
  {
    std::lock_guard guard(lock_);
    Follow();
    // Compared and written in one transaction: a writer in between is not overwritten
    // unseen.
    db_->Write([&] {
      const std::optional<std::string> stored = configtable::Read(*db_, key.name);
      result.before = stored && !stored->empty() ? *stored : std::string(key.defaultText);
      result.changed = result.before != result.stored;
      if (result.changed) {
        configtable::Write(*db_, key.name, result.stored);
        administeredChange_ = administeredChange_ || administered;
      }
    });
  }
  if (!result.changed) return result;
  result.signalled = key.signal;
  if (key.signal == settings::Signal::StatusChangedWhenAuto) {
    result.signalled = ReadBool(settings::keys::AutoSynchronize) ? settings::Signal::StatusChanged
                                                                 : settings::Signal::None;
  }
  if (result.signalled != settings::Signal::None && signal) signal(result.signalled);
  return result;
}

void TSdrDataBase::WriteStatus(const settings::Key& key, std::string_view text) {
  // Written often and by the service itself: not the administrator's.
  const SettingWrite written = WriteChecked(key, text, {}, false);
  if (written.Refused()) throw StoreError(written.error);
}

std::int32_t TSdrDataBase::ReadInteger(const settings::Key& key, std::string* refusal) {
  if (refusal != nullptr) refusal->clear();
  // The writer's own check, so what one refuses the other does not take, in its words.
  const settings::Checked checked =
      settings::CheckValue(key, ReadString(key.name, key.defaultText));
  if (checked.stored) {
    if (const auto value = codec::DecodeInteger(*checked.stored)) return *value;
  } else if (refusal != nullptr) {
    refusal->assign(checked.error);
  }
  return key.DefaultInteger();
}

double TSdrDataBase::ReadFloat(const settings::Key& key, std::string* refusal) {
  if (refusal != nullptr) refusal->clear();
  const std::string text = ReadString(key.name, key.defaultText);
  const std::optional<double> value = codec::DecodeFloat(text);
  const settings::Checked checked =
      settings::CheckValue(key, value ? codec::EncodeFloat(*value) : text);
  if (value && checked.stored) return *value;
  if (refusal != nullptr) refusal->assign(checked.error);
  return key.DefaultFloat();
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
  Follow();
  return FindCommon(*db_, country, server, stratum, port);
}

void TSdrDataBase::SeedNtpServerList(TDateTime localNow) {
  std::lock_guard guard(lock_);
  Follow();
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
  Follow();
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
  Follow();
  WriteAdministered(kManualPassword, stored);
}

bool TSdrDataBase::CheckManualPassword(std::string_view candidate) {
  std::string stored;
  {
    std::lock_guard guard(lock_);
    Follow();
    stored = configtable::Read(*db_, kManualPassword).value_or("");
  }
  // The hash check takes a noticeable moment and needs no database; the lock is
  // not held for it.
  if (stored.empty()) return candidate.empty();
  return secrets::VerifyPassword(stored, candidate);
}

bool TSdrDataBase::HasManualPassword() {
  std::lock_guard guard(lock_);
  Follow();
  return !configtable::Read(*db_, kManualPassword).value_or("").empty();
}

void TSdrDataBase::SetSocksPassword(std::string_view plain) {
  std::lock_guard guard(lock_);
  Follow();
  const std::string stored =
      plain.empty() ? std::string() : secrets::Encrypt(file_.parent_path(), plain);
  WriteAdministered(kSocksPassword, stored);
}

std::string TSdrDataBase::ReadSocksPassword() {
  std::lock_guard guard(lock_);
  Follow();
  const std::string stored = configtable::Read(*db_, kSocksPassword).value_or("");
  if (stored.empty()) return {};
  return secrets::Decrypt(file_.parent_path(), stored).value_or("");
}

// ---- direct access for the configuration program

void TSdrDataBase::WithConnection(const std::function<void(sqlite::Connection&)>& fn, bool write) {
  std::lock_guard guard(lock_);
  Follow();
  if (write) {
    db_->Write([&] { fn(*db_); });
  } else {
    db_->Read([&] { fn(*db_); });
  }
}

}  // namespace sdr::store
