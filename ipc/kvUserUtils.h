#pragma once

namespace sdr::ipc {

// Whether this process may install, start and stop the service: effective uid 0.
bool CanManageServices();

}  // namespace sdr::ipc
