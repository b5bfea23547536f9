#pragma once
// TSdrDataBase: the one access object to the shared database file. The service,
// its worker threads and the configuration program each open their own object;
// every object works on the same file at the same time (WAL journal, waits for
// the other writer instead of failing), and every write is on disk when the
// call returns.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/DateTime.h"
#include "common/SettingsKeys.h"
#include "store/StoreError.h"

namespace sdr::store {

namespace sqlite {
class Connection;
}

// Which tables an opening object creates when they are missing. The service
// creates Config, EventLog, TimeLog, ServerLog, NtpServer; the configuration
// program all seven (Config, EventLog, TimeLog, ServerLog, CommonServer,
// PrivateServer, NtpServer).
enum class TableSet { Service, All };

struct NtpServerRow {
  std::int64_t id = 0;
  std::string server;
  int idx = 0;
  int port = 0;
  int stratum = 0;
  std::string country;
};

// Limits of the text fields in characters; longer texts are refused with a
// StoreError. kMaxKeyLength is Config.CONFIGNAME, kMaxValueLength
// Config.CONFIGVALUE and every other text field except EventLog.EVENT.
inline constexpr std::size_t kMaxKeyLength = 32;
inline constexpr std::size_t kMaxValueLength = 255;

// How a writer of a setting tells the service: it sets the named event of the key's signal.
// Named events belong to ipc, which the store does not use; the programs pass
// ipc::SetSettingEvent (or their own reporting around it).
using SettingSignal = std::function<void(settings::Signal)>;

// What became of a value given to WriteSetting.
struct SettingWrite {
  settings::Refusal refusal = settings::Refusal::None;
  std::string error;     // the refusal in words, naming the key and what it takes
  std::string before;    // the stored text before (the key's default when missing)
  std::string stored;    // the value's stored form
  bool changed = false;  // written: it differs from before
  settings::Signal signalled = settings::Signal::None;  // the event set; None when none
  bool Refused() const { return refusal != settings::Refusal::None; }
};

// Every operation holds the object's lock from start to end, so one object (the
// service's main object) may be shared by threads; other threads open their own.

class TSdrDataBase {
 public:
  TSdrDataBase();  // paths::DatabaseFile(), TableSet::Service
  explicit TSdrDataBase(TableSet set);
  TSdrDataBase(const std::filesystem::path& file, TableSet set);
  virtual ~TSdrDataBase();
  TSdrDataBase(const TSdrDataBase&) = delete;
  TSdrDataBase& operator=(const TSdrDataBase&) = delete;

  const std::filesystem::path& FileName() const { return file_; }

  // The file at FileName() is no longer the one this object works on: it was deleted,
  // or another file was put in its place (told by device and inode).
  bool FileReplaced();
  // Moves every object of this process on this path to the file now at the path: this
  // one at once, the others at the start of their next operation, so that all of them
  // work on one file again. A missing file is created as at a first opening. True when
  // this object now works on another file than before.
  bool MoveToFileAtPath();

  // Settings (table Config). Keys match without regard to letter case. A missing
  // key, an empty value or a value that does not convert gives the default.
  // Keys longer than 32 or values longer than 255 characters are refused.
  // ManualPassword and SocksPassword are refused here: use the secret operations.
  std::string ReadString(std::string_view key, std::string_view def);
  std::int32_t ReadInteger(std::string_view key, std::int32_t def);
  double ReadFloat(std::string_view key, double def);
  bool ReadBool(std::string_view key, bool def);
  void WriteString(std::string_view key, std::string_view value);
  void WriteFloat(std::string_view key, double value);  // refuses NaN and infinities
  void WriteInteger(std::string_view key, std::int32_t value);
  void WriteBool(std::string_view key, bool value);

  // The one write of a setting given by a person or another program (the window, the
  // command line): the text is checked against the key's entry in the table of keys
  // (type, range; secrets are refused, they have their own operations; texts of more
  // than 255 characters are refused), stored in its stored form when it differs from the
  // stored value, and then the key's event is set through signal (StatusChangedWhenAuto
  // only while AutoSynchronize is on). A refusal is a result, not an exception; a failing
  // database throws as every write does.
  SettingWrite WriteSetting(const settings::Key& key, std::string_view text,
                            const SettingSignal& signal);

  // The service's own status values (LastSynchronized, LastServer, ...) through the same
  // one write: checked against the key's entry, not written when unchanged, and without
  // an event (the service tells itself). A value the entry refuses throws StoreError
  // naming the key and what it takes, as every failed write does.
  void WriteStatus(const settings::Key& key, std::string_view text);

  // The same with the key's entry in the one table of keys: its name and default. Numbers
  // are taken only as the entry allows them, as WriteSetting checks them: a stored value
  // outside the key's range reads as the default, and `refusal`, when given, then says
  // why in WriteSetting's words (empty when the value was taken or missing), so the
  // window, the command line and the service agree on every value.
  std::string ReadString(const settings::Key& key) { return ReadString(key.name, key.defaultText); }
  std::int32_t ReadInteger(const settings::Key& key, std::string* refusal = nullptr);
  double ReadFloat(const settings::Key& key, std::string* refusal = nullptr);
  bool ReadBool(const settings::Key& key) { return ReadBool(key.name, key.DefaultBool()); }

  // First CommonServer row of that country (in COUNTRY order, then ID). When there
  // is none, or no CommonServer table, the outputs keep their values and the
  // result is false.
  bool FindCommonServer(std::string_view country, std::string& server, int& stratum, int& port);
  // First-run seeding of NtpServer from the common list; does nothing once
  // InstallTime is set. localNow becomes InstallTime. Atomic: two programs
  // starting at once seed one row.
  void SeedNtpServerList(TDateTime localNow);
  // The servers the synchronization tries, in IDX order (then ID).
  std::vector<NtpServerRow> NtpServers();

  // Log appends: one record plus the table's Last...LogTime setting, both durable
  // when the call returns. Times are UTC date-times.
  void AddEvent(std::string_view text, TDateTime utc);
  // correction says how the offset was applied ("stepped", "slewed"); empty stores
  // no value.
  void AddTimeLog(std::string_view server, std::int32_t stratum, TDateTime utc, double offset,
                  double delay, std::string_view correction = {});
  void AddServerLog(std::string_view address, std::int32_t port, std::int32_t size,
                    std::string_view mode, TDateTime orgTime, TDateTime utc);
  struct ServerLogRecord {
    std::string address;
    std::int32_t port = 0;
    std::int32_t size = 0;
    std::string mode;
    TDateTime orgTime = 0;
    TDateTime utc = 0;
  };
  // One transaction, one LastServerLogTime write (the newest time of the batch).
  void AddServerLogs(const std::vector<ServerLogRecord>& batch);

  // Delete the records whose LOGTIME is strictly earlier than the cut-off.
  std::int64_t DeleteEventsBefore(TDateTime cutoff);
  std::int64_t DeleteTimeLogBefore(TDateTime cutoff);
  std::int64_t DeleteServerLogBefore(TDateTime cutoff);
  // When the server log holds more than limit records, deletes the oldest down to
  // nine tenths of the limit; returns how many went.
  std::int64_t PruneServerLog(std::int64_t limit);

  // Secrets: callers never see the stored form.
  void SetManualPassword(std::string_view plain);  // empty = no password
  // Constant time; with no password set only an empty candidate matches.
  bool CheckManualPassword(std::string_view candidate);
  bool HasManualPassword();
  void SetSocksPassword(std::string_view plain);  // empty = no password
  std::string ReadSocksPassword();                // empty when unset or undecryptable

  // For the configuration program's own queries (server lists, log views): runs
  // fn with the open connection under this object's lock; with write = true inside
  // one write transaction that is retried as a whole when the other process holds
  // the file. Use prepared statements with bound parameters only.
  void WithConnection(const std::function<void(sqlite::Connection&)>& fn, bool write = false);

 private:
  struct PathState;
  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
  };
  static std::optional<FileId> IdOf(const std::filesystem::path& file);
  // The one state of the path in this process.
  static std::shared_ptr<PathState> StateOfPath(const std::filesystem::path& file);
  // Opens the file at the path; the path's state lock is held.
  void OpenAtPath();
  // Moves to the file the other objects of the path have moved to; lock_ is held. A
  // connection that only reads a snapshot (no room on the disk) tries the normal opening
  // again every kSnapshotRetry.
  void Follow();
  static constexpr std::chrono::seconds kSnapshotRetry{5};
  // A setting an administrator made (not a status value of the service): counted as a
  // change of what the administrator's copy keeps.
  void WriteAdministered(std::string_view key, std::string_view value);
  SettingWrite WriteChecked(const settings::Key& key, std::string_view text,
                            const SettingSignal& signal, bool administered);
  static void OnRowChange(void* self, int operation, const char* schema, const char* table,
                          std::int64_t rowid);

  std::filesystem::path file_;
  TableSet set_;
  std::mutex lock_;
  std::shared_ptr<PathState> path_;
  std::uint64_t generation_ = 0;
  std::optional<FileId> id_;
  std::unique_ptr<sqlite::Connection> db_;
  std::chrono::steady_clock::time_point snapshotRetry_{};
  // Something the administrator's copy keeps changed in the open write transaction.
  bool administeredChange_ = false;
};

// Maintenance of a closed file (configuration program, service stopped).
// Compact: VACUUM INTO "<file>.tmp", then the copy replaces the file.
void CompactDatabase(const std::filesystem::path& file);
// Check the file and rebuild it from the rows that can be read when it is damaged.
// Returns an empty text when the file was sound, else a message saying what was done.
std::string RepairDatabase(const std::filesystem::path& file);
namespace repair {
struct RebuildResult;
}
// The same, with what the rebuild kept part by part; nothing when the file was sound.
std::optional<repair::RebuildResult> RepairDatabaseFile(const std::filesystem::path& file);

}  // namespace sdr::store
