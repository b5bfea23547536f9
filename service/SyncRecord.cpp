#include "service/SyncRecord.h"

#include <atomic>
#include <mutex>

namespace sdr::service {
namespace {

struct Shared {
  std::mutex lock;
  std::optional<SyncRecord> record;
  std::atomic<std::uint64_t> generation{0};
};

Shared& State() {
  static Shared shared;
  return shared;
}

}  // namespace

void RecordSynchronization(const SyncRecord& record) {
  Shared& state = State();
  std::lock_guard guard(state.lock);
  state.record = record;
  ++state.generation;
}

std::optional<SyncRecord> LastSynchronization() {
  Shared& state = State();
  std::lock_guard guard(state.lock);
  return state.record;
}

std::uint64_t SynchronizationGeneration() {
  return State().generation.load();
}

void ForgetSynchronization() {
  Shared& state = State();
  std::lock_guard guard(state.lock);
  state.record.reset();
  ++state.generation;
}

}  // namespace sdr::service
