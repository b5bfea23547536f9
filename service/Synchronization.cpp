#include "service/Synchronization.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include "common/Paths.h"
#include "common/SystemMessage.h"
#include "ipc/Catalogue.h"
#include "ipc/NamedEvent.h"
#include "net/UdpBlockSocket.h"
#include "platform/Event.h"
#include "platform/SystemClock.h"
#include "platform/Waits.h"
#include "platform/WorkerTask.h"
#include "service/BurstFilter.h"
#include "service/ClockCorrection.h"
#include "service/Journal.h"
#include "service/LogEvent.h"
#include "service/NtpEra.h"
#include "service/NtpUtils.h"
#include "service/OutageLines.h"
#include "service/ReferenceId.h"
#include "service/RunStatusFile.h"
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
// nobody waits for, still allow for.
constexpr int kWaitedBurstGapMs = 50;

// What one run keeps between its exchanges: the socket is created at the first
// exchange and reused for the next servers.
struct RunContext {
  RunContext(SyncRecords& owned, ServiceLog& ownersLog, OutageLines* ownersOutage = nullptr)
      : records(owned), log(ownersLog), outage(ownersOutage) {}
  SyncRecords& records;  // where a correction is noted, the run's owner's
  ServiceLog& log;       // the run's owner's
  OutageLines* outage;   // the task's, which keeps an outage's lines from repeating
  std::unique_ptr<net::TUDPBlockSocket> socket;
  // The clock was stepped but its record could not be written (already logged once).
  bool recordLost = false;
  int burstGapMs = kBurstGapMs;
  // The run's last line, written or not: its failure, when it fails.
  std::string lastLine;
  // Lines only the first run since the start writes (which failure of the task's).
  std::atomic<bool>* priorityTold = nullptr;

  // Somebody waits for this run (a manual request, root's --sync): its lines are all
  // written, outage or not, since the one who asked looks for them.
  bool waited = false;

  // Every line of the run goes through here.
  void Say(const std::string& text, store::TSdrDataBase& db) {
    lastLine = text;
    const bool fresh = outage == nullptr || outage->Admit(text);
    if (fresh || waited) log.Event(text, db);
  }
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
std::string SocketErrorLine(const net::TUDPBlockSocket& socket, const std::string& call) {
  if (socket.UsingSocks() && socket.SocksLastError() != 0) {
    return "Sync " + call + " (Socks): " + socket.LastErrorDesc();
  }
  return "Sync " + call + ": " + socket.LastErrorDesc();
}

// One exchange's result, all times in nanoseconds.
struct Measurement {
  std::int64_t sentNs = 0;  // T1, the clock's reading when the request went out
  std::int64_t offsetNs = 0;
  std::int64_t delayNs = 0;
  std::int8_t precision = 0;
  std::uint8_t stratum = 0;
  double rootDelaySeconds = 0;
  double rootDispersionSeconds = 0;
  std::uint8_t leap = 0;
  IpAddress serverAddress;
};

// How one exchange ended when it measured nothing: the server's answer was refused (it
// said something that rules it out), a kiss-of-death told us to go away, or no answer
// came (lost, timed out, a socket failure or the run's stop). The line says why.
struct ExchangeFailure {
  enum class Kind { NoAnswer, Refused, KissOfDeath } kind = Kind::NoAnswer;
  std::string line;  // empty when the run's stop ended it
};

// Room for a reply with extension fields; only its header is read.
constexpr std::size_t kReplyRoom = 1024;

// One request and the reply that answers it on a connected socket. A datagram that does
// not answer this request (another mode, another originate: a late or stray packet) is
// dropped and the wait goes on until the time-out; the last such reason is the failure
// then. A datagram too short for a header is refused at once.
std::variant<Measurement, ExchangeFailure> Measure(net::TUDPBlockSocket& socket,
                                                   const std::string& server, int timeoutMs) {
  platform::SystemClock& clock = platform::Clock();
  const std::int64_t t1 = clock.NowUnixNs();
  const TNtpPacket request = MakeNtpRequest(t1);
  TNtpPacket packet = request;
  ExchangeFailure failure;
  const int sent = socket.SendBuffer(&packet, sizeof(packet));
  if (socket.LastError() != 0) {
    failure.line = SocketErrorLine(socket, "SendBuffer");
    return failure;
  }
  if (sent != static_cast<int>(sizeof(packet))) {
    failure.line = "Sync SendBuffer: " + std::to_string(sent);
    return failure;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::optional<std::string> dropped;
  alignas(TNtpPacket) std::uint8_t datagram[kReplyRoom];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    const int received =
        socket.RecvDatagram(datagram, sizeof datagram, static_cast<int>(std::max<long>(left, 0)));
    const std::int64_t t4 = clock.NowUnixNs();
    if (socket.LastError() != 0) {
      if (dropped && socket.LastError() == ETIMEDOUT) {
        failure.line = "Sync " + server + " reply refused: " + *dropped;
        return failure;
      }
      failure.line = SocketErrorLine(socket, "RecvBufferEx");
      return failure;
    }
    if (StopSignalled()) return failure;
    if (received < static_cast<int>(kNtpHeaderSize)) {
      failure.kind = ExchangeFailure::Kind::Refused;
      failure.line = "Sync " + server + " reply refused: " + std::to_string(received) +
                     " bytes are too short for an NTP reply (48)";
      return failure;
    }
    std::memcpy(&packet, datagram, sizeof packet);
    if (std::optional<std::string> mismatch = MismatchedReply(packet, request)) {
      dropped = std::move(mismatch);
      continue;
    }
    if (std::optional<std::string> refused = CheckNtpReply(packet, request, server)) {
      failure.kind =
          packet.Stratum == 0 ? ExchangeFailure::Kind::KissOfDeath : ExchangeFailure::Kind::Refused;
      failure.line = std::move(*refused);
      return failure;
    }
    // The server's times in the build's fixed window, never near our own clock, which may
    // be decades off: right across the 2036 rollover and for a clock reset to 1970.
    const ServerTimes times = ReadServerTimes(ReadNtpTimestamp(packet.ReceiveTimestamp),
                                              ReadNtpTimestamp(packet.TransmitTimestamp));
    const std::int64_t t2 = times.receiveNs;
    const std::int64_t t3 = times.transmitNs;
    Measurement measurement;
    measurement.sentNs = t1;
    measurement.offsetNs = NtpOffsetNs(t1, t2, t3, t4);
    measurement.delayNs = NtpDelayNs(t1, t2, t3, t4);
    measurement.precision = packet.Precision;
    measurement.stratum = packet.Stratum;
    measurement.rootDelaySeconds = SecondsFromNtpShort(ntohl(packet.RootDelay));
    measurement.rootDispersionSeconds = SecondsFromNtpShort(ntohl(packet.RootDispersion));
    measurement.leap = static_cast<std::uint8_t>(packet.LiVnMode >> 6);
    if (const auto peer = socket.GetPeerAddress()) measurement.serverAddress = IpAddressOf(*peer);
    return measurement;
  }
}

// Slews or steps the clock by the measured offset and records it. Once the clock is
// corrected the synchronization has happened, whatever becomes of its record: a record
// that cannot be written is one log line, and the run ends as a success.
bool CorrectAndRecord(const Measurement& measurement, const std::string& server,
                      const SyncSettings& config, store::TSdrDataBase& db, RunContext& context) {
  platform::SystemClock& clock = platform::Clock();
  std::string error;
  // Any offset is corrected: a machine that starts in 1970 or 2000 is stepped at once.
  DisciplineRequest request;
  request.offsetNs = measurement.offsetNs;
  request.delayNs = measurement.delayNs;
  request.stepThresholdSeconds = config.stepThresholdSeconds;
  request.firstSinceStart = !context.records.Last().has_value();
  request.pollIntervalSeconds = config.pollIntervalSeconds;
  DisciplineResult applied;
  if (!DisciplineClock(clock, context.records.Frequency(), request, applied, error)) {
    context.Say(std::string(applied.correction == Correction::Slewed ? "Sync adjtimex: "
                                                                     : "Sync SetLocalTime: ") +
                    error,
                db);
    return false;
  }
  const Correction correction = applied.correction;
  if (!applied.frequencyError.empty()) {
    context.Say("Sync adjtimex: " + applied.frequencyError, db);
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
    context.Say("Sync adjtimex: " + error, db);
  }
  const auto recordFailed = [&](const std::exception& e) {
    context.Say(std::string("Sync Database: ") + e.what(), db);
    context.recordLost = true;
  };
  try {
    // Through the one write of settings, checked against the table of keys, no event.
    namespace keys = settings::keys;
    // The record's own moment, so the status block, this value and the TimeLog agree.
    db.WriteStatus(keys::LastSynchronized, store::codec::EncodeFloat(record.utc));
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
      db.AddTimeLog(server, measurement.stratum, record.utc, offset, delay, how);
    } catch (const std::exception& e) {
      recordFailed(e);
    }
  }
  if (context.log.Journal()) {
    SendToJournal(SynchronizationFields(server, offset, delay, measurement.stratum, how));
  }
  // After the journal line: what waits for the flag starts once the line is written.
  if (!TouchTimesyncFlag(error)) context.Say("Sync synchronized flag: " + error, db);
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
      context.Say("Sync Connect (Socks): " + InvalidHostText(config.socksServer), db);
      return false;
    }
  }
  // The resolver takes an empty name (also one cut short by a NUL) for this machine.
  if (!UsableHost(server)) {
    context.Say("Sync Connect: " + InvalidHostText(server), db);
    return false;
  }

  socket.Connect(server, port);
  if (socket.LastError() != 0) {
    context.Say(SocketErrorLine(socket, "Connect"), db);
    return false;
  }
  if (StopSignalled()) return false;

  // A burst of exchanges; the one that sets the clock is chosen among those that agree
  // (BurstFilter). A server that does not answer the first exchange, or refuses any, ends
  // its burst at once; a later reply lost on the way only leaves one sample fewer.
  std::vector<Measurement> measured;
  std::optional<ExchangeFailure> lastFailure;
  for (int i = 0; i < kBurstExchanges; ++i) {
    if (i > 0 && StopWithin(context.burstGapMs)) return false;
    auto outcome = Measure(socket, server, timeoutMs);
    if (StopSignalled()) return false;
    if (auto* measurement = std::get_if<Measurement>(&outcome)) {
      measured.push_back(*measurement);
      continue;
    }
    lastFailure = std::move(std::get<ExchangeFailure>(outcome));
    if (i == 0 || lastFailure->kind != ExchangeFailure::Kind::NoAnswer) break;
  }
  std::vector<BurstSample> samples;
  for (const Measurement& m : measured)
    samples.push_back({m.sentNs, m.offsetNs, m.delayNs, TickNs(m.precision)});
  platform::SystemClock::LoopReading loop;
  std::string loopError;
  const double driftPpm = platform::Clock().ReadLoop(loop, loopError)
                              ? BurstDriftPpm(loop.pendingPhaseNs, loop.timeConstant)
                              : kBurstBaseDriftPpm;
  const BurstChoice choice = ChooseFromBurst(samples, driftPpm);
  if (!choice.chosen) {
    // One line: why this server's burst cannot set the clock.
    if (measured.size() >= 2) {
      context.Say("Sync " + server + " replies disagree: " + std::to_string(choice.agreeing) +
                      " of " + std::to_string(measured.size()) + " agree within their delays",
                  db);
    } else if (lastFailure &&
               (measured.empty() || lastFailure->kind != ExchangeFailure::Kind::NoAnswer)) {
      if (!lastFailure->line.empty()) context.Say(lastFailure->line, db);
    } else {
      context.Say("Sync " + server + " answered " + std::to_string(measured.size()) + " of " +
                      std::to_string(kBurstExchanges) + " requests: too few to check its answer",
                  db);
    }
    return false;
  }
  return CorrectAndRecord(measured[*choice.chosen], server, config, db, context);
}

// Database failures surface as exceptions; inside the service they become a log line.
bool GuardedExchange(const std::string& server, const std::string& port, const SyncSettings& config,
                     store::TSdrDataBase& db, RunContext& context) {
  try {
    return Exchange(server, port, config, db, context);
  } catch (const std::exception& e) {
    try {
      context.Say(std::string("Sync Database: ") + e.what(), db);
    } catch (const std::exception&) {
    }
    return false;
  }
}

int RunBody(store::TSdrDataBase& db, const platform::Event& stop, std::string& failure,
            RunContext& context) {
  if (db.ReadBool(settings::keys::CheckForConnection) && !CheckInternetConnection()) {
    context.Say("No Internet connection available", db);
    failure = context.lastLine;
    return kSyncNoConnection;
  }
  const std::vector<store::NtpServerRow> servers = db.NtpServers();
  if (servers.empty()) {
    context.Say("No NTP server specified", db);
    failure = context.lastLine;
    return kSyncNotStarted;
  }
  const SyncSettings config = ReadSyncSettings(context.log, db);

  // Keep the time between reading the clock and the datagram short: the highest ordinary
  // priority (the unit's LimitNICE allows it without a capability), as the server's thread
  // has; a real-time class is refused by the unit and is not needed by a thread that
  // mostly sleeps.
  // Refused (no LimitNICE, as in some containers), it is told once per start of the
  // service, not at every run.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -20) != 0) {
    const int error = errno;
    if (context.priorityTold == nullptr || !context.priorityTold->exchange(true)) {
      context.Say(std::string("Sync SetThreadPriority: ") + sdr::SystemMessage(error), db);
    }
  }

  for (const store::NtpServerRow& row : servers) {
    context.Say("Sync begin: " + row.server, db);
    if (GuardedExchange(row.server, std::to_string(row.port), config, db, context)) {
      return kSyncOk;
    }
    failure = context.lastLine;
    if (stop.Wait(kSyncServerPauseMs)) {
      context.Say("Sync canceled: " + row.server, db);
      failure = context.lastLine;
      break;
    }
  }
  context.Say("Sync not possible", db);
  return kSyncFailed;
}

// What the status command shows of the run, beside the database (which a full disk may
// keep from recording it).
RunStatus MakeRunStatus(int result, const std::string& failure, const SyncRecords& records) {
  RunStatus status;
  status.result = result;
  status.finishedUtc = platform::Clock().NowUtc();
  status.error = result == kSyncOk ? std::string() : failure;
  if (const std::optional<SyncRecord> last = records.Last()) {
    status.stratum = last->stratum;
    status.correction = last->slewed ? "slewed" : "stepped";
  }
  return status;
}

void PublishRunStatus(const RunStatus& status, ServiceLog& log, store::TSdrDataBase& db) {
  // Without the runtime folder (the console's test outside the service) there is nobody
  // to tell.
  if (!std::filesystem::is_directory(paths::RuntimeDir())) return;
  std::string error;
  if (!WriteRunStatus(status, error)) log.Event("Sync run status: " + error, db);
}

// What a task's runs share beyond one run.
struct TaskShared {
  OutageLines& outage;
  std::atomic<bool>& priorityTold;
  const std::function<void(const RunStatus&)>& runEnded;
  bool waited;
};

int SynchronizationThread(const platform::Event& stop, int burstGapMs, SyncRecords& records,
                          ServiceLog& log, const TaskShared& shared) {
  t_runStop = &stop;
  int result = kSyncFailed;
  RunStatus status;
  try {
    store::TSdrDataBase db;
    std::string failure;
    RunContext context(records, log, &shared.outage);
    context.priorityTold = &shared.priorityTold;
    context.burstGapMs = burstGapMs;
    context.waited = shared.waited;
    try {
      result = RunBody(db, stop, failure, context);
    } catch (const std::exception& e) {
      context.Say(std::string("Sync Database: ") + e.what(), db);
      failure = context.lastLine;
    }
    // For the status command: the status block has no room for them.
    try {
      db.WriteStatus(settings::keys::LastResult, std::to_string(result));
      db.WriteStatus(
          settings::keys::LastError,
          result == kSyncOk ? std::string() : FirstCharacters(failure, store::kMaxValueLength));
    } catch (const std::exception& e) {
      // A step whose record was lost has said so already: one line per run.
      if (!context.recordLost) context.Say(std::string("Sync Database: ") + e.what(), db);
    }
    status = MakeRunStatus(result, FirstCharacters(failure, store::kMaxValueLength), records);
    try {
      PublishRunStatus(status, log, db);
    } catch (const std::exception&) {
    }
    // A run the stop ended tells nothing about the servers.
    if (!stop.IsSet()) {
      if (const std::optional<std::string> closing =
              shared.outage.RunEnded(result == kSyncOk, platform::Clock().NowLocal())) {
        log.Event(*closing, db);
      }
    }
  } catch (const std::exception& e) {
    result = kSyncNotStarted;  // the run's own database object could not be opened
    status = MakeRunStatus(result, std::string("Sync Database: ") + e.what(), records);
  }
  if (shared.runEnded) shared.runEnded(status);
  return result;
}

}  // namespace

SynchronizationTask::~SynchronizationTask() = default;

void SynchronizationTask::SetRunEnded(RunEnded runEnded) {
  std::lock_guard<std::mutex> guard(runEndedLock_);
  runEnded_ = std::move(runEnded);
}

void SynchronizationTask::Close() {
  closed_ = true;
  // Sets the stop event whoever holds the task's lock; joins only a run nobody waits for.
  task_.TryStop(true);
}

int SynchronizationTask::Start(bool wait, store::TSdrDataBase& mainDb) {
  using Outcome = platform::WorkerTask::StartOutcome;
  if (closed_) {
    log_.Event("Sync not started: the service is stopping", mainDb);
    return kSyncNotStarted;
  }
  Outcome outcome = Outcome::Busy;
  try {
    const int gapMs = wait ? kWaitedBurstGapMs : kBurstGapMs;
    RunEnded runEnded;
    {
      std::lock_guard<std::mutex> guard(runEndedLock_);
      runEnded = runEnded_;
    }
    outcome = task_.TryStart(
        [this, gapMs, runEnded, wait](const platform::Event& stop) {
          // A close between the check above and the reset of the stop event in TryStart
          // still ends this run at once.
          if (closed_) return kSyncNotStarted;
          return SynchronizationThread(stop, gapMs, records_, log_,
                                       TaskShared{outage_, priorityTold_, runEnded, wait});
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

int SynchronizationTask::StartOrJoin(store::TSdrDataBase& mainDb) {
  const int started = Start(true, mainDb);
  if (started != kSyncStillRunning) return started;
  // The run going on (automatic, or another caller's) is this caller's answer too.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(platform::ScaledWaitMs(kSyncWaitMs));
  while (task_.Running()) {
    if (closed_ || std::chrono::steady_clock::now() >= deadline) return kSyncWaitTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
