// A manual synchronization of one local user while other local users attack the request
// socket of the real service: first one user with eight loops of wrong passwords and
// sixteen idle connections that reconnect as soon as they are dropped, then twenty users
// guessing at once, each from two loops. Each user is a numeric uid with no account.
// Prints p50, p99 and the longest round trip of the victim's synchronizations (request
// sent to result code read, the run included), without an attack and under each.
//
// Usage (as root): sdr_manual_attack <SdrService> <NTP port on 127.0.0.1> [samples]

#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/Paths.h"
#include "ipc/Catalogue.h"
#include "ipc/Requests.h"
#include "ipc/kvIpc.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace sdr;

constexpr uid_t kAttacker = 60001;
constexpr uid_t kVictim = 60002;
constexpr int kGuessLoops = 8;
constexpr int kIdleLoops = 16;
// The crowd: users kCrowdFirst... each guessing from kCrowdLoops loops.
constexpr uid_t kCrowdFirst = 60100;
constexpr int kCrowdUsers = 20;
constexpr int kCrowdLoops = 2;
constexpr const char* kPassword = "the-right-one";

void BecomeUser(uid_t uid) {
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
    std::perror("setuid");
    _exit(3);
  }
}

// Wrong passwords from one loop until killed, counted into the shared counter.
void Guess(int loop, std::atomic<long>* guesses) {
  for (long n = 0;; ++n) {
    std::array<std::uint8_t, 4> reply{};
    const auto request =
        ipc::EncodePasswordRequest("guess-" + std::to_string(loop) + "-" + std::to_string(n));
    ipc::CallPipe(ipc::ManualSyncPipePath(), *request, 5000, reply);
    ++*guesses;
  }
}

// The attacking user: wrong passwords from eight loops, idle connections from sixteen,
// until killed.
[[noreturn]] void Attack(std::atomic<long>* guesses) {
  BecomeUser(kAttacker);
  std::vector<std::thread> loops;
  for (int i = 0; i < kGuessLoops; ++i) loops.emplace_back([i, guesses] { Guess(i, guesses); });
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, ipc::ManualSyncPipePath().c_str(), sizeof address.sun_path - 1);
  for (int i = 0; i < kIdleLoops; ++i) {
    loops.emplace_back([address] {
      for (;;) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
          // Idle until the service drops the connection.
          char byte = 0;
          recv(fd, &byte, 1, 0);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        close(fd);
      }
    });
  }
  for (std::thread& loop : loops) loop.join();
  _exit(0);
}

// One user of the crowd: wrong passwords from kCrowdLoops loops until killed.
[[noreturn]] void Crowd(uid_t uid, std::atomic<long>* guesses) {
  BecomeUser(uid);
  std::vector<std::thread> loops;
  for (int i = 0; i < kCrowdLoops; ++i) loops.emplace_back([i, guesses] { Guess(i, guesses); });
  for (std::thread& loop : loops) loop.join();
  _exit(0);
}

struct Sample {
  double seconds = 0;
  std::int32_t code = -1;
};

// The victim: samples manual synchronizations one after the other, written to fd.
[[noreturn]] void Synchronize(int samples, int fd) {
  BecomeUser(kVictim);
  const auto request = ipc::EncodePasswordRequest(kPassword);
  for (int i = 0; i < samples; ++i) {
    std::array<std::uint8_t, 4> reply{};
    const auto start = Clock::now();
    Sample sample;
    if (ipc::CallPipe(ipc::ManualSyncPipePath(), *request, 60000, reply)) {
      sample.code = ipc::DecodeSyncReply(reply).value_or(-1);
    }
    sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (write(fd, &sample, sizeof sample) != sizeof sample) _exit(4);
  }
  _exit(0);
}

std::vector<Sample> Measure(int samples) {
  int ends[2];
  if (pipe(ends) != 0) std::exit(1);
  const pid_t victim = fork();
  if (victim == 0) {
    close(ends[0]);
    Synchronize(samples, ends[1]);
  }
  close(ends[1]);
  std::vector<Sample> result;
  Sample sample;
  while (read(ends[0], &sample, sizeof sample) == sizeof sample) result.push_back(sample);
  close(ends[0]);
  waitpid(victim, nullptr, 0);
  return result;
}

void Print(const char* title, std::vector<Sample> samples) {
  std::vector<double> times;
  int ok = 0;
  for (const Sample& s : samples) {
    times.push_back(s.seconds);
    ok += s.code == 0 ? 1 : 0;
  }
  if (times.empty()) {
    std::printf("%s: no samples\n", title);
    return;
  }
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) {
    return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))];
  };
  std::printf("%-28s %4zu syncs, %4d answered 0:  p50 %6.3f s  p99 %6.3f s  max %6.3f s\n", title,
              times.size(), ok, at(0.50), at(0.99), times.back());
}

// The first line of /proc/loadavg, with its line end.
std::string LoadAverage() {
  std::string text = "unknown\n";
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    char line[128];
    if (std::fgets(line, sizeof line, file) != nullptr) text = line;
    std::fclose(file);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || geteuid() != 0) {
    std::fprintf(stderr, "usage (as root): %s <SdrService> <NTP port> [samples]\n", argv[0]);
    return 2;
  }
  const std::string service = argv[1];
  const int ntpPort = std::atoi(argv[2]);
  const int samples = argc > 3 ? std::atoi(argv[3]) : 100;
  std::string loadAtStart = LoadAverage();
  loadAtStart.pop_back();  // its line end

  char rootPattern[] = "/tmp/sdr-attack.XXXXXX";
  if (mkdtemp(rootPattern) == nullptr) return 1;
  std::filesystem::permissions(rootPattern, std::filesystem::perms(0755));
  setenv("SUNDREL_ROOT", rootPattern, 1);
  setenv("SUNDREL_CLOCK", "simulated:0.5", 1);
  std::filesystem::create_directories(paths::DataDir());
  {
    store::TSdrDataBase db(store::TableSet::All);
    db.WriteFloat("InstallTime", 1.0);  // seeded: the list is the one below
    db.WithConnection(
        [&](store::sqlite::Connection& c) {
          c.Exec("DELETE FROM NtpServer");
          c.Prepare(
               "INSERT INTO NtpServer (SERVER, IDX, PORT, STRATUM, COUNTRY) "
               "VALUES ('127.0.0.1', 0, ?, 1, '')")
              .Bind(1, ntpPort)
              .Run();
        },
        true);
    db.WriteBool("AutoSynchronize", false);
    db.WriteBool("UseNtpServer", false);
    db.SetManualPassword(kPassword);
  }

  const std::string log = std::string(rootPattern) + "/service.log";
  const pid_t daemon = fork();
  if (daemon == 0) {
    // The service's output goes to the log; without it, the service would write over the
    // figures.
    if (std::freopen(log.c_str(), "w", stdout) == nullptr ||
        std::freopen("/dev/null", "r", stdin) == nullptr) {
      _exit(126);
    }
    execl(service.c_str(), service.c_str(), "--foreground", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200 && !std::filesystem::exists(ipc::ManualSyncPipePath()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The start's own synchronization first, so that it does not count as the victim's.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  Print("alone:", Measure(samples / 4 > 0 ? samples / 4 : 1));

  auto* guesses = static_cast<std::atomic<long>*>(mmap(nullptr, sizeof(std::atomic<long>),
                                                       PROT_READ | PROT_WRITE,
                                                       MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (guesses) std::atomic<long>(0);
  // Measures the victim while the attackers started by start run; ends them after.
  const auto underAttack = [&](const char* title, const auto& start) {
    const std::vector<pid_t> attackers = start();
    // The attack in full swing: past the first wrong passwords and the first idle drops.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const long before = guesses->load();
    const auto attackStart = Clock::now();
    const std::vector<Sample> attacked = Measure(samples);
    const double attackSeconds = std::chrono::duration<double>(Clock::now() - attackStart).count();
    const long sent = guesses->load() - before;
    Print(title, attacked);
    for (const pid_t attacker : attackers) kill(attacker, SIGKILL);
    for (const pid_t attacker : attackers) waitpid(attacker, nullptr, 0);
    return sent / attackSeconds;
  };

  const double oneRate = underAttack("one user attacking:", [&] {
    const pid_t attacker = fork();
    if (attacker == 0) Attack(guesses);
    return std::vector<pid_t>{attacker};
  });
  std::printf(
      "  attacker uid %u: %d wrong-password loops (%.0f guesses/s answered), %d idle "
      "connection loops; victim uid %u\n",
      kAttacker, kGuessLoops, oneRate, kIdleLoops, kVictim);

  const double crowdRate = underAttack("20 users guessing:", [&] {
    std::vector<pid_t> crowd;
    for (int i = 0; i < kCrowdUsers; ++i) {
      const pid_t user = fork();
      if (user == 0) Crowd(kCrowdFirst + static_cast<uid_t>(i), guesses);
      crowd.push_back(user);
    }
    return crowd;
  });
  std::printf("  uids %u-%u: %d wrong-password loops each (%.0f guesses/s answered)\n", kCrowdFirst,
              kCrowdFirst + kCrowdUsers - 1, kCrowdLoops, crowdRate);
  // The attackers' own loops count in the second figure.
  std::printf("  load average at the start: %s  at the end: %s", loadAtStart.c_str(),
              LoadAverage().c_str());

  kill(daemon, SIGTERM);
  int status = 0;
  waitpid(daemon, &status, 0);
  std::filesystem::remove_all(rootPattern);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
