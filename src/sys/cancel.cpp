/*
 * A flag that once set stays set, guarded by a mutex, with a condition variable to end waits
 * early.
 */
#include "sys/cancel.h"

namespace velk::sys {

void Cancel::Set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  set_cv_.notify_all();
}

bool Cancel::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Cancel::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  // The predicate returns at once if Set came earlier, and sleeps on after a spurious wakeup.
  set_cv_.wait_for(lock, d, [&] { return set_; });
}

}  // namespace velk::sys
