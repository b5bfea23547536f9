/*
 * Record and Forget change the record under the lock and bump the generation, so polling readers
 * notice either; Forget also calls the frequency learner's Forget.
 */
#include "service/SyncRecord.h"

namespace sdr::service {

void SyncRecords::Record(const SyncRecord& record) {
  std::lock_guard guard(lock_);
  record_ = record;
  ++generation_;
}

std::optional<SyncRecord> SyncRecords::Last() const {
  std::lock_guard guard(lock_);
  return record_;
}

void SyncRecords::Forget() {
  std::lock_guard guard(lock_);
  record_.reset();
  ++generation_;
  frequency_.Forget();
}

}  // namespace sdr::service
