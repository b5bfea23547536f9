// The reader's child is held to its own memory: as root it runs as nobody without a
// network, and its filter refuses every call beyond reading its input and writing its
// pipe. The probe enters the same sandbox and tries one thing each.

#include "xls/ReaderSandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "XlsPeers.h"
#include "xls/WorkbookReader.h"
#include "xls/WorkbookWriter.h"

namespace sdr::xls::test {
namespace {

struct ProbeRun {
  std::string output;
  int status = 0;
};

// Runs the probe with `input` open on descriptor 3, as the reader starts its child.
ProbeRun RunProbe(const std::string& action, const std::filesystem::path& input) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int file = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) throw std::runtime_error("open " + input.string());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ends[1], 1);
    ::dup2(file, kInputDescriptor);
    ::execl(SDR_XLS_SANDBOX_PROBE, SDR_XLS_SANDBOX_PROBE, action.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(ends[1]);
  ::close(file);
  ProbeRun run;
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) {
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  ::waitpid(pid, &run.status, 0);
  return run;
}

// An input only its owner may read, in a folder only its owner may enter.
std::filesystem::path PrivateInput(const TempFolder& temp, const std::string& bytes) {
  const auto file = temp / "private.xls";
  WriteFile(file, bytes);
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return file;
}

std::string ExpectedIdentity() {
  if (::geteuid() == 0) return "uid=65534 gid=65534 network=own\n";
  return "uid=" + std::to_string(::getuid()) + " gid=" + std::to_string(::getgid()) +
         " network=shared\n";
}

struct SandboxCase {
  const char* action;
  bool allowed;  // else the filter ends the probe with SIGSYS
};

class ReaderSandbox : public ::testing::TestWithParam<SandboxCase> {};

TEST_P(ReaderSandbox, LetsThroughOnlyReadingItsInput) {
  TempFolder temp;
  const std::string bytes(10000, 'x');
  const ProbeRun run = RunProbe(GetParam().action, PrivateInput(temp, bytes));
  const std::string identity = ExpectedIdentity();
  ASSERT_EQ(run.output.substr(0, identity.size()), identity) << run.output;
  if (GetParam().allowed) {
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "status " << run.status << ": " << run.output;
    EXPECT_EQ(run.output.substr(identity.size()), "done " + std::to_string(bytes.size()) + "\n");
  } else {
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSYS)
        << "status " << run.status << ": " << run.output;
    EXPECT_EQ(run.output, identity);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, ReaderSandbox,
    ::testing::Values(SandboxCase{"read", true}, SandboxCase{"copy", true},
                      SandboxCase{"copy-for-writing", false}, SandboxCase{"open", false},
                      SandboxCase{"open-proc-input", false}, SandboxCase{"socket", false},
                      SandboxCase{"socket-inet", false}, SandboxCase{"exec", false},
                      SandboxCase{"fork", false}, SandboxCase{"setuid-root", false}),
    [](const auto& param) {
      std::string name = param.param.action;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

// The child, nobody when started by root, reads a file only its owner may read through
// the descriptor its parent opened.
TEST(ReaderSandbox, AWorkbookOnlyItsOwnerMayReadIsRead) {
  TempFolder temp;
  const auto file = temp / "private.xls";
  WorkbookWriter writer(file);
  writer.addRow({"ntp1.example.org", "123"});
  writer.save();
  ::chmod(file.c_str(), 0600);
  WorkbookReader reader(file);
  ASSERT_EQ(reader.rowCount(), 1u);
  EXPECT_EQ(reader.cellText(0, 0), "ntp1.example.org");
  EXPECT_EQ(reader.cellText(0, 1), "123");
}

}  // namespace
}  // namespace sdr::xls::test
