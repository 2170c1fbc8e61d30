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

StreamedExtraction::StreamedExtraction(std::string staging_dir, std::function<void()> on_failure,
                                       const extract::Selection* only)
    : dir_(std::move(staging_dir)), on_failure_(std::move(on_failure)), only_(only) {}

StreamedExtraction::~StreamedExtraction() {
  Abandon();
  Join();
}

void StreamedExtraction::Join() {
  if (thread_.joinable()) thread_.join();
}

bool StreamedExtraction::FailedVerified() const { return verified_ && own_failure_; }

bool StreamedExtraction::Finish(uint64_t generation, Status status) {
  bool unverified = false;
  bool report = false;
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) return false;
    if (!status.ok() && !abandoned_) {
      own_failure_ = status.error();
      report = verified_;
      unverified = !verified_;
    }
    result_ = std::move(status);
  }
  ended_.notify_all();
  if (report && on_failure_) on_failure_();
  return unverified;
}

void StreamedExtraction::Begin() {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
    if (pipe_) pipe_->Fail(Stopped());
  }
  Join();
  {
    std::lock_guard lock(mu_);
    pipe_.reset();
    result_.reset();
    own_failure_.reset();
    verified_ = false;
    head_.clear();
    sniffed_ = false;
    deferred_ = false;
    if (abandoned_) {
      result_ = Stopped();
      return;
    }
  }
  entries_ = 0;
  bytes_ = 0;
  Status ready = sys::RemoveAll(dir_);
  if (ready.ok()) ready = sys::MakeDirs(dir_, 0755);
  if (!ready.ok()) {
    (void)Finish(generation, ready);
    return;
  }
  auto pipe = std::make_shared<extract::BytePipe>(kPipeBytes);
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
        [&pipe] { pipe->CloseRead(); }, &listing_, only_);
    // Whatever follows the archive's end is not needed, and after a
    // failure nothing is, until the download starts over.
    pipe->CloseRead();
    // What a failure on unverified bytes left is of no use, whatever the
    // download turns out to be: a retry starts afresh, a bad archive ends
    // the run.
    if (Finish(generation, std::move(status))) (void)sys::RemoveAll(dir_);
  });
}

void StreamedExtraction::Sniff() {
  sniffed_ = true;
  if (extract::IsGzipStart(head_)) return;
  deferred_ = true;
  // The unpacking that Begin started ends unheard: a new generation makes
  // its Finish a no-op.
  ++generation_;
  own_failure_.reset();
  if (pipe_) pipe_->Fail(Stopped());
}

void StreamedExtraction::Take(std::span<const char> bytes) {
  std::shared_ptr<extract::BytePipe> pipe;
  std::string held;
  {
    std::lock_guard lock(mu_);
    if (!sniffed_) {
      const size_t want = std::min(bytes.size(), size_t{2} - head_.size());
      head_.append(bytes.data(), want);
      bytes = bytes.subspan(want);
      if (head_.size() < 2) return;
      Sniff();
      if (!deferred_) held = head_;
    }
    if (deferred_ || !pipe_) return;
    pipe = pipe_;
  }
  // A pipe whose reader has gone takes nothing and holds nothing: the
  // bytes are dropped, so a stopped unpacking costs no memory while the
  // download goes on.
  if (!held.empty() && !pipe->Write(held)) return;
  if (!bytes.empty()) (void)pipe->Write(bytes);
}

void StreamedExtraction::End() {
  bool report = false;
  {
    std::lock_guard lock(mu_);
    // An archive of fewer than two bytes is no gzip stream either.
    if (!sniffed_) Sniff();
    verified_ = true;
    report = FailedVerified();
    if (pipe_) pipe_->CloseWrite();
  }
  if (report && on_failure_) on_failure_();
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

std::optional<Error> StreamedExtraction::Failure() {
  std::lock_guard lock(mu_);
  if (!FailedVerified()) return std::nullopt;
  return own_failure_;
}

}  // namespace velk::installer
