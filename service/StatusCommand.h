#pragma once
// `SdrService --status [--json]`: what the running service last published, for people
// and scripts. Exit code 0 when the service runs, 3 when it does not.

namespace sdr::service {

int PrintServiceStatus(bool json);

}  // namespace sdr::service
