// The console calls its control handlers on a thread it makes for the
// event, with nothing but the event's type: the handler can reach the
// watch only through process-wide state.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "sys/interrupt.h"
#include "sys/utf16_win.h"

namespace velk::sys {
namespace {

// What the handler and the watch share. It outlives the watch while a
// handler still holds it.
class Shared {
 public:
  explicit Shared(std::function<void()> on_interrupt) : on_interrupt_(std::move(on_interrupt)) {}

  void Raise() {
    std::lock_guard lock(mu_);
    // Once the watch has ended, what on_interrupt reaches may be gone.
    if (finished_) return;
    if (!interrupted_.exchange(true)) on_interrupt_();
  }

  // Waits until the watch ends (the run has finished its clean-up), for at
  // most `limit`.
  void WaitFinished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    finished_cv_.wait_for(lock, limit, [this] { return finished_; });
  }

  void Finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    finished_cv_.notify_all();
  }

  bool interrupted() const { return interrupted_; }

 private:
  std::function<void()> on_interrupt_;
  std::atomic<bool> interrupted_{false};
  std::mutex mu_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
};

// The process's one piece of global mutable state, because
// SetConsoleCtrlHandler gives its handler no context: the live watch's
// shared part, or null. Only InterruptWatch::Start and the watch's
// destructor change it, and one watch lives at a time.
std::atomic<std::shared_ptr<Shared>> live_watch;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  std::shared_ptr<Shared> shared = live_watch.load();
  if (!shared) return FALSE;  // the system's default: end the process
  shared->Raise();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The process ends as soon as this returns, and the system ends it a
    // few seconds after the event whatever it does: until then the run
    // gets to clean up.
    shared->WaitFinished(std::chrono::seconds(30));
  }
  return TRUE;
}

class ConsoleWatch final : public InterruptWatch {
 public:
  explicit ConsoleWatch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  ~ConsoleWatch() override {
    live_watch.store(nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    shared_->Finish();
  }

  bool interrupted() const override { return shared_->interrupted(); }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

Result<std::unique_ptr<InterruptWatch>> InterruptWatch::Start(
    std::function<void()> on_interrupt) {
  auto shared = std::make_shared<Shared>(std::move(on_interrupt));
  live_watch.store(shared);
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    DWORD code = GetLastError();
    live_watch.store(nullptr);
    return Error("watch for Ctrl-C: " + WinErrorText(code), ErrorKind::kGeneric,
                 static_cast<long>(code));
  }
  return std::unique_ptr<InterruptWatch>(std::make_unique<ConsoleWatch>(std::move(shared)));
}

}  // namespace velk::sys
