/*
 * Gathers the public keys for update signatures: first the file shipped with the program, then
 * each "*.pub" file of an administrator folder in name order. Files and the folder are opened
 * through OpenTrustedFile and OpenTrustedFolder. A missing path is skipped silently, and other
 * open or decode problems go to passedOver. DecodeKeyBytes accepts raw, hexadecimal or base64
 * text. VerifySignature checks a detached libsodium signature.
 */
#include "config/UpdateKeys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "common/Paths.h"
#include "platform/TrustedPath.h"

namespace sdr::config {
namespace {

// A key file holds one key as text: anything longer is no key file.
constexpr std::size_t kMaxKeyFileBytes = 4096;

bool IsHex(const QByteArray& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Retries on EINTR and gives nullopt on a read error or when the total exceeds limit. With 4096, a
// 4096-byte file passes but a 5000-byte one fails after the fifth 1024-byte read.
std::optional<QByteArray> ReadAll(int fd, std::size_t limit) {
  QByteArray bytes;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, n);
    if (static_cast<std::size_t>(bytes.size()) > limit) return std::nullopt;
  }
}

void ReadKeyFile(const std::filesystem::path& file, UpdateKeys& into) {
  platform::TrustedOpen opened = platform::OpenTrustedFile(file);
  if (!opened) {
    // A file that is not there is no key, and nothing to say.
    if (opened.problem != platform::TrustProblem::Missing) {
      // Recorded with the flag that Untrusted() gives for the open problem.
      into.passedOver.push_back({file, opened.Untrusted()});
    }
    return;
  }
  const std::optional<QByteArray> text = ReadAll(opened.fd.get(), kMaxKeyFileBytes);
  const std::optional<QByteArray> key =
      text ? DecodeKeyBytes(*text, crypto_sign_PUBLICKEYBYTES) : std::nullopt;
  if (!key) {
    // Read failures and undecodable content are recorded with false.
    into.passedOver.push_back({file, false});
    return;
  }
  into.keys.push_back({file, *key});
}

// The names of the "*.pub" files of the administrator's folder, sorted; the folder passed
// over when another user could change it.
std::vector<std::string> KeyFileNames(const std::filesystem::path& folder, UpdateKeys& into) {
  platform::TrustedOpen opened = platform::OpenTrustedFolder(folder);
  if (!opened) {
    if (opened.problem != platform::TrustProblem::Missing) {
      into.passedOver.push_back({folder, opened.Untrusted()});
    }
    return {};
  }
  std::vector<std::string> names;
  // Release hands the descriptor to the DIR, which closedir closes.
  DIR* listing = ::fdopendir(opened.fd.Release());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    // Hidden names and a bare ".pub" are skipped: "a.pub" is kept, ".x.pub" is not.
    if (name.size() > 4 && name.ends_with(".pub") && name[0] != '.') names.push_back(name);
  }
  ::closedir(listing);
  // Sorting makes the key order independent of readdir order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<QByteArray> DecodeKeyBytes(const QByteArray& text, int size) {
  // With size 32, accepted forms are exactly 32 raw bytes, 64 hex characters after trimming, or
  // base64 that decodes to 32 bytes.
  if (text.size() == size) return text;
  const QByteArray trimmed = text.trimmed();
  if (trimmed.size() == 2 * size && IsHex(trimmed)) return QByteArray::fromHex(trimmed);
  const auto decoded =
      QByteArray::fromBase64Encoding(trimmed, QByteArray::AbortOnBase64DecodingErrors);
  if (decoded && decoded.decoded.size() == size) return decoded.decoded;
  return std::nullopt;
}

bool VerifySignature(const QByteArray& data, const QByteArray& signature,
                     const QByteArray& publicKey) {
  // Wrong lengths, or a failed sodium_init, give false before any check.
  if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES ||
      sodium_init() < 0) {
    return false;
  }
  return crypto_sign_verify_detached(
             reinterpret_cast<const unsigned char*>(signature.constData()),
             reinterpret_cast<const unsigned char*>(data.constData()),
             static_cast<unsigned long long>(data.size()),
             reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

std::filesystem::path ShippedUpdateKeyFile() {
  std::error_code error;
  // The path comes from the running program's link. On failure the empty path makes ReadUpdateKeys
  // skip the shipped file; /usr/bin/prog resolves under /usr.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return program.parent_path().parent_path() / "share/sundrel/update-key.pub";
}

UpdateKeys ReadUpdateKeys() {
  UpdateKeys keys;
  if (const std::filesystem::path shipped = ShippedUpdateKeyFile(); !shipped.empty()) {
    ReadKeyFile(shipped, keys);
  }
  const std::filesystem::path folder = paths::UpdateKeyDir();
  for (const std::string& name : KeyFileNames(folder, keys)) ReadKeyFile(folder / name, keys);
  return keys;
}

}  // namespace sdr::config
