#pragma once
// An event object that poll() can wait on together with sockets and FIFOs.
// Backed by an eventfd: "set" means the counter is non-zero.

#include "platform/UniqueFd.h"

namespace sdr::platform {

class Event {
 public:
  // A manual-reset event stays set until Reset(); an auto-reset event is reset by the
  // Wait() that sees it set. Both start not set. Throws std::system_error when the
  // system refuses the eventfd.
  explicit Event(bool manualReset = true);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() const;
  void Reset() const;
  bool IsSet() const;
  // Waits until set or the time-out (negative: no limit). An auto-reset event is reset
  // by a successful wait. Returns whether the event was set.
  bool Wait(int timeoutMs) const;

  bool ManualReset() const { return manualReset_; }
  // For WaitAny(): readable while set. After WaitAny() reports an auto-reset event,
  // call Reset() to consume the wake.
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  bool manualReset_ = true;
};

}  // namespace sdr::platform
