#pragma once
// Named auto-reset events between processes: a FIFO in the runtime folder named by the
// event's GUID. The owner (the service) creates it and keeps it open read-write; poll its
// fd() (e.g. with platform::WaitAny) and call Drain() on wake, so several sets before
// the wait count as one. Anyone with the right opens it write-only and writes one byte.

#include <memory>
#include <string_view>

#include "common/SettingsKeys.h"
#include "platform/UniqueFd.h"

namespace sdr::ipc {

class NamedEvent {
 public:
  // Creates the FIFO (mode 0600, replacing one a dead owner left) and opens it. nullptr
  // with errno set on failure; EEXIST when a live owner has it.
  static std::unique_ptr<NamedEvent> Create(std::string_view name);
  // Closes and removes the FIFO: later sets fail as "not running".
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  int fd() const { return fd_.get(); }
  // Consumes every pending set. Returns whether there was at least one.
  bool Drain();

 private:
  NamedEvent(platform::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  platform::UniqueFd fd_;
  std::string path_;
};

// Sets the named event once. False with errno set when nobody owns it (ENOENT: never
// created; ENXIO: the owner is gone) or the caller has no right (EACCES).
bool SetNamedEvent(std::string_view name);

// Sets the named event of a setting's signal (StatusChanged and StatusChangedWhenAuto: the
// status event; ServerSettingsChanged: the server-settings event), as SetNamedEvent; None
// sets nothing and is true. What the store's setting write is given to tell the service.
bool SetSettingEvent(settings::Signal signal);

}  // namespace sdr::ipc
