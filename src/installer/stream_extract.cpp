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

void StreamedExtraction::UseIndex(std::shared_ptr<const archive::TarIndex> index,
                                  unsigned workers) {
  index_ = std::move(index);
  workers_ = std::max(1u, workers);
}

void StreamedExtraction::Begin() {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
    if (pipe_) pipe_->Fail(Stopped());
    if (unpacking_) unpacking_->Abandon();
  }
  fed_changed_.notify_all();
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
    unpacking_.reset();
    segment_ = 0;
    segment_bytes_.clear();
    segment_given_ = 0;
    fed_ = false;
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
  if (index_) return BeginIndexed(generation);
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

void StreamedExtraction::BeginIndexed(uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    sniffed_ = true;  // an indexed archive is unpacked as its index says
  }
  listing_ = extract::Listing();
  extract::IndexedOptions options;
  options.workers = workers_;
  options.observe = [this](const extract::Written& w) {
    entries_.store(w.entries, std::memory_order_relaxed);
    bytes_.store(w.bytes, std::memory_order_relaxed);
  };
  options.listing = &listing_;
  options.only = only_;
  auto started = extract::IndexedTarGz::Start(*index_, dir_, std::move(options));
  if (!started.ok()) {
    // The index names what may not be written: whether that is the
    // archive's fault is known once the download has verified the index's
    // archive.
    if (Finish(generation, std::move(started).error())) (void)sys::RemoveAll(dir_);
    return;
  }
  std::shared_ptr<extract::IndexedTarGz> unpacking = std::move(started).value();
  {
    std::lock_guard lock(mu_);
    unpacking_ = unpacking;
  }
  thread_ = std::thread([this, unpacking, generation] {
    bool complete = false;
    {
      std::unique_lock lock(mu_);
      fed_changed_.wait(lock, [&] { return fed_ || abandoned_ || generation != generation_; });
      complete = fed_ && !abandoned_ && generation == generation_;
    }
    // A restart or a stop leaves segments that will never come.
    if (!complete) unpacking->Abandon();
    Status status = unpacking->Finish();
    if (Finish(generation, std::move(status))) (void)sys::RemoveAll(dir_);
  });
}

void StreamedExtraction::TakeIndexed(std::span<const char> bytes) {
  std::shared_ptr<extract::IndexedTarGz> unpacking;
  {
    std::lock_guard lock(mu_);
    if (fed_ || !unpacking_) return;
    unpacking = unpacking_;
  }
  const std::vector<archive::IndexSegment>& segments = index_->segments;
  bool fed = false;
  while (!bytes.empty() && segment_ < segments.size()) {
    // A segment too large to hold goes to its worker piece by piece.
    if (unpacking->Piped(segment_)) {
      const size_t n = static_cast<size_t>(
          std::min<uint64_t>(segments[segment_].length - segment_given_, bytes.size()));
      if (!unpacking->AddPiece(segment_, bytes.first(n))) {
        fed = true;
        break;
      }
      bytes = bytes.subspan(n);
      segment_given_ += n;
      if (segment_given_ < segments[segment_].length) break;
      segment_given_ = 0;
      ++segment_;
      continue;
    }
    const uint64_t want = segments[segment_].length - segment_bytes_.size();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want, bytes.size()));
    // One allocation per segment: growing by doubling would copy each
    // segment several times.
    if (segment_bytes_.empty()) segment_bytes_.reserve(segments[segment_].length);
    segment_bytes_.append(bytes.data(), n);
    bytes = bytes.subspan(n);
    if (segment_bytes_.size() < segments[segment_].length) break;
    // Waits while the workers are behind: the download runs as far ahead
    // as a few segments.
    if (!unpacking->Add(segment_, std::move(segment_bytes_))) {
      fed = true;  // it failed or was stopped: nothing more is wanted
      break;
    }
    segment_bytes_ = std::string();
    ++segment_;
  }
  if (segment_ == segments.size()) fed = true;
  if (!fed) return;
  {
    std::lock_guard lock(mu_);
    fed_ = true;
  }
  fed_changed_.notify_all();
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
  if (index_) return TakeIndexed(bytes);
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
    // A verified archive shorter than its index says: the unpacking ends
    // with the segments it has, and fails.
    fed_ = true;
  }
  fed_changed_.notify_all();
  if (report && on_failure_) on_failure_();
}

bool StreamedExtraction::Deferred() {
  std::lock_guard lock(mu_);
  return deferred_;
}

void StreamedExtraction::Abandon() {
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    if (pipe_) pipe_->Fail(Stopped());
    if (unpacking_) unpacking_->Abandon();
  }
  fed_changed_.notify_all();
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
