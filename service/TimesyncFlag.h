#pragma once
// The flag file systemd's time services share: /run/systemd/timesync/synchronized exists
// once the clock was synchronized, and systemd-time-wait-sync.service ends on it, which
// lets units ordered after time-sync.target start. The kernel's own "synchronized" state
// is the other signal, but a container or a clock without CAP_SYS_TIME never shows it.

#include <string>

namespace sdr::service {

// Creates the flag file or renews its time, as after each synchronization. The folder
// belongs to the unit (its runtime folder, given to the service user): without it no
// systemd wait listens here and nothing is written. False with error set when the folder
// is there and the file cannot be written.
bool TouchTimesyncFlag(std::string& error);

}  // namespace sdr::service
