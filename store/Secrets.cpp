/*
 * Hashes and verifies passwords with libsodium's pwhash strings, and seals values with secretbox
 * under a per-machine key file in the data folder. Encrypt loads that key, or creates it on first
 * use, then stores "1:" followed by base64 of nonce, MAC and cipher text. Decrypt reverses this
 * and returns nothing for a value that lacks the prefix, fails to decode or fails authentication.
 * Every public call first initialises the library, and the loaded key is zeroed once used.
 */
#include "store/Secrets.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/SystemMessage.h"
#include "platform/UniqueFd.h"
#include "store/FileOwner.h"
#include "store/StoreError.h"
#include "store/SvcSdrDB.h"

namespace sdr::store::secrets {
namespace {

// The marker Decrypt requires; its two characters count against the value length in
// MaxEncryptedPlainBytes.
constexpr std::string_view kPrefix = "1:";
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

void InitSodium() {
  // sodium_init runs once and its result is kept, so a failure throws again on every later call.
  static const int result = sodium_init();
  if (result < 0) throw StoreError("The cryptography library could not be initialised");
}

// Fails on a short read, on an error other than EINTR, or on any byte past size, so a truncated or
// longer file is never taken as a key.
bool ReadAll(int fd, unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  unsigned char extra = 0;
  return read(fd, &extra, 1) == 0;  // exactly the key, nothing more
}

std::optional<Key> LoadKey(const std::filesystem::path& file) {
  // O_NOFOLLOW refuses a symbolic link at the key's path. Any open failure reads as "no key", and
  // the caller decides whether the file exists.
  const platform::UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  Key key{};
  if (!ReadAll(fd.get(), key.data(), key.size())) return std::nullopt;
  return key;
}

// Writes a new key under a temporary name and links it into place, so a second
// process creating it at the same moment either wins or reads the winner's key.
Key CreateKey(const std::filesystem::path& file) {
  Key key{};
  randombytes_buf(key.data(), key.size());
  // The process ID keeps two processes from writing the same temporary file, and O_EXCL fails if a
  // file with that name is already there.
  const std::string temp = file.string() + "." + std::to_string(getpid()) + ".tmp";
  platform::UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) throw StoreError("Machine key " + temp + ": " + SystemMessage(errno));
  bool written = write(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                 fsync(fd.get()) == 0;
  int writeError = errno;
  // A failing close can report an error the write did not, so it counts as a failed write; when
  // the write itself failed, its error is the one kept.
  if (const int closeError = fd.Close(); written && closeError != 0) {
    written = false;
    writeError = closeError;
  }
  if (!written) {
    unlink(temp.c_str());
    throw StoreError("Machine key " + temp + ": " + SystemMessage(writeError));
  }
  try {
    GiveToFolderOwner(temp);
  } catch (...) {
    unlink(temp.c_str());
    throw;
  }
  // link, unlike rename, never replaces a key already in place. The temporary name is removed
  // either way, leaving only the linked file.
  const int linked = link(temp.c_str(), file.c_str());
  const int linkError = errno;
  unlink(temp.c_str());
  if (linked != 0) {
    if (linkError == EEXIST) {
      // This process lost the race, so the other process's key is returned and the new one is
      // dropped. If that key cannot be read, the link error is thrown.
      if (auto existing = LoadKey(file)) return *existing;
    }
    throw StoreError("Machine key " + file.string() + ": " + SystemMessage(linkError));
  }
  return key;
}

}  // namespace

std::string HashPassword(std::string_view plain) {
  InitSodium();
  std::array<char, crypto_pwhash_STRBYTES> out{};
  if (crypto_pwhash_str(out.data(), plain.data(), plain.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw StoreError("The password could not be hashed (out of memory)");
  }
  return std::string(out.data());
}

bool VerifyPassword(std::string_view hash, std::string_view candidate) {
  InitSodium();
  // Rejects, without calling the library, any text that is empty, does not start with '$', or
  // leaves no room for the terminating zero.
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES || hash.front() != '$') return false;
  std::array<char, crypto_pwhash_STRBYTES> text{};
  // The view need not end in a zero, so it is copied into a zeroed buffer that the library can
  // read as a C string.
  std::memcpy(text.data(), hash.data(), hash.size());
  return crypto_pwhash_str_verify(text.data(), candidate.data(), candidate.size()) == 0;
}

std::filesystem::path MachineKeyFile(const std::filesystem::path& dataDir) {
  return dataDir / "Sundrel.key";
}

std::size_t MaxEncryptedPlainBytes() {
  // base64 of (nonce + MAC + clear text) after the prefix must fit a value.
  const std::size_t groups = (kMaxValueLength - kPrefix.size()) / 4;
  return groups * 3 - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
}

std::string Encrypt(const std::filesystem::path& dataDir, std::string_view plain) {
  InitSodium();
  if (plain.size() > MaxEncryptedPlainBytes()) {
    throw StoreError("The password is " + std::to_string(plain.size()) + " bytes long; at most " +
                     std::to_string(MaxEncryptedPlainBytes()) + " can be stored");
  }
  const std::filesystem::path file = MachineKeyFile(dataDir);
  std::optional<Key> key = LoadKey(file);
  if (!key) {
    // A key file that exists but does not read as exactly one key is an error rather than being
    // replaced, so values already sealed under it stay tied to it.
    if (std::filesystem::exists(file)) {
      throw StoreError("Machine key " + file.string() + " is unreadable or not a key");
    }
    key = CreateKey(file);
  }
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                 plain.size());
  randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        box.data(), key->data());
  sodium_memzero(key->data(), key->size());
  // ENCODED_LEN counts the terminating zero, and the resize drops it.
  std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), box.data(), box.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return std::string(kPrefix) + text;
}

std::optional<std::string> Decrypt(const std::filesystem::path& dataDir, std::string_view stored) {
  InitSodium();
  if (stored.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view encoded = stored.substr(kPrefix.size());
  // Decoded bytes never outnumber their base64 characters, so this buffer is large enough.
  std::vector<unsigned char> box(encoded.size());
  std::size_t length = 0;
  if (sodium_base642bin(box.data(), box.size(), encoded.data(), encoded.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return std::nullopt;
  }
  std::optional<Key> key = LoadKey(MachineKeyFile(dataDir));
  if (!key) return std::nullopt;
  const std::size_t cipherLength = length - crypto_secretbox_NONCEBYTES;
  std::string plain(cipherLength - crypto_secretbox_MACBYTES, '\0');
  const int opened = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                                box.data() + crypto_secretbox_NONCEBYTES,
                                                cipherLength, box.data(), key->data());
  // The key is wiped before the result is tested, so both the failure and the success path clear
  // it.
  sodium_memzero(key->data(), key->size());
  if (opened != 0) return std::nullopt;
  return plain;
}

}  // namespace sdr::store::secrets
