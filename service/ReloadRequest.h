#pragma once
// SIGHUP, the daemon's usual "read your configuration again": it sets the two named
// events of the wait loop, so the loop does both events' work (schedule and status
// block, own NTP server) as if the configuration program had set them.

namespace sdr::service {

// From now on SIGHUP writes one byte to each descriptor (the read-write ends the loop
// owns and polls). Safe to call again with other descriptors.
void InstallReloadSignal(int statusChangedFd, int serverSettingsChangedFd);
// SIGHUP back to its default; the descriptors are forgotten.
void RemoveReloadSignal();

}  // namespace sdr::service
