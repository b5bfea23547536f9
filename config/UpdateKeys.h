#pragma once
// The Ed25519 keys a downloaded package may be signed with. They come only from files that
// root wrote: the key shipped in the package (share/sundrel/update-key.pub beside the
// program's bin/) and any "*.pub" an administrator puts into <root>/etc/sundrel/update-keys.d.
// The shared database is no source: the service user owns it, and whatever root installs
// must not rest on what that user can write. A file that another user could change (see
// platform/TrustedPath.h) is passed over and named, never used.

#include <QByteArray>
#include <filesystem>
#include <optional>
#include <vector>

namespace sdr::config {

// A key or signature given as hex or base64 text (blanks around it ignored), or `size`
// raw bytes; nothing when it is none of these.
std::optional<QByteArray> DecodeKeyBytes(const QByteArray& text, int size);
// True when `signature` is a valid Ed25519 detached signature of `data` under `publicKey`.
bool VerifySignature(const QByteArray& data, const QByteArray& signature,
                     const QByteArray& publicKey);

// share/sundrel/update-key.pub beside the running program's bin/.
std::filesystem::path ShippedUpdateKeyFile();

struct UpdateKey {
  std::filesystem::path file;
  QByteArray key;  // the 32 bytes
};

struct PassedOverKeyFile {
  std::filesystem::path file;
  bool untrusted = false;  // another user could change it; else it holds no key
};

struct UpdateKeys {
  std::vector<UpdateKey> keys;
  std::vector<PassedOverKeyFile> passedOver;
};

// Every key of the shipped file and the administrator's folder, in that order (the folder's
// files by name).
UpdateKeys ReadUpdateKeys();

}  // namespace sdr::config
