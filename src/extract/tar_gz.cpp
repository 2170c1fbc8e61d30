#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "extract/closer.h"
#include "extract/dir_modes.h"
#include "extract/dir_times.h"
#include "extract/extract.h"
#include "extract/screen.h"
#include "extract/sources.h"
#include "extract/tally.h"
#include "extract/tar_rules_internal.h"
#include "sys/fs.h"

// Inflating and parsing take about as long as creating and writing the
// files, so the two run side by side: a reader thread fills chunks with
// entries and their data, and the calling thread acts on them in entry
// order. Every decision about what may be written (containment, links made
// in this call) is taken by the writing side, in that order, so the result
// and what is left on disk after a failure are those of doing one entry
// after the other.

namespace velk::extract {
namespace {

constexpr size_t kChunkBytes = 256 * 1024;
constexpr size_t kChunks = 8;  // at most 2 MiB of entries in flight
constexpr size_t kMinRead = 16 * 1024;
constexpr size_t kMaxItems = 256;

struct Item {
  enum class Kind { kEntry, kData, kFileEnd };
  Kind kind;
  archive::TarEntry entry = {};  // kEntry
  size_t offset = 0;             // kData: bytes of the chunk
  size_t size = 0;
};

struct Chunk {
  std::vector<Item> items;
  std::unique_ptr<char[]> bytes{new char[kChunkBytes]};
  size_t used = 0;
  // The reader's last chunk carries how the archive ended.
  std::optional<Error> error;
  bool end = false;

  void Reset() {
    items.clear();
    used = 0;
  }
};

// Chunks travel from the reader to the writer and back, a fixed number of
// them, so memory stays bounded whatever the archive holds.
class Channel {
 public:
  // Reader: an empty chunk, or nullptr once the writer has stopped.
  std::unique_ptr<Chunk> TakeEmpty() {
    std::unique_lock lock(mu_);
    if (!empty_.empty() || made_ == kChunks) {
      changed_.wait(lock, [&] { return stopped_ || !empty_.empty(); });
      if (stopped_) return nullptr;
      std::unique_ptr<Chunk> c = std::move(empty_.back());
      empty_.pop_back();
      c->Reset();
      return c;
    }
    if (stopped_) return nullptr;
    ++made_;
    lock.unlock();
    return std::make_unique<Chunk>();
  }

  // Reader: false once the writer has stopped.
  bool Send(std::unique_ptr<Chunk> c) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      full_.push_back(std::move(c));
    }
    changed_.notify_all();
    return true;
  }

  // Writer: the next chunk in order; waits for it.
  std::unique_ptr<Chunk> Receive() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !full_.empty(); });
    std::unique_ptr<Chunk> c = std::move(full_.front());
    full_.pop_front();
    return c;
  }

  void GiveBack(std::unique_ptr<Chunk> c) {
    {
      std::lock_guard lock(mu_);
      empty_.push_back(std::move(c));
    }
    changed_.notify_all();
  }

  // Writer: no more chunks wanted; the reader ends at its next hand-over.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Chunk>> full_;
  std::vector<std::unique_ptr<Chunk>> empty_;
  size_t made_ = 0;
  bool stopped_ = false;
};

// The reader thread: entries and their data, in order, until the end of
// the archive, the first error (which travels in the last chunk) or the
// writer stopping.
void ReadEntries(archive::TarReader& tar, Channel& channel) {
  std::unique_ptr<Chunk> chunk = channel.TakeEmpty();
  auto hand_over = [&] {
    if (!channel.Send(std::move(chunk))) return false;
    chunk = channel.TakeEmpty();
    return chunk != nullptr;
  };
  auto finish = [&](std::optional<Error> error) {
    chunk->error = std::move(error);
    chunk->end = true;
    (void)channel.Send(std::move(chunk));
  };
  if (!chunk) return;
  for (;;) {
    auto next = tar.Next();
    if (!next.ok()) return finish(std::move(next).error());
    if (!next->has_value()) return finish(std::nullopt);
    const bool is_file = (*next)->type == archive::TarType::kFile ||
                         (*next)->type == archive::TarType::kContiguous;
    chunk->items.push_back(Item{Item::Kind::kEntry, std::move(**next)});
    if (is_file) {
      for (;;) {
        if (kChunkBytes - chunk->used < kMinRead && !hand_over()) return;
        auto n = tar.Read({chunk->bytes.get() + chunk->used, kChunkBytes - chunk->used});
        if (!n.ok()) return finish(std::move(n).error());
        if (*n == 0) break;
        Item* last = chunk->items.empty() ? nullptr : &chunk->items.back();
        if (last && last->kind == Item::Kind::kData && last->offset + last->size == chunk->used) {
          last->size += *n;
        } else {
          chunk->items.push_back(Item{Item::Kind::kData, {}, chunk->used, *n});
        }
        chunk->used += *n;
      }
      chunk->items.push_back(Item{Item::Kind::kFileEnd});
    }
    // Handing over per entry would cost a thread wake-up per file; full
    // chunks keep both sides busy with few of them.
    if (chunk->items.size() >= kMaxItems || kChunkBytes - chunk->used < kMinRead) {
      if (!hand_over()) return;
    }
  }
}

class Writer {
 public:
  Writer(const std::string& dest, FileCloser& closer, DirModes& dir_modes, Tally& tally,
         Listing* listing, const Selection* only)
      : screen_(path::kNative, dest),
        closer_(closer),
        dir_modes_(dir_modes),
        tally_(tally),
        listing_(listing),
        only_(only) {
    if (listing_) listing_->Begin(screen_.base());
  }

  // Acts on every chunk until the archive's end or the first failure.
  Status Run(Channel& channel) {
    for (;;) {
      std::unique_ptr<Chunk> chunk = channel.Receive();
      for (const Item& item : chunk->items) {
        Status s = Apply(item, *chunk);
        if (!s.ok()) {
          Abandon();
          return s;
        }
      }
      if (chunk->end) {
        Abandon();  // only after an error can a file still be open
        if (chunk->error) return *chunk->error;
        // A file still being closed must not touch a directory after its
        // time is set.
        closer_.Drain();
        return dir_times_.Apply();
      }
      channel.GiveBack(std::move(chunk));
    }
  }

 private:
  Status Apply(const Item& item, const Chunk& chunk) {
    switch (item.kind) {
      case Item::Kind::kEntry:
        VELK_TRY(Begin(item.entry));
        tally_.Entry();
        return Ok();
      case Item::Kind::kData:
        if (!out_) return Ok();
        VELK_TRY(out_->Write({chunk.bytes.get() + item.offset, item.size}));
        tally_.Bytes(item.size);
        return Ok();
      case Item::Kind::kFileEnd:
        // The handle is still ours: one call, and no second open of the file.
        if (!out_) return Ok();
        if (file_time_) VELK_TRY(out_->SetModTime(*file_time_));
        closer_.Close(std::move(out_));
        return Ok();
    }
    return Ok();
  }

  // A failed write leaves the partly written file as it is; only the
  // handle goes.
  void Abandon() {
    if (out_) (void)out_->Close();
    out_.reset();
  }

  Status Begin(const archive::TarEntry& e) {
    VELK_ASSIGN_OR_RETURN(ScreenedEntry s,
                          ScreenEntry(screen_, only_, e.name, KindOf(e.type), e.link_name));
    const unsigned file_perm = FilePerm(e.mode);
    if (!s.wanted) return PassOver(e, s, file_perm);
    const std::string& target = s.target;
    switch (KindOf(e.type)) {
      case EntryKind::kFile: {
        VELK_TRY(parent_.Make(target));
        VELK_ASSIGN_OR_RETURN(
            out_, sys::OpenFile(target, sys::OpenMode::kWriteCreateTruncate, file_perm));
        looks_[FileId(target)] = FileLook{file_perm, e.mtime};
        file_time_ = e.mtime;
        Record(target, EntryType::kFile, static_cast<uint64_t>(e.size), e.mtime);
        return Ok();
      }
      case EntryKind::kHardLink:
        if (s.to_itself) return Ok();
        return CopyHardLink(e, s, file_perm);
      case EntryKind::kSymlink:
        VELK_TRY(parent_.Make(target));
        // What stands at the target goes, so the directory known to exist
        // may be gone.
        parent_.Forget();
        // A file still being closed in the background could keep its name
        // taken after removal.
        closer_.Drain();
        (void)sys::Remove(target);
        VELK_TRY(sys::Symlink(e.link_name, target));
        if (e.mtime) VELK_TRY(sys::SetLinkModTime(target, *e.mtime));
        Record(target, EntryType::kSymlink, 0, e.mtime, e.link_name);
        return Ok();
      case EntryKind::kDirectory:
        // Directories made on the way get 0755. The entry's own mode waits
        // for the end: until then the directory must take its files.
        VELK_TRY(parent_.Make(target));
        VELK_TRY(sys::MakeDir(target, 0700));
        dir_modes_.Add(target, EntryPerm(e.mode));
        if (e.mtime) dir_times_.Add(target, *e.mtime);
        Record(target, EntryType::kDirectory, 0, e.mtime);
        return Ok();
      default:
        return Ok();  // devices, FIFOs, global headers...
    }
  }

  // An entry that is not written still gives the look of a copy that a
  // selected hard link makes of it.
  Status PassOver(const archive::TarEntry& e, const ScreenedEntry& s, unsigned file_perm) {
    switch (KindOf(e.type)) {
      case EntryKind::kFile: looks_[FileId(s.target)] = FileLook{file_perm, e.mtime}; return Ok();
      case EntryKind::kHardLink: {
        // A copy looks like the file it was made from.
        const auto found = s.source.empty() ? looks_.end() : looks_.find(FileId(s.source));
        looks_[FileId(s.target)] =
            found != looks_.end() ? found->second : FileLook{file_perm, e.mtime};
        return Ok();
      }
      default:
        return Ok();
    }
  }

  // A hard link becomes a copy of a file that this archive wrote earlier:
  // the same on every system, and a later entry that rewrites one of the
  // two names leaves the other as the archive had it.
  Status CopyHardLink(const archive::TarEntry& e, const ScreenedEntry& s, unsigned perm) {
    // Only a hash collision in the screen's file record could miss it.
    const auto found = looks_.find(FileId(s.source));
    const FileLook look = found != looks_.end() ? found->second : FileLook{perm, e.mtime};
    VELK_TRY(parent_.Make(s.target));
    VELK_ASSIGN_OR_RETURN(uint64_t copied,
                          CopyLinkedFile(CopySource(screen_, only_, s.source), s.target, look.perm,
                                         look.mtime, closer_));
    looks_[FileId(s.target)] = look;
    Record(s.target, EntryType::kFile, copied, look.mtime);
    return Ok();
  }

  // What names one file, as the screen compares names.
  size_t FileId(std::string_view target) const {
    return std::hash<std::string>{}(screen_.FileKey(target));
  }

  void Record(const std::string& target, EntryType type, uint64_t size,
              std::optional<UnixTime> mtime, std::string_view link_target = {}) {
    if (listing_) listing_->Add(target, type, size, mtime, link_target);
  }

  Screen screen_;
  FileCloser& closer_;
  DirModes& dir_modes_;
  Tally& tally_;
  Listing* listing_;
  const Selection* only_;
  ParentMaker parent_;
  std::unique_ptr<sys::File> out_;
  std::optional<UnixTime> file_time_;  // of the file open in out_
  // The mode and time each file written so far was given, by FileId.
  struct FileLook {
    unsigned perm = 0;
    std::optional<UnixTime> mtime;
  };
  std::unordered_map<size_t, FileLook> looks_;
  DirTimes dir_times_;
};

}  // namespace

Status TarGz(const std::string& archive, const std::string& dest, const Observer& observe,
             Listing* listing, const Selection* only) {
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<sys::File> file,
                        sys::OpenFile(archive, sys::OpenMode::kRead));
  FileSource compressed(*file);
  return TarGzStream(compressed, dest, observe, {}, listing, only);
}

Status TarGzStream(archive::ByteSource& compressed, const std::string& dest,
                   const Observer& observe, const std::function<void()>& abandon_source,
                   Listing* listing, const Selection* only) {
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<archive::ByteSource> stream,
                        archive::OpenGzip(compressed));
  archive::TarReader tar(*stream);
  FileCloser closer;
  DirModes dir_modes;
  Tally tally(observe);
  Writer writer(dest, closer, dir_modes, tally, listing, only);
  Channel channel;
  std::thread reader([&] { ReadEntries(tar, channel); });
  Status status = writer.Run(channel);
  channel.Stop();
  // The reader may be waiting for bytes that the source's other end has
  // yet to send: after a failure they are not wanted.
  if (!status.ok() && abandon_source) abandon_source();
  reader.join();
  if (status.ok()) status = ReadToEnd(*stream);
  // After a failure too: what was written gets the modes the archive gave.
  Status modes = dir_modes.Apply();
  return status.ok() ? modes : status;
}

}  // namespace velk::extract
