#include "extract/patched.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "archive/zstd_frame.h"
#include "base/path.h"
#include "extract/closer.h"
#include "extract/dir_modes.h"
#include "extract/dir_times.h"
#include "extract/screen.h"
#include "extract/selection.h"
#include "extract/tar_rules_internal.h"
#include "sys/fs.h"
#include "sys/sha256.h"

namespace velk::extract {
namespace {

using archive::IndexedEntry;
using archive::IndexedType;
using archive::PatchEntry;
using archive::PatchOp;

constexpr size_t kDataBytes = 256 * 1024;
constexpr unsigned kMaxWorkers = 64;
constexpr size_t kNone = static_cast<size_t>(-1);

using Digest = std::array<uint8_t, 32>;

EntryKind KindOf(PatchOp op) {
  switch (op) {
    case PatchOp::kSame:
    case PatchOp::kPatched:
    case PatchOp::kWhole: return EntryKind::kFile;
    case PatchOp::kDirectory: return EntryKind::kDirectory;
    case PatchOp::kSymlink: return EntryKind::kSymlink;
    case PatchOp::kHardLink: return EntryKind::kHardLink;
    case PatchOp::kOther: break;
  }
  return EntryKind::kOther;
}

// The index says what the new archive holds; the patch only how to make
// it. They must describe the same entries, or the check of each file
// against the index would prove nothing about the rest.
bool Describes(const PatchEntry& p, const IndexedEntry& e) {
  if (p.path != e.path) return false;
  switch (e.type) {
    case IndexedType::kFile: return KindOf(p.op) == EntryKind::kFile;
    case IndexedType::kDirectory: return p.op == PatchOp::kDirectory;
    case IndexedType::kSymlink: return p.op == PatchOp::kSymlink && p.source == e.link;
    case IndexedType::kHardLink: return p.op == PatchOp::kHardLink && p.source == e.link;
    case IndexedType::kOther: return p.op == PatchOp::kOther;
  }
  return false;
}

Error Mismatch(const std::string& what) {
  return Error(what + " does not match the new archive's index", ErrorKind::kDigest);
}

// What a worker meets when another has failed.
Error Stop() { return Error("stopped: another file failed", ErrorKind::kCancelled); }
bool IsStop(const Error& e) { return e.root().kind() == ErrorKind::kCancelled; }

// One frame of the patch file, read where it lies.
class FrameSource final : public archive::ByteSource {
 public:
  FrameSource(sys::File& file, uint64_t offset, uint64_t length)
      : file_(file), at_(offset), left_(length) {}
  Result<size_t> Read(std::span<char> out) override {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), left_));
    if (want == 0) return size_t{0};
    VELK_ASSIGN_OR_RETURN(size_t n, file_.ReadAt(at_, out.first(want)));
    if (n == 0) return Error("the patch file ends inside a frame", ErrorKind::kUnexpectedEnd);
    at_ += n;
    left_ -= n;
    return n;
  }

 private:
  sys::File& file_;
  uint64_t at_;
  uint64_t left_;
};

// What the screen decided for one entry.
struct Step {
  EntryKind kind = EntryKind::kOther;
  std::string target;
  // =, p: the earlier file on disk; h: the file in dest a copy is made of.
  std::string source;
  bool to_itself = false;
  // h: the entry whose mode and time a copy takes (the file it names).
  size_t look = kNone;
};

struct Worker {
  ParentMaker parent;
  Listing listing;
  std::unique_ptr<char[]> buffer{new char[kDataBytes]};
};

class Applier {
 public:
  Applier(const archive::TarIndex& index, const archive::Patch& patch,
          const EarlierRelease& earlier, const std::string& dest, PatchedOptions options)
      : index_(index),
        patch_(patch),
        earlier_(earlier),
        options_(std::move(options)),
        screen_(path::kNative, dest),
        earlier_screen_(path::kNative, earlier.folder),
        mask_(sys::FileCreationMask()) {}

  Status Run(const std::string& patch_file);

 private:
  Status Plan();
  Result<std::string> EarlierFile(const std::string& name) const;
  Status MakeDirectories();
  Status MakeFiles(const std::string& patch_file);
  Status MakeFile(size_t i, sys::File& frames, Worker& w);
  Status Same(size_t i, const sys::FileInfo& found, Worker& w);
  Status Decompressed(size_t i, sys::File& frames, std::string_view reference);
  Result<Digest> Copy(const std::string& from, const std::string& to, unsigned perm,
                      std::optional<UnixTime> mtime, Worker& w);
  Status MakeLinks();
  void Close(std::unique_ptr<sys::File> file) {
    std::lock_guard lock(closer_mu_);
    closer_.Close(std::move(file));
  }
  void Tell(size_t entries, size_t bytes) {
    std::lock_guard lock(tally_mu_);
    written_.entries += entries;
    written_.bytes += bytes;
    if (options_.observe) options_.observe(written_);
  }

  const archive::TarIndex& index_;
  const archive::Patch& patch_;
  const EarlierRelease& earlier_;
  PatchedOptions options_;
  Screen screen_;
  const Screen earlier_screen_;
  const unsigned mask_;
  std::vector<Step> steps_;
  // The earlier listing's types by path: what the patch may take from it.
  std::unordered_map<std::string_view, EntryType> listed_;
  DirModes dir_modes_;
  DirTimes dir_times_;

  std::mutex closer_mu_;  // FileCloser takes files from one thread
  FileCloser closer_;
  std::mutex tally_mu_;
  Written written_;
  // Once a second name fails, the volume makes none: every later file is
  // copied without trying.
  std::atomic<bool> no_links_{false};
  std::atomic<bool> failed_{false};
};

Status Applier::Run(const std::string& patch_file) {
  if (patch_.entries.size() != index_.entries.size()) {
    return Error("the patch names " + std::to_string(patch_.entries.size()) +
                     " entries where the new archive's index has " +
                     std::to_string(index_.entries.size()),
                 ErrorKind::kFormat);
  }
  if (!earlier_.listing) return Error("the earlier release's listing is missing");
  for (const ListedEntry& e : *earlier_.listing) listed_.emplace(e.path, e.type);
  VELK_TRY(Plan());
  VELK_TRY(sys::MakeDirs(screen_.base(), 0755));
  if (options_.listing) options_.listing->Begin(screen_.base());
  Status status = MakeDirectories();
  if (status.ok()) status = MakeFiles(patch_file);
  // A file still being closed could keep a link's path taken, or change a
  // directory's time after it is set.
  closer_.Drain();
  if (status.ok()) status = MakeLinks();
  closer_.Drain();
  if (status.ok()) status = dir_times_.Apply();
  Status modes = dir_modes_.Apply();
  return status.ok() ? modes : status;
}

// In archive order, with TarGz's rules and errors: every entry is decided
// before anything is written.
Status Applier::Plan() {
  steps_.resize(patch_.entries.size());
  std::unordered_set<std::string> keys;
  std::unordered_map<std::string, size_t> files;  // by FileKey: files and hard links
  for (size_t i = 0; i < patch_.entries.size(); ++i) {
    const PatchEntry& p = patch_.entries[i];
    const IndexedEntry& e = index_.entries[i];
    if (!Describes(p, e)) {
      return Error("the patch's entry " + std::to_string(i + 1) + " (" + p.path +
                       ") is not the new archive's (" + std::string(e.path) + ")",
                   ErrorKind::kFormat);
    }
    Step& step = steps_[i];
    step.kind = KindOf(p.op);
    VELK_ASSIGN_OR_RETURN(ScreenedEntry s, ScreenEntry(screen_, nullptr, p.path, step.kind,
                                                       std::string_view(e.link)));
    const std::string key = screen_.FileKey(s.target);
    // Two workers writing one path would leave whichever came last.
    if (!keys.insert(key).second) {
      return Error("the new archive's index names " + p.path + " twice", ErrorKind::kFormat);
    }
    step.target = std::move(s.target);
    step.to_itself = s.to_itself;
    if (step.kind == EntryKind::kFile) {
      files.emplace(key, i);
      if (p.op == PatchOp::kSame || p.op == PatchOp::kPatched) {
        VELK_ASSIGN_OR_RETURN(step.source, EarlierFile(p.source));
      }
    } else if (step.kind == EntryKind::kHardLink) {
      step.source = std::move(s.source);
      step.look = i;
      if (auto found = files.find(screen_.FileKey(step.source)); found != files.end()) {
        const Step& named = steps_[found->second];
        step.look = named.kind == EntryKind::kHardLink ? named.look : found->second;
      }
      files.emplace(key, i);
    }
  }
  return Ok();
}

// Where the earlier file `name` (as the earlier archive named it) stands,
// once its listing proves it one the installer wrote there as a file, and
// no element on the way a link.
Result<std::string> Applier::EarlierFile(const std::string& name) const {
  const std::optional<std::string> target = earlier_screen_.Target(name);
  if (!target) {
    return Error("the patch takes " + name + " from outside the installed folder",
                 ErrorKind::kFormat);
  }
  const std::string rel = RelativeEntryPath(earlier_screen_.base(), *target);
  const auto found = listed_.find(rel);
  if (found == listed_.end() || found->second != EntryType::kFile) {
    return Error("the patch takes " + rel + ", which the installed listing holds no file at",
                 ErrorKind::kFormat);
  }
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const auto dir = listed_.find(std::string_view(rel).substr(0, slash));
    if (dir != listed_.end() && dir->second != EntryType::kDirectory) {
      return Error("the patch takes " + rel + " from below a link", ErrorKind::kFormat);
    }
  }
  return *target;
}

// Made open to their owner: their modes wait for the end, when every file
// is in them.
Status Applier::MakeDirectories() {
  ParentMaker parent;
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    if (step.kind != EntryKind::kDirectory) continue;
    const PatchEntry& p = patch_.entries[i];
    VELK_TRY(parent.Make(step.target));
    VELK_TRY(sys::MakeDir(step.target, 0700));
    dir_modes_.Add(step.target, EntryPerm(p.perm));
    if (p.mtime) dir_times_.Add(step.target, *p.mtime);
    if (options_.listing) options_.listing->Add(step.target, EntryType::kDirectory, 0, p.mtime);
    Tell(1, 0);
  }
  return Ok();
}

Status Applier::MakeFiles(const std::string& patch_file) {
  std::vector<size_t> files;
  for (size_t i = 0; i < steps_.size(); ++i) {
    if (steps_[i].kind == EntryKind::kFile) files.push_back(i);
  }
  if (files.empty()) return Ok();
  const size_t count =
      std::clamp<size_t>(std::min<size_t>(options_.workers, files.size()), 1, kMaxWorkers);
  std::vector<Worker> workers(count);
  std::vector<std::optional<Error>> failures(count);
  std::vector<size_t> failed_at(count, kNone);
  std::atomic<size_t> next{0};
  auto work = [&](size_t w) {
    Worker& worker = workers[w];
    worker.listing.Begin(screen_.base());
    auto frames = sys::OpenFile(patch_file, sys::OpenMode::kRead);
    for (size_t k = next++; k < files.size() && !failed_; k = next++) {
      Status made = frames.ok() ? MakeFile(files[k], **frames, worker) : Status(frames.error());
      // An entry cut short because another failed is not a failure of its
      // own: the other one's is the one to report.
      if (!made.ok() && !IsStop(made.error())) {
        failures[w] = made.error();
        failed_at[w] = k;
        failed_ = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < count; ++w) threads.emplace_back(work, w);
  work(0);
  for (std::thread& t : threads) t.join();
  // The earliest entry's failure, as one thread would have met it.
  size_t first = kNone;
  for (size_t w = 0; w < count; ++w) {
    if (failures[w] && (first == kNone || failed_at[w] < failed_at[first])) first = w;
  }
  if (first != kNone) return *failures[first];
  if (options_.listing) {
    for (Worker& w : workers) options_.listing->Append(std::move(w.listing));
  }
  return Ok();
}

Status Applier::MakeFile(size_t i, sys::File& frames, Worker& w) {
  const PatchEntry& p = patch_.entries[i];
  const Step& step = steps_[i];
  VELK_TRY(w.parent.Make(step.target));
  switch (p.op) {
    case PatchOp::kSame:
    case PatchOp::kPatched: {
      VELK_ASSIGN_OR_RETURN(sys::FileInfo found, sys::Stat(step.source));
      if (found.type != sys::FileType::kFile) {
        return Error("the installed " + RelativeEntryPath(earlier_screen_.base(), step.source) +
                         " is no longer a file",
                     ErrorKind::kNotFound);
      }
      if (p.op == PatchOp::kSame) {
        VELK_TRY(Same(i, found, w));
        break;
      }
      if (found.size > archive::kMaxPatchReference) {
        return Error("the installed " + step.source + " is too large to patch",
                     ErrorKind::kTooLarge);
      }
      VELK_ASSIGN_OR_RETURN(std::string reference,
                            sys::ReadFile(step.source, archive::kMaxPatchReference));
      auto hash = sys::Sha256::New();
      hash->Update(reference);
      if (hash->Finish() != p.source_sha256) {
        return Error("the installed " + RelativeEntryPath(earlier_screen_.base(), step.source) +
                         " is not the file the patch was made from",
                     ErrorKind::kDigest);
      }
      VELK_TRY(Decompressed(i, frames, reference));
      break;
    }
    case PatchOp::kWhole: VELK_TRY(Decompressed(i, frames, {})); break;
    default: return Ok();
  }
  if (options_.listing) {
    w.listing.Add(step.target, EntryType::kFile, index_.entries[i].size, p.mtime);
  }
  Tell(1, 0);
  return Ok();
}

// An unchanged file: a second name of the installed one where it can look
// as the new release has it, a copy otherwise.
Status Applier::Same(size_t i, const sys::FileInfo& found, Worker& w) {
  const PatchEntry& p = patch_.entries[i];
  const IndexedEntry& e = index_.entries[i];
  const Step& step = steps_[i];
  const unsigned perm = FilePerm(p.perm);
  if (found.size != e.size) return Mismatch(step.target);
  const bool linkable = !no_links_ && (perm & 0200) && found.perm == sys::CreatedPerm(perm, mask_);
  if (linkable) {
    // Checked before the second name exists: a file the user changed
    // keeps its time.
    VELK_ASSIGN_OR_RETURN(std::unique_ptr<sys::File> in,
                          sys::OpenFile(step.source, sys::OpenMode::kRead));
    auto hash = sys::Sha256::New();
    for (;;) {
      VELK_ASSIGN_OR_RETURN(size_t n, in->Read({w.buffer.get(), kDataBytes}));
      if (n == 0) break;
      hash->Update({w.buffer.get(), n});
    }
    if (hash->Finish() != e.sha256) return Mismatch(step.target);
    if (sys::HardLink(step.source, step.target).ok()) {
      if (p.mtime && !(found.mtime == *p.mtime)) {
        VELK_TRY(sys::SetModTime(step.target, *p.mtime));
      }
      Tell(0, e.size);
      return Ok();
    }
    no_links_ = true;
  }
  VELK_ASSIGN_OR_RETURN(Digest copied, Copy(step.source, step.target, perm, p.mtime, w));
  if (copied != e.sha256) return Mismatch(step.target);
  return Ok();
}

Status Applier::Decompressed(size_t i, sys::File& frames, std::string_view reference) {
  const PatchEntry& p = patch_.entries[i];
  const IndexedEntry& e = index_.entries[i];
  const Step& step = steps_[i];
  VELK_ASSIGN_OR_RETURN(
      std::unique_ptr<sys::File> out,
      sys::OpenFile(step.target, sys::OpenMode::kWriteCreateTruncate, FilePerm(p.perm)));
  auto hash = sys::Sha256::New();
  if (p.length > 0) {
    FrameSource frame(frames, patch_.text_size + p.offset, p.length);
    VELK_TRY(
        archive::DecompressFrame(frame, reference, e.size, [&](std::string_view bytes) -> Status {
          if (failed_) return Stop();
          hash->Update(bytes);
          VELK_TRY(out->Write(bytes));
          Tell(0, bytes.size());
          return Ok();
        }));
  } else if (e.size != 0) {
    return Mismatch(step.target);
  }
  if (hash->Finish() != e.sha256) return Mismatch(step.target);
  if (p.mtime) VELK_TRY(out->SetModTime(*p.mtime));
  Close(std::move(out));
  return Ok();
}

Result<Digest> Applier::Copy(const std::string& from, const std::string& to, unsigned perm,
                             std::optional<UnixTime> mtime, Worker& w) {
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<sys::File> in, sys::OpenFile(from, sys::OpenMode::kRead));
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<sys::File> out,
                        sys::OpenFile(to, sys::OpenMode::kWriteCreateTruncate, perm));
  auto hash = sys::Sha256::New();
  for (;;) {
    VELK_ASSIGN_OR_RETURN(size_t n, in->Read({w.buffer.get(), kDataBytes}));
    if (n == 0) break;
    hash->Update({w.buffer.get(), n});
    VELK_TRY(out->Write({w.buffer.get(), n}));
    Tell(0, n);
  }
  if (mtime) VELK_TRY(out->SetModTime(*mtime));
  Close(std::move(out));
  return hash->Finish();
}

// In archive order, as TarGz makes them, once every file stands: a copy
// takes the mode and time of the file it names.
Status Applier::MakeLinks() {
  ParentMaker parent;
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    const PatchEntry& p = patch_.entries[i];
    if (step.kind == EntryKind::kSymlink) {
      VELK_TRY(parent.Make(step.target));
      parent.Forget();
      (void)sys::Remove(step.target);
      VELK_TRY(sys::Symlink(p.source, step.target));
      if (p.mtime) VELK_TRY(sys::SetLinkModTime(step.target, *p.mtime));
      if (options_.listing) {
        options_.listing->Add(step.target, EntryType::kSymlink, 0, p.mtime, p.source);
      }
      Tell(1, 0);
    } else if (step.kind == EntryKind::kHardLink && !step.to_itself) {
      const PatchEntry& look = patch_.entries[step.look];
      VELK_TRY(parent.Make(step.target));
      VELK_ASSIGN_OR_RETURN(
          uint64_t copied,
          CopyLinkedFile(step.source, step.target, FilePerm(look.perm), look.mtime, closer_));
      if (options_.listing) {
        options_.listing->Add(step.target, EntryType::kFile, copied, look.mtime);
      }
      Tell(1, copied);
    }
  }
  return Ok();
}

}  // namespace

Status ApplyPatch(const archive::TarIndex& index, const archive::Patch& patch,
                  const std::string& patch_file, const EarlierRelease& earlier,
                  const std::string& dest, PatchedOptions options) {
  Applier applier(index, patch, earlier, dest, std::move(options));
  return applier.Run(patch_file);
}

}  // namespace velk::extract
