/*
 * Reports whether the effective user id is root.
 */
#include "ipc/kvUserUtils.h"

#include <unistd.h>

namespace sdr::ipc {

bool CanManageServices() {
  return geteuid() == 0;
}

}  // namespace sdr::ipc
