#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "extract/closer.h"

namespace velk::extract {
namespace {

// Enough open handles waiting that the threads always have work, few
// enough that a slow scanner cannot pile up thousands of them.
constexpr size_t kMaxPending = 256;

}  // namespace

struct FileCloser::Pool {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::unique_ptr<sys::File>> pending;
  size_t busy = 0;  // files taken by a thread and not yet closed
  bool done = false;
  std::vector<std::thread> threads;

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return done || !pending.empty(); });
      if (pending.empty()) return;  // done, nothing left
      std::unique_ptr<sys::File> file = std::move(pending.front());
      pending.pop_front();
      ++busy;
      lock.unlock();
      (void)file->Close();
      file.reset();
      lock.lock();
      --busy;
      changed.notify_all();
    }
  }
};

FileCloser::FileCloser() = default;

FileCloser::~FileCloser() {
  if (!pool_) return;
  {
    std::lock_guard lock(pool_->mu);
    pool_->done = true;
  }
  pool_->changed.notify_all();
  for (std::thread& t : pool_->threads) t.join();
}

void FileCloser::Close(std::unique_ptr<sys::File> file) {
  if (!file) return;
  if (!pool_) {
    pool_ = std::make_unique<Pool>();
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    for (unsigned i = 0; i < n; ++i) pool_->threads.emplace_back([p = pool_.get()] { p->Run(); });
  }
  std::unique_lock lock(pool_->mu);
  pool_->changed.wait(lock, [&] { return pool_->pending.size() < kMaxPending; });
  pool_->pending.push_back(std::move(file));
  lock.unlock();
  pool_->changed.notify_all();
}

void FileCloser::Drain() {
  if (!pool_) return;
  std::unique_lock lock(pool_->mu);
  pool_->changed.wait(lock, [&] { return pool_->pending.empty() && pool_->busy == 0; });
}

}  // namespace velk::extract
