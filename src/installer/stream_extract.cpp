#include "installer/stream_extract.h"

#include <algorithm>
#include <utility>

#include "sys/fs.h"

namespace velk::installer {
namespace {

// How far the download may run ahead of the unpacking. Small: the archive
// is on disk anyway, and three of these are in flight.
constexpr size_t kPipeBytes = 1 << 20;

Error Stopped() { return Error("unpacking stopped", ErrorKind::kCancelled); }

}  // namespace

StreamedExtraction::StreamedExtraction(std::string staging_dir,
                                       std::function<void()> on_own_failure)
    : dir_(std::move(staging_dir)), on_own_failure_(std::move(on_own_failure)) {}

StreamedExtraction::~StreamedExtraction() {
  Abandon();
  Join();
}

void StreamedExtraction::Join() {
  if (thread_.joinable()) thread_.join();
}

void StreamedExtraction::Finish(uint64_t generation, Status status) {
  bool own = false;
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
    own = !status.ok() && !abandoned_;
    if (own) own_failure_ = status.error();
    result_ = std::move(status);
  }
  ended_.notify_all();
  if (own && on_own_failure_) on_own_failure_();
}

Status StreamedExtraction::Begin() {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
    if (pipe_) pipe_->Fail(Stopped());
  }
  Join();
  std::shared_ptr<extract::BytePipe> pipe;
  {
    std::lock_guard lock(mu_);
    if (abandoned_) return Stopped();
    pipe_.reset();
    result_.reset();
    own_failure_.reset();
    head_.clear();
    sniffed_ = false;
    deferred_ = false;
  }
  entries_ = 0;
  bytes_ = 0;
  Status ready = sys::RemoveAll(dir_);
  if (ready.ok()) ready = sys::MakeDirs(dir_, 0755);
  if (!ready.ok()) {
    Finish(generation, ready);
    return ready;
  }
  pipe = std::make_shared<extract::BytePipe>(kPipeBytes);
  {
    std::lock_guard lock(mu_);
    pipe_ = pipe;
  }
  thread_ = std::thread([this, pipe, generation] {
    Status status = extract::TarGzStream(
        *pipe, dir_,
        [this](const extract::Written& w) {
          entries_.store(w.entries, std::memory_order_relaxed);
          bytes_.store(w.bytes, std::memory_order_relaxed);
        },
        [&pipe] { pipe->CloseRead(); }, &listing_);
    // Whatever follows the archive's end is not needed.
    pipe->CloseRead();
    Finish(generation, std::move(status));
  });
  return Ok();
}

void StreamedExtraction::Sniff() {
  sniffed_ = true;
  if (extract::IsGzipStart(head_)) return;
  deferred_ = true;
  // The unpacking that Begin started ends unheard: a new generation makes
  // its Finish a no-op.
  ++generation_;
  if (pipe_) pipe_->Fail(Stopped());
}

Status StreamedExtraction::Take(std::span<const char> bytes) {
  std::shared_ptr<extract::BytePipe> pipe;
  std::string held;
  {
    std::lock_guard lock(mu_);
    if (!sniffed_) {
      const size_t want = std::min(bytes.size(), size_t{2} - head_.size());
      head_.append(bytes.data(), want);
      bytes = bytes.subspan(want);
      if (head_.size() < 2) return Ok();
      Sniff();
      if (!deferred_) held = head_;
    }
    if (deferred_) return Ok();
    pipe = pipe_;
  }
  if (!pipe) return Stopped();
  const auto write = [&](std::span<const char> b) { return b.empty() || pipe->Write(b); };
  if (write(held) && write(bytes)) return Ok();
  // The unpacking has ended, at the archive's end or on a failure.
  Join();
  std::lock_guard lock(mu_);
  return result_ ? *result_ : Stopped();
}

void StreamedExtraction::End() {
  std::lock_guard lock(mu_);
  // An archive of fewer than two bytes is no gzip stream either.
  if (!sniffed_) Sniff();
  if (pipe_) pipe_->CloseWrite();
}

bool StreamedExtraction::Deferred() {
  std::lock_guard lock(mu_);
  return deferred_;
}

void StreamedExtraction::Abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  if (pipe_) pipe_->Fail(Stopped());
}

Status StreamedExtraction::Wait(const std::function<void(const extract::Written&)>& tick,
                                std::chrono::milliseconds every) {
  std::unique_lock lock(mu_);
  for (;;) {
    const bool ended = ended_.wait_for(lock, every, [&] { return result_.has_value(); });
    lock.unlock();
    if (tick) tick({entries_.load(), bytes_.load()});
    lock.lock();
    if (ended) break;
  }
  Status status = *result_;
  lock.unlock();
  Join();
  return status;
}

std::optional<Error> StreamedExtraction::OwnFailure() {
  std::lock_guard lock(mu_);
  return own_failure_;
}

}  // namespace velk::installer
