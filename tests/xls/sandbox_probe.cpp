// The reader's sandbox as its child enters it (the same two calls), then one attempt:
//   sdr_xls_sandbox_probe ACTION    (an input file on descriptor 3)
// First line "uid=N gid=N network=own|shared", then for an attempt that went through
// "done N" (bytes read for the reads) and exit 0, or "failed: <errno>" and exit 1. An
// attempt the filter refuses ends the process with SIGSYS before it can say anything.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "xls/ReaderSandbox.h"
#include "xls/XlsError.h"

namespace {

void Say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

// Bytes readable from `fd` from its start.
long ReadAll(int fd) {
  char buffer[4096];
  long total = 0;
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) return got < 0 ? -1 : total;
    total += got;
    at += got;
  }
}

int Attempt(std::string_view action) {
  using namespace sdr::xls;
  long result = -1;
  if (action == "read") {
    result = ReadAll(kInputDescriptor);
  } else if (action == "copy") {
    // What FreeXL is given: the input copied into the memory file, opened by name.
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(kInputDescriptor, buffer, sizeof buffer)) > 0) {
      if (::write(kCopyDescriptor, buffer, static_cast<std::size_t>(got)) != got) return 1;
    }
    const int copy = ::open(kCopyPath, O_RDONLY);
    result = copy < 0 ? -1 : ReadAll(copy);
  } else if (action == "copy-for-writing") {
    result = ::open(kCopyPath, O_RDWR);
  } else if (action == "open") {
    result = ::open("/etc/passwd", O_RDONLY);
  } else if (action == "open-proc-input") {
    const std::string path = "/proc/self/fd/" + std::to_string(kInputDescriptor);
    result = ::open(path.c_str(), O_RDONLY);
  } else if (action == "socket") {
    result = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  } else if (action == "socket-inet") {
    result = ::socket(AF_INET, SOCK_DGRAM, 0);
  } else if (action == "exec") {
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    result = ::execve("/bin/true", argv, nullptr);
  } else if (action == "fork") {
    result = ::fork();
    if (result == 0) ::_exit(0);
  } else if (action == "setuid-root") {
    result = ::setuid(0);
  } else {
    Say("unknown action");
    return 2;
  }
  if (result < 0) {
    Say(std::string("failed: ") + std::strerror(errno));
    return 1;
  }
  Say("done " + std::to_string(result));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    sdr::xls::ArrangeReaderDescriptors(sdr::xls::kInputDescriptor, 1);
    const sdr::xls::SandboxState state = sdr::xls::EnterReaderSandbox();
    Say("uid=" + std::to_string(state.uid) + " gid=" + std::to_string(state.gid) +
        " network=" + (state.ownNetwork ? "own" : "shared"));
  } catch (const sdr::xls::XlsError& error) {
    Say(error.what());
    return 3;
  }
  // Without exit handlers, as the reader's child ends: the leak check's would be refused.
  ::_exit(Attempt(argv[1]));
}
