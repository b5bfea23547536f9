#pragma once
// What each key of the console does.

#include <functional>
#include <map>

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

class NtpServer;
class RawTerminal;
class ServiceLog;
class SyncRecords;

// The time server of keys "v" and "o" is the console's own, which its owner stops.
// The prompts read their lines through the console's terminal.
std::map<char, std::function<void()>> ConsoleActions(NtpServer& server, const RawTerminal& terminal,
                                                     store::TSdrDataBase& db);

// The test synchronization of key "t": asks for server, port and time-out, then runs
// one exchange (without SOCKS, without IPv4 preference) that sets the clock on success.
// The synchronization is noted in records (the console's server's, which then answers
// as synchronized). Its lines go through log.
void ConsoleTestSynchronization(const RawTerminal& terminal, SyncRecords& records, ServiceLog& log,
                                store::TSdrDataBase& db);
// Key "v": asks for the bind address and port, then starts the own NTP server.
void ConsoleStartTimeServer(const RawTerminal& terminal, NtpServer& server,
                            store::TSdrDataBase& db);

}  // namespace sdr::service
