#pragma once
// The stored forms of the two secrets among the settings: the manual-
// synchronization password as a salted password hash, the SOCKS password
// encrypted with a key that only this machine's data directory holds.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sdr::store::secrets {

// Argon2id hash text (libsodium's crypto_pwhash_str form).
std::string HashPassword(std::string_view plain);
// Constant-time check of a candidate against a hash text; false for a text that
// is no hash.
bool VerifyPassword(std::string_view hash, std::string_view candidate);

// The machine key: 32 random bytes in "Sundrel.key" (mode 0600) in the folder
// given, created on first use.
std::filesystem::path MachineKeyFile(const std::filesystem::path& dataDir);

// Longest clear text whose encrypted form still fits a setting value.
std::size_t MaxEncryptedPlainBytes();
// "1:" + base64(nonce | secretbox). Throws StoreError when the text is too long
// or the key cannot be made.
std::string Encrypt(const std::filesystem::path& dataDir, std::string_view plain);
// Empty when the key is missing or the text does not decrypt with it.
std::optional<std::string> Decrypt(const std::filesystem::path& dataDir, std::string_view stored);

}  // namespace sdr::store::secrets
