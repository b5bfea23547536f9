#pragma once
// What each key of the console does.

#include <functional>
#include <map>

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

std::map<char, std::function<void()>> ConsoleActions(store::TSdrDataBase& db);

// The test synchronization of key "t": asks for server, port and time-out, then runs
// one exchange (without SOCKS, without IPv4 preference) that sets the clock on success.
void ConsoleTestSynchronization(store::TSdrDataBase& db);
// Key "v": asks for the bind address and port, then starts the own NTP server.
void ConsoleStartTimeServer(store::TSdrDataBase& db);

}  // namespace sdr::service
