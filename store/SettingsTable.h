#pragma once
// Rows of table Config: one per key, keys matched without regard to letter case.

#include <optional>
#include <string>
#include <string_view>

namespace sdr::store {
namespace sqlite {
class Connection;
}

namespace configtable {

// The stored text of the key (empty for a NULL value); nothing when there is no row.
std::optional<std::string> Read(sqlite::Connection& db, std::string_view key);
// Updates the key's row, or appends one with the key as given. Durable on return
// (or with the enclosing transaction). Refuses keys of 0 or more than 32
// characters and values of more than 255.
void Write(sqlite::Connection& db, std::string_view key, std::string_view value);

// Throws StoreError for a key that cannot be stored.
void CheckKey(std::string_view key);

}  // namespace configtable
}  // namespace sdr::store
