#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "extract/closer.h"
#include "extract/extract.h"
#include "extract/screen.h"
#include "extract/sources.h"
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
    const bool is_file = (*next)->type == '0';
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

Error Escapes(const std::string& name) { return Error("tar entry escapes dest: " + name); }

class Writer {
 public:
  Writer(const std::string& dest, FileCloser& closer)
      : screen_(path::kNative, dest), closer_(closer) {}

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
        return Ok();
      }
      channel.GiveBack(std::move(chunk));
    }
  }

 private:
  Status Apply(const Item& item, const Chunk& chunk) {
    switch (item.kind) {
      case Item::Kind::kEntry:
        return Begin(item.entry);
      case Item::Kind::kData:
        if (!out_) return Ok();
        return out_->Write({chunk.bytes.get() + item.offset, item.size});
      case Item::Kind::kFileEnd:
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
    std::optional<std::string> target = screen_.Target(e.name);
    if (!target || screen_.AtOrBelowLink(*target)) return Escapes(e.name);
    // Set-user-ID, set-group-ID and sticky bits are of no use to an
    // installed program and a risk in a downloaded one.
    const unsigned perm = static_cast<unsigned>(e.mode) & 0777;
    switch (e.type) {
      case '0': {
        VELK_TRY(MakeParent(*target));
        VELK_ASSIGN_OR_RETURN(out_, sys::OpenFile(*target, sys::OpenMode::kWriteCreateTruncate,
                                                  perm));
        return Ok();
      }
      case '2': {
        if (!screen_.LinkAllowed(*target, e.link_name)) return Escapes(e.name);
        VELK_TRY(MakeParent(*target));
        // What stands at the target goes, so the directory known to exist
        // may be gone.
        parent_made_.clear();
        // A file still being closed in the background could keep its name
        // taken after removal.
        closer_.Drain();
        (void)sys::Remove(*target);
        VELK_TRY(sys::Symlink(e.link_name, *target));
        screen_.AddLink(*target, e.link_name);
        return Ok();
      }
      case '5':
        // Directories made on the way get 0755; the entry's mode is for
        // its own directory only.
        VELK_TRY(MakeParent(*target));
        return sys::MakeDir(*target, perm);
      default:
        return Ok();  // hard links, devices, FIFOs, global headers...
    }
  }

  // Creates the directory part of `target` with its missing parents.
  // Archives list files directory by directory, so the last one made is
  // remembered and not looked up again for its next file.
  Status MakeParent(const std::string& target) {
    std::string dir = path::Dir(target);
    if (dir == parent_made_) return Ok();
    VELK_TRY(sys::MakeDirs(dir, 0755));
    parent_made_ = std::move(dir);
    return Ok();
  }

  Screen screen_;
  FileCloser& closer_;
  std::string parent_made_;
  std::unique_ptr<sys::File> out_;
};

}  // namespace

Status TarGz(const std::string& archive, const std::string& dest) {
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<sys::File> file,
                        sys::OpenFile(archive, sys::OpenMode::kRead));
  FileSource compressed(*file);
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<archive::ByteSource> stream,
                        archive::OpenGzip(compressed));
  archive::TarReader tar(*stream);
  FileCloser closer;
  Writer writer(dest, closer);
  Channel channel;
  std::thread reader([&] { ReadEntries(tar, channel); });
  Status status = writer.Run(channel);
  channel.Stop();
  reader.join();
  return status;
}

}  // namespace velk::extract
