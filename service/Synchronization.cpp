#include "service/Synchronization.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/SystemMessage.h"
#include "ipc/Catalogue.h"
#include "ipc/NamedEvent.h"
#include "net/UdpBlockSocket.h"
#include "platform/Event.h"
#include "platform/SystemClock.h"
#include "platform/Waits.h"
#include "platform/WorkerTask.h"
#include "service/Journal.h"
#include "service/LogEvent.h"
#include "service/NtpUtils.h"
#include "store/SvcSdrDB.h"
#include "store/TimeUtils.h"

namespace sdr::service {
namespace {

// The unit's one worker task: start and stop only ever try its lock, so a busy one
// answers "still running" at once; the stop event is reset only by a start.
platform::WorkerTask* Task() {
  // Never destroyed: a run may still be going on while the process ends.
  static platform::WorkerTask* task = []() -> platform::WorkerTask* {
    try {
      return new platform::WorkerTask();
    } catch (const std::exception&) {
      return nullptr;  // no stop event: every start then reports 2
    }
  }();
  return task;
}

bool StopSignalled() {
  const platform::WorkerTask* task = Task();
  return task != nullptr && task->StopEvent().IsSet();
}

std::string Number(double value) {
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%.15g", value);
  return buffer;
}

// A host name the resolver can take: not empty and without a NUL, which would end the
// name early.
bool UsableHost(const std::string& host) {
  return !host.empty() && host.find('\0') == std::string::npos;
}

std::string InvalidHostText(const std::string& host) {
  std::string shown;
  for (const char c : host) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return "Invalid host: '" + shown + "'";
}

// What one run keeps between its exchanges: the socket is created at the first
// exchange and reused for the next servers.
struct RunContext {
  std::unique_ptr<net::TUDPBlockSocket> socket;
};

void SetUpSocket(net::TUDPBlockSocket& socket) {
  socket.HeartbeatRate = 1000;
  socket.OnStatus = [&socket](net::THookSocketReason reason, const std::string&) {
    if (reason == net::THookSocketReason::SocketClose || reason == net::THookSocketReason::Error) {
      return;
    }
    if (StopSignalled()) socket.AbortSocket();
  };
  socket.OnHeartbeat = [&socket] {
    if (StopSignalled()) {
      socket.StopFlag = true;
      socket.AbortSocket();
    }
  };
}

// The failure line of a socket call: SOCKS errors name themselves.
void LogSocketError(const net::TUDPBlockSocket& socket, const std::string& call,
                    store::TSdrDataBase& db) {
  if (socket.UsingSocks() && socket.SocksLastError() != 0) {
    LogEvent("Sync " + call + " (Socks): " + socket.LastErrorDesc(), db);
  } else {
    LogEvent("Sync " + call + ": " + socket.LastErrorDesc(), db);
  }
}

bool Exchange(const std::string& server, const std::string& port, int timeoutMs, int socksType,
              const std::string& socksPassword, const std::string& socksUsername,
              const std::string& socksPort, const std::string& socksServer, bool useSocks,
              bool preferIPv4, store::TSdrDataBase& db, RunContext& context) {
  if (!context.socket) {
    context.socket = std::make_unique<net::TUDPBlockSocket>();
    context.socket->PreferIP4 = preferIPv4;
    SetUpSocket(*context.socket);
  }
  net::TUDPBlockSocket& socket = *context.socket;
  socket.CloseSocket();
  socket.SocksIP.clear();
  if (useSocks) {
    socket.SocksIP = socksServer;
    socket.SocksPort = socksPort;
    socket.SocksUsername = socksUsername;
    socket.SocksPassword = socksPassword;
    socket.SocksTimeout = 30000;
    if (socksType == 0) socket.SocksType = net::TSocksType::Socks5;
    if (socksType == 1) socket.SocksType = net::TSocksType::Socks4;
    // A proxy switched on without a usable host must not quietly send around it, nor
    // to this machine.
    if (!UsableHost(socksServer)) {
      LogEvent("Sync Connect (Socks): " + InvalidHostText(socksServer), db);
      return false;
    }
  }
  // The resolver takes an empty name (also one cut short by a NUL) for this machine.
  if (!UsableHost(server)) {
    LogEvent("Sync Connect: " + InvalidHostText(server), db);
    return false;
  }

  socket.Connect(server, port);
  if (socket.LastError() != 0) {
    LogSocketError(socket, "Connect", db);
    return false;
  }
  if (StopSignalled()) return false;

  platform::SystemClock& clock = platform::Clock();
  const TDateTime t1 = clock.NowLocal();
  const TNtpPacket request = MakeNtpRequest(t1);
  TNtpPacket packet = request;
  const int sent = socket.SendBuffer(&packet, sizeof(packet));
  if (sent != static_cast<int>(sizeof(packet))) {
    LogEvent("Sync SendBuffer: " + std::to_string(sent), db);
  }
  if (socket.LastError() != 0) {
    LogSocketError(socket, "SendBuffer", db);
    return false;
  }
  const int received = socket.RecvBufferEx(&packet, sizeof(packet), timeoutMs);
  if (received < static_cast<int>(sizeof(packet))) {
    LogEvent("Sync RecvBufferEx: " + std::to_string(received), db);
  }
  const TDateTime t4 = clock.NowLocal();
  if (socket.LastError() != 0) {
    LogSocketError(socket, "RecvBufferEx", db);
    return false;
  }
  if (StopSignalled()) return false;

  if (std::optional<std::string> refused = CheckNtpReply(packet, request, server)) {
    LogEvent(*refused, db);
    return false;
  }
  const TDateTime t2 = NtpToDateTime(packet.ReceiveTimestamp[0], packet.ReceiveTimestamp[1]);
  const TDateTime t3 = NtpToDateTime(packet.TransmitTimestamp[0], packet.TransmitTimestamp[1]);
  const double offset = NtpOffset(t1, t2, t3, t4);
  const double delay = NtpDelay(t1, t2, t3, t4);
  // Any offset is set: a machine that starts in 1970 or 2000 is corrected at once.
  const std::optional<std::int64_t> correction = CorrectionMs(offset);
  if (!correction) {
    LogEvent("Sync " + server + " offset of " + Number(offset) + " s is not a time difference", db);
    return false;
  }
  std::string error;
  if (!clock.Step(*correction, error)) {
    LogEvent("Sync SetLocalTime: " + error, db);
    return false;
  }
  // The kernel learns that the clock is synchronized (timedatectl reads it there); a
  // refusal costs only that report, never the synchronization.
  const auto shortSeconds = [](std::uint32_t wire) { return ntohl(wire) / 65536.0; };
  const platform::ErrorBounds bounds = platform::ErrorBoundsAfterStep(
      delay, shortSeconds(packet.RootDelay), shortSeconds(packet.RootDispersion));
  if (!clock.MarkSynchronized(bounds.estimatedUs, bounds.maximumUs, error)) {
    LogEvent("Sync adjtimex: " + error, db);
  }

  db.WriteFloat(settings::keys::LastSynchronized.name, store::LocalToUniversal(clock.NowLocal()));
  db.WriteString(settings::keys::LastServer.name, server);
  db.WriteFloat(settings::keys::LastOffset.name, offset);
  db.WriteFloat(settings::keys::LastDelay.name, delay);
  db.WriteInteger(settings::keys::LastStratum.name, packet.Stratum);
  if (ConsoleFlag()) {
    ConsoleWriteLine("Time synchronized with: " + server);
    ConsoleWriteLine("Offset: " + Number(offset));
    ConsoleWriteLine("Delay: " + Number(delay));
    ConsoleWriteLine("Stratum: " + std::to_string(packet.Stratum));
  }
  db.AddTimeLog(server, packet.Stratum, store::LocalToUniversal(clock.NowLocal()), offset, delay);
  if (JournalEcho()) SendToJournal(SynchronizationFields(server, offset, delay, packet.Stratum));
  SignalNamedEvent(ipc::kStatusChangedEvent, db);
  return true;
}

// Database failures surface as exceptions; inside the service they become a log line.
bool GuardedExchange(const std::string& server, const std::string& port, int timeoutMs,
                     int socksType, const std::string& socksPassword,
                     const std::string& socksUsername, const std::string& socksPort,
                     const std::string& socksServer, bool useSocks, bool preferIPv4,
                     store::TSdrDataBase& db, RunContext& context) {
  try {
    return Exchange(server, port, timeoutMs, socksType, socksPassword, socksUsername, socksPort,
                    socksServer, useSocks, preferIPv4, db, context);
  } catch (const std::exception& e) {
    try {
      LogEvent(std::string("Sync Database: ") + e.what(), db);
    } catch (const std::exception&) {
    }
    return false;
  }
}

int RunBody(store::TSdrDataBase& db, const platform::Event& stop, std::string& failure) {
  if (db.ReadBool(settings::keys::CheckForConnection) && !CheckInternetConnection()) {
    LogEvent("No Internet connection available", db);
    failure = LastLoggedLine();
    return kSyncNoConnection;
  }
  const std::vector<store::NtpServerRow> servers = db.NtpServers();
  if (servers.empty()) {
    LogEvent("No NTP server specified", db);
    failure = LastLoggedLine();
    return kSyncNotStarted;
  }
  const bool useSocks = db.ReadBool(settings::keys::UseSocks);
  const std::string socksServer = db.ReadString(settings::keys::SocksServerName);
  const std::string socksPort = db.ReadString(settings::keys::SocksServerPort);
  const std::string socksUsername = db.ReadString(settings::keys::SocksUsername);
  const std::string socksPassword = db.ReadSocksPassword();
  const int socksType = db.ReadInteger(settings::keys::SocksType);
  const int timeoutMs = db.ReadInteger(settings::keys::ConnectionTimeout);
  const bool preferIPv4 = db.ReadBool(settings::keys::PreferIP4);

  // Keep the time between reading the clock and the datagram short: the lowest
  // real-time priority already runs ahead of every ordinary thread.
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); rc != 0) {
    LogEvent(std::string("Sync SetThreadPriority: ") + sdr::SystemMessage(rc), db);
  }

  RunContext context;
  for (const store::NtpServerRow& row : servers) {
    LogEvent("Sync begin: " + row.server, db);
    if (GuardedExchange(row.server, std::to_string(row.port), timeoutMs, socksType, socksPassword,
                        socksUsername, socksPort, socksServer, useSocks, preferIPv4, db, context)) {
      return kSyncOk;
    }
    failure = LastLoggedLine();
    if (stop.Wait(kSyncServerPauseMs)) {
      LogEvent("Sync canceled: " + row.server, db);
      failure = LastLoggedLine();
      break;
    }
  }
  LogEvent("Sync not possible", db);
  return kSyncFailed;
}

int SynchronizationThread(const platform::Event& stop) {
  int result = kSyncFailed;
  try {
    store::TSdrDataBase db;
    std::string failure;
    try {
      result = RunBody(db, stop, failure);
    } catch (const std::exception& e) {
      LogEvent(std::string("Sync Database: ") + e.what(), db);
      failure = LastLoggedLine();
    }
    // For the status command: the status block has no room for them.
    try {
      db.WriteInteger(settings::keys::LastResult.name, result);
      db.WriteString(settings::keys::LastError.name,
                     result == kSyncOk ? std::string() : failure.substr(0, store::kMaxValueLength));
    } catch (const std::exception& e) {
      LogEvent(std::string("Sync Database: ") + e.what(), db);
    }
  } catch (const std::exception&) {
    result = kSyncNotStarted;  // the run's own database object could not be opened
  }
  return result;
}

}  // namespace

int StartSynchronization(bool wait, store::TSdrDataBase& mainDb) {
  platform::WorkerTask* task = Task();
  using Outcome = platform::WorkerTask::StartOutcome;
  Outcome outcome = Outcome::Busy;
  try {
    outcome = task == nullptr ? Outcome::Busy
                              : task->TryStart(SynchronizationThread, wait ? platform::ScaledWaitMs(kSyncWaitMs) : 0,
                                               [&] { LogEvent("Sync start", mainDb); });
  } catch (const std::system_error& e) {
    LogEvent(std::string("Sync BeginThread: ") + e.code().message(), mainDb);
    return kSyncNotStarted;
  }
  if (task == nullptr) {
    LogEvent("Sync start", mainDb);
    LogEvent("Sync StopEvent not initialized", mainDb);
    return kSyncNotStarted;
  }
  switch (outcome) {
    case Outcome::Busy:
    case Outcome::StillRunning:
      LogEvent("Sync still running", mainDb);
      return kSyncStillRunning;
    case Outcome::Started:
      return kSyncOk;
    case Outcome::TimedOut:
      LogEvent("Sync WaitForSingleObject: Timeout", mainDb);
      return kSyncWaitTimeout;
    case Outcome::Finished:
      break;
  }
  return task->Result();
}

void StopSynchronization(store::TSdrDataBase& mainDb) {
  platform::WorkerTask* task = Task();
  if (task == nullptr) return;
  using Outcome = platform::WorkerTask::StopOutcome;
  // A waiting start holds the lock: its run is made to end, without blocking here.
  const Outcome outcome = task->TryStop(true, [&] { LogEvent("Sync stop", mainDb); });
  if (outcome == Outcome::Busy) {
    LogEvent("Sync still running", mainDb);
  } else if (outcome == Outcome::NotRunning) {
    LogEvent("Sync not running", mainDb);
  }
}

bool SynchronizeWithServer(const std::string& server, const std::string& port, int timeoutMs,
                           int socksType, const std::string& socksPassword,
                           const std::string& socksUsername, const std::string& socksPort,
                           const std::string& socksServer, bool useSocks, bool preferIPv4,
                           store::TSdrDataBase& db) {
  RunContext context;
  return GuardedExchange(server, port, timeoutMs, socksType, socksPassword, socksUsername,
                         socksPort, socksServer, useSocks, preferIPv4, db, context);
}

bool CheckInternetConnection() {
  // A default route that is up, on any interface but loopback.
  {
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // header
    while (std::getline(routes, line)) {
      std::istringstream fields(line);
      std::string iface, destination, gateway;
      unsigned flags = 0;
      fields >> iface >> destination >> gateway >> std::hex >> flags;
      if (iface != "lo" && destination == "00000000" && (flags & 0x1U) != 0) return true;
    }
  }
  std::ifstream routes6("/proc/net/ipv6_route");
  std::string line;
  while (std::getline(routes6, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, sourcePrefix, nextHop, metric, refs, use, flagsText,
        iface;
    fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refs >> use >>
        flagsText >> iface;
    if (iface.empty() || iface == "lo") continue;
    const unsigned long flags = std::strtoul(flagsText.c_str(), nullptr, 16);
    if (destination == std::string(32, '0') && prefix == "00" && (flags & 0x1UL) != 0) return true;
  }
  return false;
}

void SignalNamedEvent(std::string_view name, store::TSdrDataBase& db) {
  if (ipc::SetNamedEvent(name)) return;
  const int error = errno;
  if (error == ENOENT || error == ENXIO || error == EACCES) {
    LogEvent(std::string("Sync OpenEventEx: ") + sdr::SystemMessage(error), db);
  } else {
    LogEvent(std::string("Sync SetEvent: ") + sdr::SystemMessage(error), db);
  }
}

}  // namespace sdr::service
