#include "extract/indexed.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "archive/segment.h"
#include "archive/tar.h"
#include "extract/byte_pipe.h"
#include "extract/closer.h"
#include "extract/dir_modes.h"
#include "extract/dir_times.h"
#include "extract/screen.h"
#include "extract/tar_rules_internal.h"
#include "sys/fs.h"
#include "sys/sha256.h"

// Every decision about what may be written where is taken in Start, from
// the index in archive order, exactly as TarGz takes it while it reads.
// Workers then only make files and directories at targets already judged,
// and each checks that its segment holds the entries the index promised,
// so a lying index fails instead of getting an entry written that was
// never screened. No link exists in the destination until every worker
// has stopped: nothing a worker writes can pass through one.

namespace velk::extract {
namespace {

// What a worker reads a file's data in: one buffer per worker, and a worker
// per core.
constexpr size_t kDataBytes = 64 * 1024;
// Compressed bytes held, waiting or in work: per worker enough for the
// segment it unpacks and the next, with all of them bounded however many
// cores there are. Counted in bytes, not segments: a segment that holds one
// large file can be many times the usual size; one larger than the bound
// is taken when nothing else is held.
constexpr size_t kHeldBytesPerWorker = 4 << 20;
constexpr size_t kMaxHeldBytes = 12 << 20;
// A segment longer than this, which holds one large file, is not held
// whole: its bytes pass through a pipe to the worker that unpacks it as
// they arrive. The pipe takes half the bound, so that the download runs
// on while one worker is busy with the file, and no less than this.
constexpr size_t kLargestWhole = 1 << 20;
constexpr size_t kLeastPipeBytes = 256 * 1024;
constexpr unsigned kMaxWorkers = 64;
constexpr size_t kNoSegment = SIZE_MAX;
constexpr uint32_t kNoLink = UINT32_MAX;
static_assert(archive::kMaxIndexedEntries < kNoLink);

EntryKind KindOf(archive::IndexedType type) {
  switch (type) {
    case archive::IndexedType::kFile: return EntryKind::kFile;
    case archive::IndexedType::kDirectory: return EntryKind::kDirectory;
    case archive::IndexedType::kSymlink: return EntryKind::kSymlink;
    case archive::IndexedType::kHardLink: return EntryKind::kHardLink;
    case archive::IndexedType::kOther: break;
  }
  return EntryKind::kOther;
}

// How the index writes the type of an entry the tar reader gives.
archive::IndexedType IndexedTypeOf(archive::TarType type) {
  switch (type) {
    case archive::TarType::kFile:
    case archive::TarType::kContiguous:
    case archive::TarType::kUnknownSparse: return archive::IndexedType::kFile;
    case archive::TarType::kDirectory: return archive::IndexedType::kDirectory;
    case archive::TarType::kSymlink: return archive::IndexedType::kSymlink;
    case archive::TarType::kHardLink: return archive::IndexedType::kHardLink;
    default: return archive::IndexedType::kOther;
  }
}

bool Matches(const archive::TarEntry& e, const archive::IndexedEntry& want) {
  std::string_view name = e.name;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const archive::IndexedType type = IndexedTypeOf(e.type);
  if (name != want.path || type != want.type) return false;
  switch (type) {
    case archive::IndexedType::kFile: return static_cast<uint64_t>(e.size) == want.size;
    case archive::IndexedType::kSymlink:
    case archive::IndexedType::kHardLink: return e.link_name == want.link;
    default: return true;
  }
}

std::string SegmentName(size_t segment) { return "segment " + std::to_string(segment); }

Error NotItsDigest(size_t segment) {
  return Error(SegmentName(segment) + " of the archive does not match its digest",
               ErrorKind::kDigest);
}

// A segment to unpack: its bytes whole, or the pipe they come through.
struct Job {
  size_t segment = 0;
  std::string bytes;
  std::shared_ptr<BytePipe> pipe;
  size_t held = 0;  // bytes it counts against the bound
};

// A segment whose pieces are being handed over.
struct Feed {
  std::shared_ptr<BytePipe> pipe;
  uint64_t given = 0;
};

// The compressed bytes of a segment handed over in pieces, hashed and
// counted as they pass.
class HashingSource final : public archive::ByteSource {
 public:
  explicit HashingSource(archive::ByteSource& inner) : inner_(inner), hash_(sys::Sha256::New()) {}
  Result<size_t> Read(std::span<char> out) override {
    VELK_ASSIGN_OR_RETURN(size_t n, inner_.Read(out));
    hash_->Update(out.first(n));
    count_ += n;
    return n;
  }
  uint64_t count() const { return count_; }
  std::array<uint8_t, 32> Finish() { return hash_->Finish(); }

 private:
  archive::ByteSource& inner_;
  std::unique_ptr<sys::Sha256> hash_;
  uint64_t count_ = 0;
};

// Counts what a source gives, so that a segment is known to inflate to
// exactly its range of the tar stream.
class CountingSource final : public archive::ByteSource {
 public:
  explicit CountingSource(archive::ByteSource& inner) : inner_(inner) {}
  Result<size_t> Read(std::span<char> out) override {
    VELK_ASSIGN_OR_RETURN(size_t n, inner_.Read(out));
    count_ += n;
    return n;
  }
  uint64_t count() const { return count_; }

 private:
  archive::ByteSource& inner_;
  uint64_t count_ = 0;
};

// What the screen decided for one entry of the index: a few bytes, since
// a runtime has tens of thousands of entries.
struct Plan {
  EntryKind kind = EntryKind::kOther;
  bool wanted = false;
  bool to_itself = false;
  // The entry whose header gives a copy its mode and time: a file, or the
  // hard link itself where it names no file.
  uint32_t look = 0;
  // Links only: their LinkPlan. Files and folders, nearly every entry,
  // find their targets again from their names (TargetOf).
  uint32_t link = kNoLink;
};

struct LinkPlan {
  std::string target;
  std::string source;  // a wanted hard link: the file it copies
};

// What a worker read of one entry and made of it.
struct Seen {
  int64_t seconds = 0;  // of the header's time, if it has one
  uint32_t nanoseconds = 0;
  uint16_t perm = 0;  // EntryPerm of the header's mode
  bool has_mtime = false;
  bool made = false;  // a file or directory now stands at the target

  std::optional<UnixTime> mtime() const {
    if (!has_mtime) return std::nullopt;
    return UnixTime{seconds, nanoseconds};
  }
};

// The entries screened so far by a hash of their targets' keys (FileKey),
// each slot an entry's number beside the hash: the keys themselves would
// cost as much memory again as the index. A hash found is checked against
// the key by the caller.
class KeyTable {
 public:
  explicit KeyTable(size_t entries)
      : slots_(std::bit_ceil(std::max<size_t>(2 * entries, 16))), mask_(slots_.size() - 1) {}

  // Calls `same(entry)` for each entry added with `hash` until one is true.
  template <class Same>
  std::optional<size_t> Find(size_t hash, Same same) const {
    for (size_t i = hash & mask_; slots_[i].entry != kEmpty; i = (i + 1) & mask_) {
      if (slots_[i].hash == static_cast<uint32_t>(hash) && same(slots_[i].entry)) {
        return slots_[i].entry;
      }
    }
    return std::nullopt;
  }

  // At most `entries` of them.
  void Add(size_t hash, size_t entry) {
    size_t i = hash & mask_;
    while (slots_[i].entry != kEmpty) i = (i + 1) & mask_;
    slots_[i] = {static_cast<uint32_t>(entry), static_cast<uint32_t>(hash)};
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t entry = kEmpty;
    uint32_t hash = 0;
  };
  std::vector<Slot> slots_;
  size_t mask_;
};

// What a worker wrote and has not told yet: the totals for the observer
// and the listing's lines go out a few at a time, not under a lock for
// every entry.
struct Untold {
  size_t entries = 0;
  uint64_t bytes = 0;
  Listing listing;
};
constexpr size_t kTellEntries = 64;
constexpr uint64_t kTellBytes = 1 << 20;

// What a listing's line for `e` may take, for a listing reserved once.
size_t LineBytes(const archive::IndexedEntry& e) { return e.path.size() + e.link.size() + 48; }

struct SegmentState {
  size_t first = 0;  // its entries in the index
  size_t end = 0;
  bool required = false;
  bool added = false;
  bool done = false;  // unpacked, or failed trying
  Status status;
};

}  // namespace

struct IndexedTarGz::State {
  State(const archive::TarIndex& index_in, IndexedOptions options_in, const std::string& dest)
      : index(index_in), options(std::move(options_in)), names(path::kNative, dest) {}

  const archive::TarIndex& index;
  IndexedOptions options;
  // Where an entry's name lands, for the entries whose plans keep no
  // target: a name the screen took lands where it said.
  const Screen names;
  std::vector<Plan> plans;
  std::vector<LinkPlan> links;  // written and read by the screen, then the final pass
  std::vector<Seen> seen;       // each written by the one worker of its segment
  std::vector<SegmentState> segments;

  std::mutex closer_mu;  // FileCloser takes files from one thread
  FileCloser closer;

  std::mutex tally_mu;  // the observer sees totals that only grow
  Written written;

  std::mutex mu;
  std::condition_variable work;  // for the workers
  std::condition_variable room;  // for Add
  std::deque<Job> waiting;
  size_t capacity = 0;    // bytes
  size_t held_bytes = 0;  // waiting or in work; a pipe counts its size
  std::unordered_map<size_t, Feed> feeds;  // by segment, until its last piece
  bool closing = false;
  std::optional<Error> misuse;
  // Written under `mu`, read by the workers between entries without it.
  std::atomic<bool> abandoned{false};
  std::atomic<size_t> first_failed{kNoSegment};

  // The screen runs on a thread of its own beside the workers: a worker
  // waits only for the plans of the entries it is about to make.
  // `screened` counts the entries whose plans are ready; a refusal stops
  // the screen at the entry it refuses.
  std::atomic<size_t> screened{0};
  std::condition_variable planned;
  std::optional<Error> refusal;  // under `mu`
  size_t refused_segment = kNoSegment;
  std::thread screener;

  // The workers record what they write in the one listing, reserved for
  // every entry at the start, a segment's lines at a time: listings kept
  // per segment and joined at the end would hold it twice.
  std::mutex listing_mu;

  std::vector<std::thread> workers;
  bool finished = false;

  // A segment after a failed one is not worth unpacking: the failure of
  // the earliest segment is the one reported, as TarGz would meet it.
  bool Dropped(size_t segment) const {
    return abandoned.load(std::memory_order_relaxed) ||
           segment > first_failed.load(std::memory_order_relaxed);
  }

  void Tell(Untold& untold) {
    if (untold.entries != 0 || untold.bytes != 0) {
      std::lock_guard lock(tally_mu);
      written.entries += untold.entries;
      written.bytes += untold.bytes;
      if (options.observe) options.observe(written);
    }
    untold.entries = 0;
    untold.bytes = 0;
  }

  std::string TargetOf(size_t entry) const {
    const Plan& plan = plans[entry];
    if (plan.link != kNoLink) return links[plan.link].target;
    return names.Target(index.entries[entry].path).value_or(std::string());
  }

  void List(Untold& untold, std::string_view target, EntryType type, uint64_t size,
            std::optional<UnixTime> mtime) {
    if (options.listing) untold.listing.Add(target, type, size, mtime);
  }
  // Tells the totals and hands the lines over.
  void TellAll(Untold& untold) {
    Tell(untold);
    if (!options.listing) return;
    std::lock_guard lock(listing_mu);
    options.listing->Append(std::move(untold.listing));
  }

  void Work();
  // Decides every entry, in archive order, as TarGz does while it reads.
  void ScreenAll(Screen screen);
  Status ScreenOne(Screen& screen, KeyTable& by_key, size_t i);
  // The entry already screened whose target has the key `key`, or none.
  std::optional<size_t> Find(const Screen& screen, const KeyTable& by_key,
                             const std::string& key) const;
  // Waits until the plan of `entry` is ready; the refusal that stopped the
  // screen at or before it otherwise.
  Status AwaitPlan(size_t entry);
  Status Unpack(size_t segment, std::string_view bytes, ParentMaker& parent, char* buffer);
  Status UnpackPiped(size_t segment, BytePipe& pipe, ParentMaker& parent, char* buffer);
  // Opens a segment's bytes to what they inflate to.
  template <class Compressed>
  Result<std::unique_ptr<archive::ByteSource>> Open(size_t segment, Compressed&& compressed) const {
    const archive::IndexSegment& place = index.segments[segment];
    return archive::OpenSegment(compressed, {segment == 0, segment + 1 == index.segments.size()},
                                place.tar_offset + place.tar_length);
  }
  // Writes the entries of a segment from the tar it inflates to.
  Status WriteEntries(size_t segment, archive::ByteSource& inflated, ParentMaker& parent,
                      char* buffer);
  Status WriteEach(size_t segment, archive::ByteSource& inflated, ParentMaker& parent, char* buffer,
                   Untold& untold);
  Status Make(size_t entry, const archive::TarEntry& e, archive::TarReader& tar, size_t segment,
              ParentMaker& parent, char* buffer, Untold& untold);
  Status Chosen() const;
  Status MakeLinks();
  // With `lock` held on `mu`: waits for room for what `job` holds, then
  // queues it for the workers. False once the segment is not wanted.
  bool Queue(std::unique_lock<std::mutex>& lock, Job job);
  // Records the first misuse, which fails Finish; false.
  bool Misused(std::string what);
};

namespace {

Error Stopped() { return Error("the unpacking was abandoned", ErrorKind::kCancelled); }

}  // namespace

void IndexedTarGz::State::Work() {
  ParentMaker parent;
  std::unique_ptr<char[]> buffer(new char[kDataBytes]);
  for (;;) {
    std::unique_lock lock(mu);
    work.wait(lock, [&] { return abandoned || closing || !waiting.empty(); });
    if (abandoned || waiting.empty()) return;
    Job job = std::move(waiting.front());
    waiting.pop_front();
    lock.unlock();
    const size_t segment = job.segment;
    Status status = Dropped(segment) ? Stopped()
                    : job.pipe       ? UnpackPiped(segment, *job.pipe, parent, buffer.get())
                                     : Unpack(segment, job.bytes, parent, buffer.get());
    // Whatever of a piped segment is still to come is not wanted.
    if (job.pipe) job.pipe->CloseRead();
    const size_t size = job.held;
    job = Job();
    lock.lock();
    held_bytes -= size;
    const bool stopped = !status.ok() && status.error().kind() == ErrorKind::kCancelled;
    if (!stopped) {
      segments[segment].done = true;
      segments[segment].status = status;
      if (!status.ok() && segment < first_failed) first_failed = segment;
    }
    lock.unlock();
    room.notify_all();
  }
}

Status IndexedTarGz::State::Unpack(size_t segment, std::string_view bytes, ParentMaker& parent,
                                   char* buffer) {
  std::unique_ptr<sys::Sha256> hash = sys::Sha256::New();
  hash->Update(bytes);
  if (hash->Finish() != index.segments[segment].sha256) return NotItsDigest(segment);
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<archive::ByteSource> inflated, Open(segment, bytes));
  return WriteEntries(segment, *inflated, parent, buffer);
}

// A piped segment is written as it arrives and checked against its digest
// at its end, as the archive's whole stream is: until then what it wrote
// is only in the destination, which a failure throws away. A failure on
// the way is the digest's when the bytes prove not to be the segment's.
Status IndexedTarGz::State::UnpackPiped(size_t segment, BytePipe& pipe, ParentMaker& parent,
                                        char* buffer) {
  HashingSource hashed(pipe);
  Result<std::unique_ptr<archive::ByteSource>> inflated = Open(segment, hashed);
  Status status =
      inflated.ok() ? WriteEntries(segment, **inflated, parent, buffer) : Status(inflated.error());
  if (!status.ok() && status.error().kind() == ErrorKind::kCancelled) return status;
  VELK_TRY(ReadToEnd(hashed));
  const archive::IndexSegment& place = index.segments[segment];
  if (hashed.count() != place.length || hashed.Finish() != place.sha256) {
    return NotItsDigest(segment);
  }
  return status;
}

Status IndexedTarGz::State::WriteEntries(size_t segment, archive::ByteSource& inflated,
                                         ParentMaker& parent, char* buffer) {
  Untold untold;
  if (options.listing) untold.listing.Begin(names.base());
  Status status = WriteEach(segment, inflated, parent, buffer, untold);
  // What was made before a failure too: the listing holds what stands.
  TellAll(untold);
  return status;
}

Status IndexedTarGz::State::WriteEach(size_t segment, archive::ByteSource& inflated,
                                      ParentMaker& parent, char* buffer, Untold& untold) {
  const archive::IndexSegment& place = index.segments[segment];
  CountingSource counted(inflated);
  archive::TarReader tar(counted, archive::TarEnd::kSegment);
  const SegmentState& mine = segments[segment];
  size_t next = mine.first;
  for (;;) {
    if (Dropped(segment)) return Stopped();
    VELK_ASSIGN_OR_RETURN(std::optional<archive::TarEntry> e, tar.Next());
    if (!e) break;
    if (next == mine.end || !Matches(*e, index.entries[next])) {
      return Error("the archive's entry " + e->name + " does not match its index",
                   ErrorKind::kFormat);
    }
    VELK_TRY(AwaitPlan(next));
    VELK_TRY(Make(next, *e, tar, segment, parent, buffer, untold));
    if (++untold.entries == kTellEntries) Tell(untold);
    ++next;
  }
  if (next != mine.end) {
    return Error(
        SegmentName(segment) + " of the archive ends before its entry " + index.entries[next].path,
        ErrorKind::kFormat);
  }
  VELK_TRY(ReadToEnd(counted));
  if (counted.count() != place.tar_length) {
    return Error(SegmentName(segment) + " of the archive does not inflate to its length",
                 ErrorKind::kFormat);
  }
  return Ok();
}

// Files and directories; links wait for the end (MakeLinks).
Status IndexedTarGz::State::Make(size_t entry, const archive::TarEntry& e, archive::TarReader& tar,
                                 size_t segment, ParentMaker& parent, char* buffer,
                                 Untold& untold) {
  Seen& s = seen[entry];
  s.perm = static_cast<uint16_t>(EntryPerm(e.mode));
  if (e.mtime) {
    s.has_mtime = true;
    s.seconds = e.mtime->seconds;
    s.nanoseconds = e.mtime->nanoseconds;
  }
  const Plan& plan = plans[entry];
  if (!plan.wanted) return Ok();
  const std::string target = TargetOf(entry);
  switch (KindOf(e.type)) {
    case EntryKind::kFile: {
      VELK_TRY(parent.Make(target));
      VELK_ASSIGN_OR_RETURN(
          std::unique_ptr<sys::File> out,
          sys::OpenFile(target, sys::OpenMode::kWriteCreateTruncate, FilePerm(e.mode)));
      for (;;) {
        if (Dropped(segment)) return Stopped();
        VELK_ASSIGN_OR_RETURN(size_t n, tar.Read({buffer, kDataBytes}));
        if (n == 0) break;
        VELK_TRY(out->Write({buffer, n}));
        untold.bytes += n;
        if (untold.bytes >= kTellBytes) Tell(untold);
      }
      if (e.mtime) VELK_TRY(out->SetModTime(*e.mtime));
      {
        std::lock_guard lock(closer_mu);
        closer.Close(std::move(out));
      }
      s.made = true;
      List(untold, target, EntryType::kFile, index.entries[entry].size, e.mtime);
      return Ok();
    }
    case EntryKind::kDirectory:
      // Made open to its owner: its mode waits for the end, when every
      // segment has put its files into it.
      VELK_TRY(parent.Make(target));
      VELK_TRY(sys::MakeDir(target, 0700));
      s.made = true;
      List(untold, target, EntryType::kDirectory, 0, e.mtime);
      return Ok();
    case EntryKind::kUnknownSparse: return SparseUnsupported(e.name);
    default: return Ok();
  }
}

Status IndexedTarGz::State::Chosen() const {
  if (abandoned) return Stopped();
  if (misuse) return *misuse;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].done && !segments[i].status.ok()) return segments[i].status;
    if (refusal && refused_segment == i) return *refusal;
  }
  if (refusal) return *refusal;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].required && !segments[i].done) {
      return Error(SegmentName(i) + " of the archive was never added");
    }
  }
  return Ok();
}

// In archive order, as TarGz makes them: what stands at a link's path goes
// first, and a copy takes the mode and time of the file it names.
Status IndexedTarGz::State::MakeLinks() {
  ParentMaker parent;
  for (size_t i = 0; i < plans.size(); ++i) {
    const Plan& plan = plans[i];
    if (!plan.wanted || plan.link == kNoLink) continue;
    const LinkPlan& link = links[plan.link];
    const archive::IndexedEntry& e = index.entries[i];
    if (plan.kind == EntryKind::kSymlink) {
      VELK_TRY(parent.Make(link.target));
      parent.Forget();
      (void)sys::Remove(link.target);
      VELK_TRY(sys::Symlink(e.link, link.target));
      const std::optional<UnixTime> mtime = seen[i].mtime();
      if (mtime) VELK_TRY(sys::SetLinkModTime(link.target, *mtime));
      if (options.listing) {
        options.listing->Add(link.target, EntryType::kSymlink, 0, mtime, e.link);
      }
    } else if (plan.kind == EntryKind::kHardLink && !plan.to_itself) {
      const Seen& look = seen[plan.look];
      VELK_TRY(parent.Make(link.target));
      VELK_ASSIGN_OR_RETURN(
          uint64_t copied,
          CopyLinkedFile(link.source, link.target, FilePerm(look.perm), look.mtime(), closer));
      if (options.listing)
        options.listing->Add(link.target, EntryType::kFile, copied, look.mtime());
    }
  }
  return Ok();
}

Result<std::unique_ptr<IndexedTarGz>> IndexedTarGz::Start(const archive::TarIndex& index,
                                                          std::string dest,
                                                          IndexedOptions options) {
  if (index.segments.empty()) {
    return Error("the archive's index names no segment", ErrorKind::kFormat);
  }
  auto state = std::make_unique<State>(index, std::move(options), dest);
  Screen screen(path::kNative, dest);
  if (state->options.listing) state->options.listing->Begin(screen.base());

  const size_t n = index.entries.size();
  if (n > archive::kMaxIndexedEntries) {
    return Error("the archive's index names too many entries", ErrorKind::kTooLarge);
  }
  state->plans.resize(n);
  state->seen.resize(n);
  state->segments.resize(index.segments.size());
  size_t listed_bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    const archive::IndexedEntry& e = index.entries[i];
    if (e.segment >= index.segments.size() || (i > 0 && e.segment < index.entries[i - 1].segment)) {
      return Error("the archive's index puts " + e.path + " in no segment it has",
                   ErrorKind::kFormat);
    }
    SegmentState& segment = state->segments[e.segment];
    if (segment.end == 0) segment.first = i;
    segment.end = i + 1;
    listed_bytes += LineBytes(e);
  }
  // A repair lists only the few entries it writes.
  if (state->options.listing && !state->options.only) {
    state->options.listing->Reserve(listed_bytes, n);
  }
  VELK_TRY(sys::MakeDirs(screen.base(), 0755));

  const size_t workers = std::clamp<size_t>(
      std::min<size_t>(state->options.workers, index.segments.size()), 1, kMaxWorkers);
  state->capacity = std::min(kHeldBytesPerWorker * workers, kMaxHeldBytes);
  std::unique_ptr<IndexedTarGz> unpacker(new IndexedTarGz());
  unpacker->state_ = std::move(state);
  State* s = unpacker->state_.get();
  s->screener =
      std::thread([s, screen = std::move(screen)]() mutable { s->ScreenAll(std::move(screen)); });
  for (size_t i = 0; i < workers; ++i) s->workers.emplace_back([s] { s->Work(); });
  return unpacker;
}

IndexedTarGz::~IndexedTarGz() {
  if (!state_) return;
  Abandon();
  for (std::thread& t : state_->workers) {
    if (t.joinable()) t.join();
  }
  if (state_->screener.joinable()) state_->screener.join();
}

void IndexedTarGz::State::ScreenAll(Screen screen) {
  // Each file and link once: two workers writing one path would leave
  // whichever came last.
  KeyTable by_key(plans.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    if (abandoned.load(std::memory_order_relaxed)) return;
    Status planned_one = ScreenOne(screen, by_key, i);
    if (!planned_one.ok()) {
      {
        std::lock_guard lock(mu);
        refusal = planned_one.error();
        refused_segment = index.entries[i].segment;
      }
      planned.notify_all();
      return;
    }
    screened.store(i + 1, std::memory_order_release);
    // Workers wait only at the start of a segment or when they have
    // caught up with the screen: a wake-up per segment is enough.
    if (i + 1 == plans.size() || index.entries[i + 1].segment != index.entries[i].segment) {
      { std::lock_guard lock(mu); }
      planned.notify_all();
    }
  }
  // Unpacking the whole archive checks every segment's digest.
  if (!options.only) {
    for (SegmentState& seg : segments) seg.required = true;
  }
}

std::optional<size_t> IndexedTarGz::State::Find(const Screen& screen, const KeyTable& by_key,
                                                const std::string& key) const {
  return by_key.Find(std::hash<std::string>{}(key),
                     [&](size_t entry) { return screen.FileKey(TargetOf(entry)) == key; });
}

Status IndexedTarGz::State::ScreenOne(Screen& screen, KeyTable& by_key, size_t i) {
  const Selection* only = options.only;
  const archive::IndexedEntry& e = index.entries[i];
  const EntryKind kind = KindOf(e.type);
  VELK_ASSIGN_OR_RETURN(ScreenedEntry s, ScreenEntry(screen, only, e.path, kind, e.link));
  const std::string key = screen.FileKey(s.target);
  if (Find(screen, by_key, key)) {
    return Error("the archive's index names " + e.path + " twice", ErrorKind::kFormat);
  }
  Plan& plan = plans[i];
  plan.kind = kind;
  plan.wanted = s.wanted;
  plan.to_itself = s.to_itself;
  plan.look = static_cast<uint32_t>(i);
  // Before the entry is found by its key: Find reads its target from here.
  if (kind == EntryKind::kSymlink || kind == EntryKind::kHardLink) {
    plan.link = static_cast<uint32_t>(links.size());
    links.push_back({std::move(s.target), {}});
  }
  by_key.Add(std::hash<std::string>{}(key), i);
  if (kind == EntryKind::kHardLink && !s.source.empty()) {
    const std::optional<size_t> found = Find(screen, by_key, screen.FileKey(s.source));
    if (found && *found != i) {
      const EntryKind source_kind = plans[*found].kind;
      if (source_kind == EntryKind::kFile || source_kind == EntryKind::kHardLink) {
        plan.look = plans[*found].look;
      }
    }
    if (s.wanted) links[plan.link].source = CopySource(screen, only, s.source);
  }
  // A repair needs the segments of what it writes, and of the files whose
  // headers give its copies their looks; the rest may be left out.
  if (only && plan.wanted) {
    segments[e.segment].required = true;
    segments[index.entries[plan.look].segment].required = true;
  }
  return Ok();
}

Status IndexedTarGz::State::AwaitPlan(size_t entry) {
  if (screened.load(std::memory_order_acquire) > entry) return Ok();
  std::unique_lock lock(mu);
  planned.wait(lock, [&] {
    return screened.load(std::memory_order_acquire) > entry || refusal || abandoned;
  });
  if (screened.load(std::memory_order_acquire) > entry) return Ok();
  if (refusal) return *refusal;
  return Stopped();
}

bool IndexedTarGz::State::Queue(std::unique_lock<std::mutex>& lock, Job job) {
  const size_t segment = job.segment;
  room.wait(lock, [&] {
    return Dropped(segment) || held_bytes == 0 || held_bytes + job.held <= capacity;
  });
  if (Dropped(segment)) return false;
  segments[segment].added = true;
  held_bytes += job.held;
  waiting.push_back(std::move(job));
  work.notify_one();
  return true;
}

bool IndexedTarGz::State::Misused(std::string what) {
  if (!misuse) misuse = Error(std::move(what));
  return false;
}

bool IndexedTarGz::Add(size_t segment, std::string bytes) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.abandoned || s.closing) return false;
  // Two workers on one segment would write its files twice at once.
  if (segment >= s.segments.size() || s.segments[segment].added) {
    return s.Misused(SegmentName(segment) + " of the archive was added twice or does not exist");
  }
  const size_t held = bytes.size();
  return s.Queue(lock,
                 {.segment = segment, .bytes = std::move(bytes), .pipe = nullptr, .held = held});
}

bool IndexedTarGz::Piped(size_t segment) const {
  return segment < state_->index.segments.size() &&
         state_->index.segments[segment].length > kLargestWhole;
}

bool IndexedTarGz::AddPiece(size_t segment, std::span<const char> piece) {
  State& s = *state_;
  std::shared_ptr<BytePipe> pipe;
  bool last = false;
  {
    std::unique_lock lock(s.mu);
    if (s.abandoned || s.closing) return false;
    const bool fed = segment < s.segments.size() && s.feeds.contains(segment);
    if (segment >= s.segments.size() || (s.segments[segment].added && !fed)) {
      return s.Misused(SegmentName(segment) + " of the archive was added twice or does not exist");
    }
    if (!fed) {
      const size_t size = static_cast<size_t>(std::min<uint64_t>(
          s.index.segments[segment].length, std::max(kLeastPipeBytes, s.capacity / 2)));
      auto made = std::make_shared<BytePipe>(size);
      if (!s.Queue(lock, {.segment = segment, .bytes = {}, .pipe = made, .held = size})) {
        return false;
      }
      s.feeds[segment].pipe = std::move(made);
    }
    Feed& feed = s.feeds[segment];
    if (piece.size() > s.index.segments[segment].length - feed.given) {
      return s.Misused("more bytes were added to " + SegmentName(segment) + " of the archive " +
                       "than it has");
    }
    feed.given += piece.size();
    pipe = feed.pipe;
    last = feed.given == s.index.segments[segment].length;
    if (last) s.feeds.erase(segment);
  }
  // Waits while the worker is behind; false once it has stopped.
  if (!pipe->Write(piece)) return false;
  if (last) pipe->CloseWrite();
  return true;
}

void IndexedTarGz::Abandon() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.abandoned = true;
    for (const Job& job : s.waiting) s.held_bytes -= job.held;
    s.waiting.clear();
    // Releases both the worker and the one handing over the pieces.
    for (auto& [segment, feed] : s.feeds) {
      feed.pipe->Fail(Stopped());
      feed.pipe->CloseRead();
    }
    s.feeds.clear();
  }
  s.work.notify_all();
  s.room.notify_all();
  s.planned.notify_all();
}

Status IndexedTarGz::Finish() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.finished) return Error("the unpacking was already finished");
    s.finished = true;
    s.closing = true;
    // A segment whose last pieces never came.
    for (auto& [segment, feed] : s.feeds) {
      feed.pipe->Fail(Error(SegmentName(segment) + " of the archive was never added whole"));
    }
    s.feeds.clear();
  }
  s.work.notify_all();
  for (std::thread& t : s.workers) t.join();
  s.workers.clear();
  if (s.screener.joinable()) s.screener.join();

  Status status = s.Chosen();
  // A file still being closed could keep a link's path taken, or change a
  // directory's time after it is set.
  s.closer.Drain();
  if (status.ok()) status = s.MakeLinks();
  DirModes dir_modes;
  DirTimes dir_times;
  for (size_t i = 0; i < s.plans.size(); ++i) {
    const Seen& seen = s.seen[i];
    if (!seen.made) continue;
    const Plan& plan = s.plans[i];
    const bool dir = plan.kind == EntryKind::kDirectory;
    if (dir) {
      const std::string target = s.TargetOf(i);
      dir_modes.Add(target, seen.perm);
      if (seen.has_mtime) dir_times.Add(target, *seen.mtime());
    }
  }
  s.closer.Drain();
  if (status.ok()) status = dir_times.Apply();
  // After a failure too: what was written gets the modes the archive gave.
  Status modes = dir_modes.Apply();
  return status.ok() ? modes : status;
}

std::vector<size_t> IndexedTarGz::SegmentsFor(const archive::TarIndex& index,
                                              const Selection& only) {
  // Names are judged below a stand-in for the destination: only what lies
  // below it counts. A name that leaves it could still come back into the
  // real one, so its segment is kept.
  const Screen screen(path::kNative, "velk");
  // Files and hard links by FileKey, for the hard links to find: most
  // runtimes have none of these.
  const bool linked = std::any_of(
      index.entries.begin(), index.entries.end(),
      [](const archive::IndexedEntry& e) { return e.type == archive::IndexedType::kHardLink; });
  KeyTable files(linked ? index.entries.size() : 0);
  const auto key_of = [&](size_t entry) {
    return screen.FileKey(screen.Target(index.entries[entry].path).value_or(std::string()));
  };
  std::vector<size_t> looks(index.entries.size());
  std::vector<bool> needed(index.segments.size());
  for (size_t i = 0; i < index.entries.size(); ++i) {
    const archive::IndexedEntry& e = index.entries[i];
    if (e.segment >= needed.size()) continue;  // Start refuses the index
    const std::optional<std::string> target = screen.Target(e.path);
    looks[i] = i;
    if (e.type == archive::IndexedType::kHardLink) {
      if (std::optional<std::string> source = screen.Target(e.link)) {
        const std::string key = screen.FileKey(*source);
        const std::optional<size_t> found = files.Find(
            std::hash<std::string>{}(key), [&](size_t entry) { return key_of(entry) == key; });
        if (found) looks[i] = looks[*found];
      }
    }
    // Of two entries with one key, the first is the one found.
    if (linked && target &&
        (e.type == archive::IndexedType::kFile || e.type == archive::IndexedType::kHardLink)) {
      files.Add(std::hash<std::string>{}(screen.FileKey(*target)), i);
    }
    if (!target || only.Has(RelativeEntryPath(screen.base(), *target))) {
      needed[e.segment] = true;
      // A copy's mode and time come from the header of the file it names.
      needed[index.entries[looks[i]].segment] = true;
    }
  }
  std::vector<size_t> out;
  for (size_t i = 0; i < needed.size(); ++i) {
    if (needed[i]) out.push_back(i);
  }
  return out;
}

}  // namespace velk::extract
