#pragma once
// How SdrService decides which way it runs: as the systemd service, in the foreground,
// as a one-shot command-line tool, or as the interactive console.

namespace sdr::service {

int RunProgram(int argc, char** argv);

}  // namespace sdr::service
