#pragma once
// The reader's child reads hostile files, so before it reads a byte it gives up all it
// could reach beyond its own memory: as root it becomes nobody (no supplementary groups)
// in a network namespace of its own, it may gain no privileges again, and a seccomp
// filter lets through only the system calls that reading its input and writing its pipe
// need. Any other call (a socket, an open of another file, exec, ptrace...) kills it with
// SIGSYS, which the reader reports as an error.
//
// Its descriptors are fixed: the workbook on 3 (opened by the parent, so the child opens
// nothing by name), the frames on 1, and on 4 an empty memory file for FreeXL, which opens
// workbooks by name only: the one open the filter allows is of kCopyPath (by the address of
// that constant, read-only), so FreeXL reads a copy of the input and nothing else.

#include <sys/types.h>

namespace sdr::xls {

inline constexpr int kInputDescriptor = 3;
inline constexpr int kCopyDescriptor = 4;
// "/proc/self/fd/4": the memory file on kCopyDescriptor.
extern const char kCopyPath[];

// The user the child becomes when started as root (Debian's nobody and nogroup).
inline constexpr uid_t kReaderUid = 65534;
inline constexpr gid_t kReaderGid = 65534;

// What the sandbox took away; for the record and the tests.
struct SandboxState {
  uid_t uid = 0;
  gid_t gid = 0;
  bool ownNetwork = false;  // a network namespace of its own (without, seccomp refuses sockets)
};

// Puts `input` on kInputDescriptor and `output` on 1, an empty memory file on
// kCopyDescriptor, and closes every other descriptor above 2. Throws XlsError naming the
// step that failed.
void ArrangeReaderDescriptors(int input, int output);

// Drops the privileges, sets the parent-death signal (a change of user clears it) and
// installs the filter (see above); the process's limits are set by the caller before.
// Throws XlsError naming the step that failed: the reader then reads nothing.
SandboxState EnterReaderSandbox();

}  // namespace sdr::xls
