/*
 * Moves bytes between two threads through a ring that one mutex guards. Write waits for room and
 * Read for bytes on the same condition variable, and each change is announced after the lock is
 * released.
 */
#include "extract/byte_pipe.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velk::extract {

BytePipe::BytePipe(size_t capacity) : ring_(new char[capacity]), capacity_(capacity) {}

bool BytePipe::Write(std::span<const char> bytes) {
  while (!bytes.empty()) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return read_closed_ || size_ < capacity_; });
    if (read_closed_) return false;
    // At most up to the ring's end: the rest goes in the next round.
    const size_t tail = (head_ + size_) % capacity_;
    // With capacity 8, head_ 6 and size_ 1, tail is 7: one byte is copied, and the next round goes
    // on at index 0.
    const size_t n = std::min({bytes.size(), capacity_ - size_, capacity_ - tail});
    std::memcpy(ring_.get() + tail, bytes.data(), n);
    size_ += n;
    bytes = bytes.subspan(n);
    lock.unlock();
    changed_.notify_all();
  }
  return true;
}

void BytePipe::CloseWrite() {
  {
    std::lock_guard lock(mu_);
    write_closed_ = true;
  }
  changed_.notify_all();
}

void BytePipe::Fail(Error cause) {
  {
    std::lock_guard lock(mu_);
    // The first cause is kept; later ones are dropped.
    if (!failure_) failure_ = std::move(cause);
  }
  changed_.notify_all();
}

Result<size_t> BytePipe::Read(std::span<char> out) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return size_ > 0 || write_closed_ || read_closed_ || failure_; });
  if (failure_) return *failure_;
  if (read_closed_) return Error("the stream was abandoned");
  if (size_ == 0 || out.empty()) return size_t{0};
  // Stops at the ring's end, so a read can return less than is buffered, and the caller has to
  // read again for the rest.
  const size_t n = std::min({out.size(), size_, capacity_ - head_});
  std::memcpy(out.data(), ring_.get() + head_, n);
  head_ = (head_ + n) % capacity_;
  size_ -= n;
  lock.unlock();
  changed_.notify_all();
  return n;
}

void BytePipe::CloseRead() {
  {
    std::lock_guard lock(mu_);
    read_closed_ = true;
  }
  changed_.notify_all();
}

}  // namespace velk::extract
