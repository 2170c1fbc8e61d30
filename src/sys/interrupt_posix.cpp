// One thread takes the signals with sigwait(): no handler runs at an
// arbitrary instruction of another thread, and the watch needs no state
// outside its own object.
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "sys/interrupt.h"

namespace velk::sys {
namespace {

class SignalWatch final : public InterruptWatch {
 public:
  SignalWatch(std::function<void()> on_interrupt, const sigset_t& signals,
              const sigset_t& previous)
      : on_interrupt_(std::move(on_interrupt)), signals_(signals), previous_(previous) {
    thread_ = std::thread([this] { Watch(); });
  }

  ~SignalWatch() override {
    // One of the watched signals, sent to the watch's thread alone, wakes
    // it to end.
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

  bool interrupted() const override { return interrupted_; }

 private:
  void Watch() {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals_, &signal) != 0) continue;
      if (stopping_) return;
      // A second request changes nothing: the run is stopping already.
      if (!interrupted_.exchange(true)) on_interrupt_();
    }
  }

  std::function<void()> on_interrupt_;
  const sigset_t signals_;
  const sigset_t previous_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<InterruptWatch>> InterruptWatch::Start(
    std::function<void()> on_interrupt) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  sigset_t previous;
  if (int rc = pthread_sigmask(SIG_BLOCK, &signals, &previous); rc != 0) {
    return Error(std::string("block the signals to end: ") + strerror(rc));
  }
  return std::unique_ptr<InterruptWatch>(
      std::make_unique<SignalWatch>(std::move(on_interrupt), signals, previous));
}

}  // namespace velk::sys
