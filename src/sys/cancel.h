// A request that other threads stop what they wait for: set once (by a
// request to end, or by a failure that makes the rest pointless), seen by
// every wait that is handed it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velk::sys {

class Cancel {
 public:
  void Set();
  bool IsSet() const;
  // Waits for `d` or until Set, whichever comes first.
  void WaitFor(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable set_cv_;
  bool set_ = false;
};

inline bool IsSet(const Cancel* cancel) { return cancel && cancel->IsSet(); }

// How often a wait that cannot be woken looks at its Cancel: well within the
// second a user may wait for Ctrl-C to be answered.
inline constexpr std::chrono::milliseconds kCancelPoll{100};

}  // namespace velk::sys
