#include "service/Synchronization.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
#include "service/ClockCorrection.h"
#include "service/Journal.h"
#include "service/LogEvent.h"
#include "service/NtpEra.h"
#include "service/NtpUtils.h"
#include "service/ReferenceId.h"
#include "service/SettingsRead.h"
#include "service/SyncRecord.h"
#include "service/TimesyncFlag.h"
#include "store/SettingsCodec.h"
#include "store/SvcSdrDB.h"
#include "store/TimeUtils.h"

namespace sdr::service {
namespace {

// At most `count` characters of UTF-8 text, never cut inside a character.
std::string FirstCharacters(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  return text.substr(0, end);
}

// The stop event of the run this thread serves; none for the console's direct exchange.
thread_local const platform::Event* t_runStop = nullptr;

bool StopSignalled() {
  return t_runStop != nullptr && t_runStop->IsSet();
}

// Waits ms; true when the run's stop came first.
bool StopWithin(int ms) {
  if (t_runStop != nullptr) return t_runStop->Wait(ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return false;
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

// Exchanges per server and run, and the pause between two of them.
constexpr int kBurstExchanges = 4;
constexpr int kBurstGapMs = 250;
// The pause in a run somebody waits for (a manual request, root's --sync): the answer must
// come within a second, and three pauses of 250 ms alone took 0.75 s of it. The run keeps
// all four exchanges, since the smallest delay among them is what makes the offset
// precise; only their spread shrinks to 0.15 s. A congestion that outlasts 50 ms can now
// touch all four where 250 ms would have let it clear, which the automatic runs, which
// nobody waits for, still allow for. A server that limits its rate and refuses the closer
// exchanges costs nothing either: the first answer is kept, a later refusal ends the burst.
constexpr int kWaitedBurstGapMs = 50;

// What one run keeps between its exchanges: the socket is created at the first
// exchange and reused for the next servers.
struct RunContext {
  RunContext(SyncRecords& owned, ServiceLog& ownersLog) : records(owned), log(ownersLog) {}
  SyncRecords& records;  // where a correction is noted, the run's owner's
  ServiceLog& log;       // the run's owner's
  std::unique_ptr<net::TUDPBlockSocket> socket;
  // The clock was stepped but its record could not be written (already logged once).
  bool recordLost = false;
  int burstGapMs = kBurstGapMs;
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
void LogSocketError(const net::TUDPBlockSocket& socket, const std::string& call, ServiceLog& log,
                    store::TSdrDataBase& db) {
  if (socket.UsingSocks() && socket.SocksLastError() != 0) {
    log.Event("Sync " + call + " (Socks): " + socket.LastErrorDesc(), db);
  } else {
    log.Event("Sync " + call + ": " + socket.LastErrorDesc(), db);
  }
}

// One exchange's result, all times in nanoseconds.
struct Measurement {
  std::int64_t offsetNs = 0;
  std::int64_t delayNs = 0;
  std::uint8_t stratum = 0;
  double rootDelaySeconds = 0;
  double rootDispersionSeconds = 0;
  std::uint8_t leap = 0;
  IpAddress serverAddress;
};

// One request and its checked reply on a connected socket. With report, every failure
// is one log line; without, failures pass quietly.
std::optional<Measurement> Measure(net::TUDPBlockSocket& socket, const std::string& server,
                                   int timeoutMs, bool report, ServiceLog& serviceLog,
                                   store::TSdrDataBase& db) {
  const auto log = [&](const std::string& text) {
    if (report) serviceLog.Event(text, db);
  };
  platform::SystemClock& clock = platform::Clock();
  const std::int64_t t1 = clock.NowUnixNs();
  const TNtpPacket request = MakeNtpRequest(t1);
  TNtpPacket packet = request;
  const int sent = socket.SendBuffer(&packet, sizeof(packet));
  if (sent != static_cast<int>(sizeof(packet))) log("Sync SendBuffer: " + std::to_string(sent));
  if (socket.LastError() != 0) {
    if (report) LogSocketError(socket, "SendBuffer", serviceLog, db);
    return std::nullopt;
  }
  const int received = socket.RecvBufferEx(&packet, sizeof(packet), timeoutMs);
  const std::int64_t t4 = clock.NowUnixNs();
  if (received < static_cast<int>(sizeof(packet))) {
    log("Sync RecvBufferEx: " + std::to_string(received));
  }
  if (socket.LastError() != 0) {
    if (report) LogSocketError(socket, "RecvBufferEx", serviceLog, db);
    return std::nullopt;
  }
  if (StopSignalled()) return std::nullopt;

  if (std::optional<std::string> refused = CheckNtpReply(packet, request, server)) {
    log(*refused);
    return std::nullopt;
  }
  // The server's times in the build's fixed window, never near our own clock, which may
  // be decades off: right across the 2036 rollover and for a clock reset to 1970.
  const ServerTimes times = ReadServerTimes(ReadNtpTimestamp(packet.ReceiveTimestamp),
                                            ReadNtpTimestamp(packet.TransmitTimestamp));
  const std::int64_t t2 = times.receiveNs;
  const std::int64_t t3 = times.transmitNs;
  Measurement measurement;
  measurement.offsetNs = NtpOffsetNs(t1, t2, t3, t4);
  measurement.delayNs = NtpDelayNs(t1, t2, t3, t4);
  measurement.stratum = packet.Stratum;
  measurement.rootDelaySeconds = SecondsFromNtpShort(ntohl(packet.RootDelay));
  measurement.rootDispersionSeconds = SecondsFromNtpShort(ntohl(packet.RootDispersion));
  measurement.leap = static_cast<std::uint8_t>(packet.LiVnMode >> 6);
  if (const auto peer = socket.GetPeerAddress()) measurement.serverAddress = IpAddressOf(*peer);
  return measurement;
}

// Slews or steps the clock by the measured offset and records it. Once the clock is
// corrected the synchronization has happened, whatever becomes of its record: a record
// that cannot be written is one log line, and the run ends as a success.
bool CorrectAndRecord(const Measurement& measurement, const std::string& server,
                      const SyncSettings& config, store::TSdrDataBase& db, RunContext& context) {
  platform::SystemClock& clock = platform::Clock();
  std::string error;
  // Any offset is corrected: a machine that starts in 1970 or 2000 is stepped at once.
  const Correction correction = ChooseCorrection(measurement.offsetNs, config.stepThresholdSeconds,
                                                 !context.records.Last().has_value());
  if (!ApplyCorrection(clock, correction, measurement.offsetNs, config.pollIntervalSeconds,
                       error)) {
    context.log.Event(
        std::string(correction == Correction::Slewed ? "Sync adjtimex: " : "Sync SetLocalTime: ") +
            error,
        db);
    return false;
  }
  const std::string how(CorrectionText(correction));
  const double offset = static_cast<double>(measurement.offsetNs) / 1e9;
  const double delay = static_cast<double>(measurement.delayNs) / 1e9;
  SyncRecord record;
  record.unixNs = clock.NowUnixNs();
  record.utc = DateTimeFromUnixMs(record.unixNs / 1000000);
  record.server = server;
  record.offsetSeconds = offset;
  record.delaySeconds = delay;
  record.rootDelaySeconds = measurement.rootDelaySeconds;
  record.rootDispersionSeconds = measurement.rootDispersionSeconds;
  record.stratum = measurement.stratum;
  record.leap = measurement.leap;
  record.serverAddress = measurement.serverAddress;
  record.slewed = correction == Correction::Slewed;
  context.records.Record(record);

  // The kernel learns that the clock is synchronized (timedatectl reads it there); a
  // refusal costs only that report, never the synchronization. A slewed clock is still
  // off by the offset the loop has yet to take in.
  const platform::ErrorBounds bounds =
      correction == Correction::Slewed
          ? platform::ErrorBoundsAfterSlew(offset, delay, measurement.rootDelaySeconds,
                                           measurement.rootDispersionSeconds)
          : platform::ErrorBoundsAfterStep(delay, measurement.rootDelaySeconds,
                                           measurement.rootDispersionSeconds);
  if (!clock.MarkSynchronized(bounds.estimatedUs, bounds.maximumUs, error)) {
    context.log.Event("Sync adjtimex: " + error, db);
  }
  const auto recordFailed = [&](const std::exception& e) {
    context.log.Event(std::string("Sync Database: ") + e.what(), db);
    context.recordLost = true;
  };
  try {
    // Through the one write of settings, checked against the table of keys, no event.
    namespace keys = settings::keys;
    db.WriteStatus(keys::LastSynchronized,
                   store::codec::EncodeFloat(store::LocalToUniversal(clock.NowLocal())));
    db.WriteStatus(keys::LastServer, server);
    db.WriteStatus(keys::LastOffset, store::codec::EncodeFloat(offset));
    db.WriteStatus(keys::LastDelay, store::codec::EncodeFloat(delay));
    db.WriteStatus(keys::LastStratum, std::to_string(measurement.stratum));
    db.WriteStatus(keys::LastCorrection, how);
  } catch (const std::exception& e) {
    recordFailed(e);
  }
  if (context.log.Console()) {
    context.log.WriteLine("Time synchronized with: " + server);
    context.log.WriteLine("Offset: " + Number(offset));
    context.log.WriteLine("Delay: " + Number(delay));
    context.log.WriteLine("Stratum: " + std::to_string(measurement.stratum));
    context.log.WriteLine("Correction: " + how);
  }
  if (!context.recordLost) {
    try {
      db.AddTimeLog(server, measurement.stratum, store::LocalToUniversal(clock.NowLocal()), offset,
                    delay, how);
    } catch (const std::exception& e) {
      recordFailed(e);
    }
  }
  if (context.log.Journal()) {
    SendToJournal(SynchronizationFields(server, offset, delay, measurement.stratum, how));
  }
  // After the journal line: what waits for the flag starts once the line is written.
  if (!TouchTimesyncFlag(error)) context.log.Event("Sync synchronized flag: " + error, db);
  SignalNamedEvent(ipc::kStatusChangedEvent, context.log, db);
  return true;
}

bool Exchange(const std::string& server, const std::string& port, const SyncSettings& config,
              store::TSdrDataBase& db, RunContext& context) {
  const int timeoutMs = config.timeoutMs;
  if (!context.socket) {
    context.socket = std::make_unique<net::TUDPBlockSocket>();
    context.socket->PreferIP4 = config.preferIPv4;
    SetUpSocket(*context.socket);
  }
  net::TUDPBlockSocket& socket = *context.socket;
  socket.CloseSocket();
  socket.SocksIP.clear();
  if (config.useSocks) {
    socket.SocksIP = config.socksServer;
    socket.SocksPort = config.socksPort;
    socket.SocksUsername = config.socksUsername;
    socket.SocksPassword = config.socksPassword;
    socket.SocksTimeout = 30000;
    if (config.socksType == 0) socket.SocksType = net::TSocksType::Socks5;
    if (config.socksType == 1) socket.SocksType = net::TSocksType::Socks4;
    // A proxy switched on without a usable host must not quietly send around it, nor
    // to this machine.
    if (!UsableHost(config.socksServer)) {
      context.log.Event("Sync Connect (Socks): " + InvalidHostText(config.socksServer), db);
      return false;
    }
  }
  // The resolver takes an empty name (also one cut short by a NUL) for this machine.
  if (!UsableHost(server)) {
    context.log.Event("Sync Connect: " + InvalidHostText(server), db);
    return false;
  }

  socket.Connect(server, port);
  if (socket.LastError() != 0) {
    LogSocketError(socket, "Connect", context.log, db);
    return false;
  }
  if (StopSignalled()) return false;

  // A burst: the exchange with the smallest delay waited least in queues on the way and
  // gives the truest offset. Only the first exchange reports its failures; a later one
  // that fails ends the burst with what was measured.
  std::optional<Measurement> best = Measure(socket, server, timeoutMs, true, context.log, db);
  if (!best) return false;
  for (int i = 1; i < kBurstExchanges; ++i) {
    if (StopWithin(context.burstGapMs)) return false;
    const std::optional<Measurement> next =
        Measure(socket, server, timeoutMs, false, context.log, db);
    if (!next) break;
    if (next->delayNs < best->delayNs) best = next;
  }
  if (StopSignalled()) return false;
  return CorrectAndRecord(*best, server, config, db, context);
}

// Database failures surface as exceptions; inside the service they become a log line.
bool GuardedExchange(const std::string& server, const std::string& port, const SyncSettings& config,
                     store::TSdrDataBase& db, RunContext& context) {
  try {
    return Exchange(server, port, config, db, context);
  } catch (const std::exception& e) {
    try {
      context.log.Event(std::string("Sync Database: ") + e.what(), db);
    } catch (const std::exception&) {
    }
    return false;
  }
}

int RunBody(store::TSdrDataBase& db, const platform::Event& stop, std::string& failure,
            RunContext& context) {
  if (db.ReadBool(settings::keys::CheckForConnection) && !CheckInternetConnection()) {
    context.log.Event("No Internet connection available", db);
    failure = LastLoggedLine();
    return kSyncNoConnection;
  }
  const std::vector<store::NtpServerRow> servers = db.NtpServers();
  if (servers.empty()) {
    context.log.Event("No NTP server specified", db);
    failure = LastLoggedLine();
    return kSyncNotStarted;
  }
  const SyncSettings config = ReadSyncSettings(context.log, db);

  // Keep the time between reading the clock and the datagram short: the highest ordinary
  // priority (the unit's LimitNICE allows it without a capability), as the server's thread
  // has; a real-time class is refused by the unit and is not needed by a thread that
  // mostly sleeps.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -20) != 0) {
    context.log.Event(std::string("Sync SetThreadPriority: ") + sdr::SystemMessage(errno), db);
  }

  for (const store::NtpServerRow& row : servers) {
    context.log.Event("Sync begin: " + row.server, db);
    if (GuardedExchange(row.server, std::to_string(row.port), config, db, context)) {
      return kSyncOk;
    }
    failure = LastLoggedLine();
    if (stop.Wait(kSyncServerPauseMs)) {
      context.log.Event("Sync canceled: " + row.server, db);
      failure = LastLoggedLine();
      break;
    }
  }
  context.log.Event("Sync not possible", db);
  return kSyncFailed;
}

int SynchronizationThread(const platform::Event& stop, int burstGapMs, SyncRecords& records,
                          ServiceLog& log) {
  t_runStop = &stop;
  int result = kSyncFailed;
  try {
    store::TSdrDataBase db;
    std::string failure;
    RunContext context(records, log);
    context.burstGapMs = burstGapMs;
    try {
      result = RunBody(db, stop, failure, context);
    } catch (const std::exception& e) {
      context.log.Event(std::string("Sync Database: ") + e.what(), db);
      failure = LastLoggedLine();
    }
    // For the status command: the status block has no room for them.
    try {
      db.WriteStatus(settings::keys::LastResult, std::to_string(result));
      db.WriteStatus(
          settings::keys::LastError,
          result == kSyncOk ? std::string() : FirstCharacters(failure, store::kMaxValueLength));
    } catch (const std::exception& e) {
      // A step whose record was lost has said so already: one line per run.
      if (!context.recordLost) context.log.Event(std::string("Sync Database: ") + e.what(), db);
    }
  } catch (const std::exception&) {
    result = kSyncNotStarted;  // the run's own database object could not be opened
  }
  return result;
}

}  // namespace

SynchronizationTask::~SynchronizationTask() = default;

int SynchronizationTask::Start(bool wait, store::TSdrDataBase& mainDb) {
  using Outcome = platform::WorkerTask::StartOutcome;
  Outcome outcome = Outcome::Busy;
  try {
    const int gapMs = wait ? kWaitedBurstGapMs : kBurstGapMs;
    outcome = task_.TryStart(
        [this, gapMs](const platform::Event& stop) {
          return SynchronizationThread(stop, gapMs, records_, log_);
        },
        wait ? platform::ScaledWaitMs(kSyncWaitMs) : 0, [&] { log_.Event("Sync start", mainDb); });
  } catch (const std::system_error& e) {
    log_.Event(std::string("Sync BeginThread: ") + e.code().message(), mainDb);
    return kSyncNotStarted;
  }
  switch (outcome) {
    case Outcome::Busy:
    case Outcome::StillRunning:
      log_.Event("Sync still running", mainDb);
      return kSyncStillRunning;
    case Outcome::Started:
      return kSyncOk;
    case Outcome::TimedOut:
      log_.Event("Sync WaitForSingleObject: Timeout", mainDb);
      return kSyncWaitTimeout;
    case Outcome::Finished:
      break;
  }
  return task_.Result();
}

void SynchronizationTask::Stop(store::TSdrDataBase& mainDb) {
  using Outcome = platform::WorkerTask::StopOutcome;
  // A waiting start holds the lock: its run is made to end, without blocking here.
  const Outcome outcome = task_.TryStop(true, [&] { log_.Event("Sync stop", mainDb); });
  if (outcome == Outcome::Busy) {
    log_.Event("Sync still running", mainDb);
  } else if (outcome == Outcome::NotRunning) {
    log_.Event("Sync not running", mainDb);
  }
}

SyncSettings ReadSyncSettings(ServiceLog& log, store::TSdrDataBase& db) {
  SyncSettings config;
  config.useSocks = db.ReadBool(settings::keys::UseSocks);
  config.socksServer = db.ReadString(settings::keys::SocksServerName);
  config.socksPort = std::to_string(ReadCheckedInteger(log, db, settings::keys::SocksServerPort));
  config.socksUsername = db.ReadString(settings::keys::SocksUsername);
  config.socksPassword = db.ReadSocksPassword();
  config.socksType = ReadCheckedInteger(log, db, settings::keys::SocksType);
  config.timeoutMs = ReadCheckedInteger(log, db, settings::keys::ConnectionTimeout);
  config.preferIPv4 = db.ReadBool(settings::keys::PreferIP4);
  ReadCorrectionSettings(log, db, config);
  return config;
}

void ReadCorrectionSettings(ServiceLog& log, store::TSdrDataBase& db, SyncSettings& config) {
  config.stepThresholdSeconds = ReadCheckedFloat(log, db, settings::keys::StepThreshold);
  config.pollIntervalSeconds =
      static_cast<std::int64_t>(ReadCheckedInteger(log, db, settings::keys::SynchronizeInterval)) *
      60;
}

bool SynchronizeWithServer(const std::string& server, const std::string& port,
                           const SyncSettings& config, SyncRecords& records, ServiceLog& log,
                           store::TSdrDataBase& db) {
  RunContext context(records, log);
  return GuardedExchange(server, port, config, db, context);
}

bool CheckInternetConnection() {
  // A default route that is up, on any interface but loopback. The tables of the process's
  // own network namespace, under its own /proc entry: the unit shows the service no other
  // part of /proc (ProcSubset=pid).
  {
    std::ifstream routes("/proc/self/net/route");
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
  std::ifstream routes6("/proc/self/net/ipv6_route");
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

void SignalNamedEvent(std::string_view name, ServiceLog& log, store::TSdrDataBase& db) {
  if (ipc::SetNamedEvent(name)) return;
  const int error = errno;
  if (error == ENOENT || error == ENXIO || error == EACCES) {
    log.Event(std::string("Sync OpenEventEx: ") + sdr::SystemMessage(error), db);
  } else {
    log.Event(std::string("Sync SetEvent: ") + sdr::SystemMessage(error), db);
  }
}

}  // namespace sdr::service
