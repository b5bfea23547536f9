/*
 * Keeps one status block per name in a file that one writer process maps read-write and any number
 * of reader processes map read-only. The writer builds the file under a temporary name, locks it
 * with an open-file write lock, fills it, renames it into place, and keeps it in a process-wide
 * map so later writes only rewrite the mapped words. Readers keep their mapping per path and, on
 * each read, check that the path still names the mapped file, that its owner is trusted and that
 * the writer's lock is still held. Words and a trailing counter form a sequence lock: the writer
 * makes it odd while storing, and readers copy until they see the same even value before and
 * after.
 */
#include "ipc/kvMemData.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/RuntimeTrust.h"
#include "platform/Session.h"
#include "platform/UniqueFd.h"

namespace sdr::ipc {
namespace {

using Word = std::uint64_t;
using Clock = std::chrono::steady_clock;

// The file: the data rounded up to whole words, then the sequence counter.
std::size_t DataWords(std::size_t size) {
  // Whole words needed for the data, rounding up: 13 bytes give (13 + 7) / 8 = 2 words.
  return (size + sizeof(Word) - 1) / sizeof(Word);
}
// The file holds the data words plus one counter word: 13 bytes give (2 + 1) * 8 = 24 bytes.
std::size_t FileSize(std::size_t size) {
  return (DataWords(size) + 1) * sizeof(Word);
}

// The counter sits in the word right after the data, at byte 16 for 13 bytes of data. Writer and
// reader must pass the same data size or they look at different words, which is why a reader
// refuses a file of any other length.
Word* Sequence(void* map, std::size_t size) {
  return static_cast<Word*>(map) + DataWords(size);
}

// A writer's block: the file stays open and locked for the writer's life, so readers
// can tell a live writer from a file a dead one left behind.
struct Writer {
  // The write lock belongs to this open file description, so it lasts while the descriptor is open
  // and goes away when it is closed or the process dies.
  platform::UniqueFd fd;
  void* map = nullptr;
  // Size of the data, not of the file; FileSize(size) gives the mapped length.
  std::size_t size = 0;
  // The final name. Close compares it with the descriptor before unlinking.
  std::string path;
};

// Serializes every use of the writers' map and every Store in this process, so each block has a
// single writer, as the sequence lock requires.
std::timed_mutex& WriterLock() {
  static std::timed_mutex lock;
  return lock;
}

// Keyed by the full block path; an entry stays until DestroyStatusBlock for that name.
std::map<std::string, Writer>& Writers() {
  static std::map<std::string, Writer> writers;
  return writers;
}

// Sets errno and returns false, so callers can write "return Fail(E...)" or "ok || Fail(E...)".
bool Fail(int error) {
  errno = error;
  return false;
}

// Unlinks the path only when it still names the file this writer opened (same device and inode).
// If another writer has since renamed its own file over the path, removing it would cut that live
// block off from readers.
void Close(Writer& writer, bool removeFile) {
  if (removeFile) {
    struct stat onDisk {};
    struct stat ours {};
    if (stat(writer.path.c_str(), &onDisk) == 0 && fstat(writer.fd.get(), &ours) == 0 &&
        onDisk.st_ino == ours.st_ino && onDisk.st_dev == ours.st_dev) {
      unlink(writer.path.c_str());
    }
  }
  // Unmaps with the length the mapping was made with.
  if (writer.map != nullptr) munmap(writer.map, FileSize(writer.size));
  writer.map = nullptr;
  writer.fd.Reset();
}

// Writer side of the sequence lock. From an even start such as 4, the counter is 5 while the words
// change and 6 afterwards.
void Store(void* map, std::span<const std::uint8_t> data) {
  Word* words = static_cast<Word*>(map);
  std::atomic_ref<Word> sequence(*Sequence(map, data.size()));
  // A relaxed load is enough: only this process's writer changes the counter, under WriterLock. A
  // new file starts at 0, so start is always even here.
  const Word start = sequence.load(std::memory_order_relaxed);
  sequence.store(start + 1, std::memory_order_relaxed);
  // Keeps the odd counter from being ordered after the data stores that follow; this pairs with
  // the acquire fence on the reader's side.
  std::atomic_thread_fence(std::memory_order_release);
  for (std::size_t i = 0; i < DataWords(data.size()); ++i) {
    Word word = 0;
    const std::size_t at = i * sizeof(Word);
    // The last word may be partial. For 13 bytes, word 1 takes 5 bytes and the rest stays zero.
    std::memcpy(&word, data.data() + at, std::min(sizeof(Word), data.size() - at));
    // Atomic stores, so a reader loading the same words at the same time is not a data race.
    std::atomic_ref<Word>(words[i]).store(word, std::memory_order_relaxed);
  }
  // The release store of the next even value publishes the data to readers that load the counter
  // with acquire.
  sequence.store(start + 2, std::memory_order_release);
}

// Builds the block under a temporary name, locked and filled, and only then puts it in
// place: a reader never sees a half-made block, and nobody can hold a lock on the new
// file before the writer has it.
bool CreateWriter(const std::string& path, std::span<const std::uint8_t> data, Writer& out) {
  // A failure to prepare the runtime folder arrives as an exception and is turned into errno.
  try {
    platform::EnsureRuntimeDir();
  } catch (const std::system_error& e) {
    return Fail(e.code().value());
  }
  // The process id keeps two processes from building under the same temporary name. A leftover
  // from an earlier process with the same id is removed first, because O_EXCL would refuse it.
  const std::string temp = path + "." + std::to_string(getpid()) + ".new";
  unlink(temp.c_str());
  Writer writer;
  writer.size = data.size();
  writer.path = path;
  // O_EXCL and O_NOFOLLOW refuse any file or symbolic link already at the temporary name.
  writer.fd.Reset(
      open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kStatusBlockMode));
  if (!writer.fd) return false;
  // Saves errno before cleanup can change it. Close gets false because the final path does not
  // name this file yet.
  auto abandon = [&] {
    const int error = errno;
    unlink(temp.c_str());
    Close(writer, false);
    return Fail(error);
  };
  // Start and length stay zero, so the lock covers the whole file.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // fchmod sets the mode because the umask may have narrowed the mode given to open. ftruncate
  // sizes the file and zero-fills it, so the counter starts even. F_OFD_SETLK does not wait.
  if (fchmod(writer.fd.get(), kStatusBlockMode) != 0 ||
      ftruncate(writer.fd.get(), static_cast<off_t>(FileSize(data.size()))) != 0 ||
      fcntl(writer.fd.get(), F_OFD_SETLK, &lock) != 0) {
    return abandon();
  }
  writer.map =
      mmap(nullptr, FileSize(data.size()), PROT_READ | PROT_WRITE, MAP_SHARED, writer.fd.get(), 0);
  if (writer.map == MAP_FAILED) {
    writer.map = nullptr;
    return abandon();
  }
  // The block is filled before the rename, so the first content readers can see is a complete one.
  Store(writer.map, data);
  // rename replaces any file already at the path, such as one a dead writer left. A reader still
  // mapping the old file notices the changed inode on its next Attach.
  if (rename(temp.c_str(), path.c_str()) != 0) return abandon();
  // The writer is handed out only on success; on every failure path abandon has already cleaned it
  // up.
  out = std::move(writer);
  return true;
}

// Asks whether a read lock on the whole file could be placed. Any write lock held by a live writer
// makes the answer something other than F_UNLCK. The reader's own descriptor holds no lock, so it
// never masks the answer.
bool WriterAlive(int fd) {
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// A reader keeps its mapping between reads (the own NTP server reads the block again
// at most every 100 ms while requests keep coming) and checks on each read that the file at the
// path is still the one it mapped and that its writer still lives.
struct Reader {
  platform::UniqueFd fd;
  void* map = nullptr;
  std::size_t size = 0;
  // Device and inode of the mapped file, compared on each Attach with what the path names now.
  dev_t device = 0;
  ino_t inode = 0;

  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { Detach(); }

  // map becomes null, so the next Attach maps again.
  void Detach() {
    if (map != nullptr) munmap(map, FileSize(size));
    fd.Reset();
    map = nullptr;
  }

  // lstat does not follow a symbolic link at the path, and the S_ISREG test below then refuses the
  // link.
  bool Attach(const std::string& path, std::size_t wanted) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    // The mapping is reused unless there is none, the path now names another file (a restarted
    // writer), or the caller asks for another size.
    if (map == nullptr || st.st_dev != device || st.st_ino != inode || size != wanted) {
      Detach();
      // A file of the wrong length counts as no block (ENOENT), not as a fault.
      if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != FileSize(wanted)) {
        return Fail(ENOENT);
      }
      fd.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd) return false;
      struct stat opened {};
      // The path can change between lstat and open, so the length and identity are taken again
      // from the opened descriptor.
      if (fstat(fd.get(), &opened) != 0 ||
          static_cast<std::size_t>(opened.st_size) != FileSize(wanted)) {
        Detach();
        return Fail(ENOENT);
      }
      // A block of anyone but the service's user or root is a forgery.
      if (!platform::IsTrustedRuntimeObject(opened.st_uid)) {
        Detach();
        return Fail(EPERM);
      }
      // Read-only mapping: a reader cannot change the block.
      void* mapped = mmap(nullptr, FileSize(wanted), PROT_READ, MAP_SHARED, fd.get(), 0);
      if (mapped == MAP_FAILED) {
        const int error = errno;
        Detach();
        return Fail(error);
      }
      map = mapped;
      size = wanted;
      device = opened.st_dev;
      inode = opened.st_ino;
    }
    // Checked on every read, also for a reused mapping, so a writer that has died is reported as
    // ENOENT.
    return WriterAlive(fd.get()) || Fail(ENOENT);
  }
};

// Separate from WriterLock, so a writer in the same process never waits for its readers.
std::timed_mutex& ReaderLock() {
  static std::timed_mutex lock;
  return lock;
}

// operator[] on this map creates an empty Reader for a path not yet seen.
std::map<std::string, Reader>& Readers() {
  static std::map<std::string, Reader> readers;
  return readers;
}

}  // namespace

// A block has a fixed size in this process: the first write creates the file with that size, and a
// later write of another size is refused with EINVAL.
bool WriteDataEx(std::string_view name, std::span<const std::uint8_t> data, int timeoutMs) {
  if (data.empty()) return Fail(EINVAL);
  std::unique_lock guard(WriterLock(), std::defer_lock);
  // A negative time-out counts as 0, a single attempt to take the lock.
  if (!guard.try_lock_for(std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs))) {
    return Fail(ETIMEDOUT);
  }
  const std::string path = StatusBlockPath(name).string();
  auto found = Writers().find(path);
  if (found != Writers().end() && found->second.size != data.size()) return Fail(EINVAL);
  if (found == Writers().end()) {
    Writer writer;
    if (!CreateWriter(path, data, writer)) return false;
    Writers().emplace(path, std::move(writer));
  } else {
    Store(found->second.map, data);
  }
  // Success leaves errno at 0.
  errno = 0;
  return true;
}

bool ReadDataEx(std::string_view name, std::span<std::uint8_t> data, int timeoutMs) {
  if (data.empty()) return Fail(EINVAL);
  // One deadline covers both the wait for the lock and the retries of the copy.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::unique_lock guard(ReaderLock(), std::defer_lock);
  // try_lock_until may give up at once when the deadline has already passed; the extra try_lock
  // lets a time-out of 0 still take a free lock.
  if (!guard.try_lock_until(deadline) && !guard.try_lock()) return Fail(ETIMEDOUT);
  const std::string path = StatusBlockPath(name).string();
  Reader& reader = Readers()[path];
  // On failure the cached Reader is removed, so the next read starts from scratch. errno is saved
  // first because erasing unmaps and closes.
  if (!reader.Attach(path, data.size())) {
    const int error = errno;
    Readers().erase(path);
    return Fail(error);
  }

  const Word* words = static_cast<const Word*>(reader.map);
  std::atomic_ref<Word> sequence(*Sequence(reader.map, data.size()));
  for (;;) {
    // The acquire load pairs with the writer's final release store.
    const Word before = sequence.load(std::memory_order_acquire);
    // An odd value means a write is in progress, so no copy is made this round.
    if (before % 2 == 0) {
      for (std::size_t i = 0; i < DataWords(data.size()); ++i) {
        const Word word =
            std::atomic_ref<Word>(const_cast<Word&>(words[i])).load(std::memory_order_relaxed);
        const std::size_t at = i * sizeof(Word);
        std::memcpy(data.data() + at, &word, std::min(sizeof(Word), data.size() - at));
      }
      // Keeps the data loads ordered before the second reading of the counter.
      std::atomic_thread_fence(std::memory_order_acquire);
      // The same even value before and after means no write overlapped the copy. With before 6 and
      // a writer that has moved to 7, the copy is retried.
      if (sequence.load(std::memory_order_relaxed) == before) break;
    }
    // Checked after the first attempt, so a time-out of 0 still gets one try.
    if (Clock::now() >= deadline) return Fail(ETIMEDOUT);
    // Gives up the processor so a writer caught mid-store can finish.
    sched_yield();
  }
  errno = 0;
  return true;
}

// Waits for the writer lock without a time-out. Only blocks this process created are removed.
void DestroyStatusBlock(std::string_view name) {
  std::lock_guard guard(WriterLock());
  const auto found = Writers().find(StatusBlockPath(name).string());
  if (found == Writers().end()) return;
  Close(found->second, true);
  Writers().erase(found);
}

// The typed block is encoded to its fixed byte form and written under kStatusBlockName.
bool WriteDataEx(const StatusBlock& block, int timeoutMs) {
  const StatusBlockBytes bytes = EncodeStatusBlock(block);
  return WriteDataEx(kStatusBlockName, bytes, timeoutMs);
}

// block is changed only when the read succeeds.
bool ReadDataEx(StatusBlock& block, int timeoutMs) {
  StatusBlockBytes bytes{};
  if (!ReadDataEx(kStatusBlockName, bytes, timeoutMs)) return false;
  block = DecodeStatusBlock(bytes);
  return true;
}

void DestroyStatusBlock() {
  DestroyStatusBlock(kStatusBlockName);
}

// A refusal of the runtime folder comes first. A block that is absent (lstat fails) gives an empty
// answer, and lstat judges a link by its own owner.
std::string StatusBlockRefusal() {
  if (std::string refusal = platform::RuntimeDirRefusal(); !refusal.empty()) return refusal;
  const std::filesystem::path path = StatusBlockPath();
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || platform::IsServiceOwner(st.st_uid)) return {};
  return "Status block " + path.string() + " is owned by user " + std::to_string(st.st_uid) +
         ", not by the service's user or root: refused";
}

}  // namespace sdr::ipc
