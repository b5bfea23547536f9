#pragma once
// The signals the service loop answers: SIGTERM and SIGINT stop it, SIGHUP (the daemon's
// usual "read your configuration again") does the work of both settings events. Each
// handler only writes the signal's number into one pipe that the loop polls; that
// pipe's write end is the one thing of the service a signal handler reaches.

#include <memory>

#include "platform/UniqueFd.h"

namespace sdr::service {

class SignalRoute {
 public:
  // Makes the pipe and routes the three signals into it; nothing with errno set when the
  // pipe cannot be made. One route at a time per process.
  static std::unique_ptr<SignalRoute> Create();
  // The signals back to their defaults, then the pipe closed.
  ~SignalRoute();
  SignalRoute(const SignalRoute&) = delete;
  SignalRoute& operator=(const SignalRoute&) = delete;

  // Readable while signals wait to be taken.
  int fd() const { return read_.get(); }

  struct Arrived {
    bool stop = false;
    bool reload = false;
  };
  // Takes every signal that waits.
  Arrived Take();

 private:
  SignalRoute(platform::UniqueFd read, platform::UniqueFd write);
  platform::UniqueFd read_;
  platform::UniqueFd write_;
};

// What the stop and shutdown controls do: safe to call from a signal handler; nothing
// while no route exists.
void RequestServiceStop();

}  // namespace sdr::service
