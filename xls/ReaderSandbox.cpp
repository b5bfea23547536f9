#include "xls/ReaderSandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <iconv.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

#include "xls/AddressSanitizer.h"
#include "xls/XlsError.h"

namespace sdr::xls {

const char kCopyPath[] = "/proc/self/fd/4";

namespace {

[[noreturn]] void Fail(const std::string& step, int error) {
  throw XlsError("the reader's sandbox could not be set up (" + step + ": " + std::strerror(error) +
                 ")");
}

// Moves `fd` to `target`, through a number above both, so neither is overwritten first.
void MoveTo(int fd, int target, int& other) {
  if (fd == target) return;
  const int spare = ::fcntl(fd, F_DUPFD, 10);
  if (spare < 0) Fail("descriptors", errno);
  if (other == target) {
    other = ::fcntl(other, F_DUPFD, 10);
    if (other < 0) Fail("descriptors", errno);
  }
  if (::dup2(spare, target) < 0) Fail("descriptors", errno);
  ::close(spare);
}

// FreeXL converts texts with iconv, whose conversions are modules glibc loads by name when
// first asked for. They are loaded here, before the filter, and kept: FreeXL's own
// iconv_open then finds them loaded and opens no file.
void LoadTextConversions() {
  static const char* const kCharsets[] = {
      "UTF-16LE", "ASCII",  "CP437",  "CP720",  "CP737",  "CP775",  "CP850",  "CP852",  "CP855",
      "CP857",    "CP858",  "CP860",  "CP861",  "CP862",  "CP863",  "CP864",  "CP865",  "CP866",
      "CP869",    "CP874",  "CP932",  "CP936",  "CP949",  "CP950",  "CP1250", "CP1251", "CP1252",
      "CP1253",   "CP1254", "CP1255", "CP1256", "CP1257", "CP1258", "CP1361"};
  for (const char* charset : kCharsets) {
    // Never closed: an open conversion keeps its module loaded for the child's life.
    (void)::iconv_open("UTF-8", charset);
  }
}

// As root: nobody, without supplementary groups, in a network namespace of its own.
SandboxState DropPrivileges() {
  SandboxState state;
  if (::geteuid() == 0) {
    // Needs CAP_SYS_ADMIN, which root in a container may lack; the filter refuses sockets
    // all the same.
    state.ownNetwork = ::unshare(CLONE_NEWNET) == 0;
    if (::setgroups(0, nullptr) != 0) Fail("setgroups", errno);
    if (::setresgid(kReaderGid, kReaderGid, kReaderGid) != 0) Fail("setresgid", errno);
    if (::setresuid(kReaderUid, kReaderUid, kReaderUid) != 0) Fail("setresuid", errno);
    if (::setuid(0) == 0) Fail("setuid", EPERM);  // the change must be for good
  }
  state.uid = ::getuid();
  state.gid = ::getgid();
  return state;
}

// Argument `index` equal to `value`.
scmp_arg_cmp Equal(unsigned index, scmp_datum_t value) {
  scmp_arg_cmp condition{};
  condition.arg = index;
  condition.op = SCMP_CMP_EQ;
  condition.datum_a = value;
  return condition;
}

// Argument `index` with the bits of `mask` as in `value`.
scmp_arg_cmp Masked(unsigned index, scmp_datum_t mask, scmp_datum_t value) {
  scmp_arg_cmp condition{};
  condition.arg = index;
  condition.op = SCMP_CMP_MASKED_EQ;
  condition.datum_a = mask;
  condition.datum_b = value;
  return condition;
}

class Filter {
 public:
  Filter() : context_(::seccomp_init(SCMP_ACT_KILL_PROCESS)) {
    if (context_ == nullptr) Fail("seccomp_init", ENOMEM);
  }
  ~Filter() { ::seccomp_release(context_); }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  void allow(int call, std::initializer_list<scmp_arg_cmp> conditions = {}) {
    const int rc = ::seccomp_rule_add_array(context_, SCMP_ACT_ALLOW, call,
                                            static_cast<unsigned>(conditions.size()),
                                            conditions.size() == 0 ? nullptr : conditions.begin());
    if (rc != 0) Fail("seccomp_rule_add " + std::to_string(call), -rc);
  }
  void load() {
    const int rc = ::seccomp_load(context_);
    if (rc != 0) Fail("seccomp_load", -rc);
  }

 private:
  scmp_filter_ctx context_;
};

// What reading the input and writing the pipe need, and nothing that reaches beyond the
// process: no socket, no open but of the copy for FreeXL, no exec, no new process.
void InstallFilter() {
  Filter filter;
  for (const int call :
       {SCMP_SYS(read),          SCMP_SYS(pread64),        SCMP_SYS(readv),   SCMP_SYS(write),
        SCMP_SYS(writev),        SCMP_SYS(lseek),          SCMP_SYS(fstat),   SCMP_SYS(close),
        SCMP_SYS(brk),           SCMP_SYS(munmap),         SCMP_SYS(madvise), SCMP_SYS(futex),
        SCMP_SYS(clock_gettime), SCMP_SYS(getrandom),      SCMP_SYS(exit),    SCMP_SYS(exit_group),
        SCMP_SYS(rt_sigreturn),  SCMP_SYS(rt_sigprocmask), SCMP_SYS(getpid),  SCMP_SYS(gettid)}) {
    filter.allow(call);
  }
  // fstat of an open descriptor (glibc asks with an empty path).
  filter.allow(SCMP_SYS(newfstatat), {Masked(3, AT_EMPTY_PATH, AT_EMPTY_PATH)});
  // abort() signals itself only.
  filter.allow(SCMP_SYS(tgkill), {Equal(0, static_cast<scmp_datum_t>(::getpid()))});
  // FreeXL's fopen of the copy: that constant's address, read-only.
  filter.allow(SCMP_SYS(openat),
               {Equal(1, reinterpret_cast<uintptr_t>(kCopyPath)), Masked(2, O_ACCMODE, O_RDONLY)});
#ifdef SDR_XLS_ASAN
  // The sanitizer's allocator maps at fixed addresses and changes protections; its
  // reports go to standard error.
  filter.allow(SCMP_SYS(mmap), {Masked(2, PROT_EXEC, 0)});
  filter.allow(SCMP_SYS(mremap));
  filter.allow(SCMP_SYS(mprotect), {Masked(2, PROT_EXEC, 0)});
  filter.allow(SCMP_SYS(sched_yield));
  filter.allow(SCMP_SYS(sigaltstack));
#else
  // Memory for the heap only: no executable mapping, and nothing mapped over what is
  // there (such as the constant above).
  filter.allow(SCMP_SYS(mmap), {Masked(2, PROT_EXEC, 0), Masked(3, MAP_FIXED, 0)});
  filter.allow(SCMP_SYS(mremap), {Masked(3, MREMAP_FIXED, 0)});
#endif
  filter.load();
}

}  // namespace

void ArrangeReaderDescriptors(int input, int output) {
  MoveTo(output, 1, input);
  MoveTo(input, kInputDescriptor, output);
  const int copy = ::memfd_create("workbook", 0);
  if (copy < 0) Fail("memfd_create", errno);
  if (copy != kCopyDescriptor) {
    if (::dup2(copy, kCopyDescriptor) < 0) Fail("descriptors", errno);
    ::close(copy);
  }
  // Whatever a forked caller held (its database, its sockets) stays out of reach.
  if (::close_range(kCopyDescriptor + 1, ~0u, 0) != 0) Fail("close_range", errno);
}

SandboxState EnterReaderSandbox() {
  const SandboxState state = DropPrivileges();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Fail("no_new_privs", errno);
  LoadTextConversions();
  InstallFilter();
  return state;
}

}  // namespace sdr::xls
