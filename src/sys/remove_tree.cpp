// Removing a large tree with several threads. Where the file system hands
// freed blocks back to the disk as they are released (the "discard" mount
// option, thin-provisioned and flash storage), each removal waits on the
// device and one thread spends most of its time waiting: deleting an old
// 46,000-file runtime took 64 s with one thread and 6 s with eight, here.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/path.h"
#include "sys/fs.h"
#include "sys/install_dir.h"

namespace velk::sys {
namespace {

constexpr unsigned kWorkers = 32;

// Folders still to empty, shared by the workers: each lists one, removes
// its files and queues its folders, until no folder is left and no worker
// is busy. Every folder met is kept, with its depth, for the second pass.
class Folders {
 public:
  explicit Folders(std::string root) { queue_.push_back({std::move(root), 0}); }

  struct Found {
    std::string path;
    size_t depth;
  };

  bool Take(Found& folder) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !queue_.empty() || busy_ == 0; });
    if (queue_.empty()) return false;
    folder = queue_.front();
    queue_.pop_front();
    all_.push_back(folder);
    ++busy_;
    return true;
  }

  void Done(const Found& folder, std::vector<std::string> found) {
    {
      std::lock_guard lock(mu_);
      for (std::string& f : found) queue_.push_back({std::move(f), folder.depth + 1});
      --busy_;
    }
    changed_.notify_all();
  }

  // Folders queued and not yet taken.
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // Once the workers are done: every folder, the deepest first.
  std::vector<Found> DeepestFirst() {
    std::stable_sort(all_.begin(), all_.end(),
                     [](const Found& a, const Found& b) { return a.depth > b.depth; });
    return std::move(all_);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Found> queue_;
  std::vector<Found> all_;
  unsigned busy_ = 0;
};

// Removes the files of `folder` and queues its folders.
void EmptyOne(const Folders::Found& folder, Folders& folders) {
  std::vector<std::string> found;
  auto names = ListDir(folder.path);
  for (const std::string& name : names.ok() ? *names : std::vector<std::string>{}) {
    const std::string child = path::Join({folder.path, name});
    auto type = TypeOf(child);
    if (type.ok() && *type == FileType::kDirectory) {
      found.push_back(child);
    } else {
      (void)Remove(child);
    }
  }
  folders.Done(folder, std::move(found));
}

// The threads that empty the folders: the calling one, and helpers that
// any of them starts as folders queue up, so a tree of a few folders (what
// an update of the application replaced) costs no crowd of threads and a
// runtime soon has them all.
class Crew {
 public:
  explicit Crew(Folders& folders) : folders_(folders) {}

  // On the calling thread; returns once every folder is emptied.
  void Run() {
    Work();
    std::vector<std::jthread> helpers;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      helpers.swap(helpers_);
    }
    // Joined here, outside the lock that a finishing helper may still take.
  }

 private:
  void Work() {
    Folders::Found folder;
    while (folders_.Take(folder)) {
      EmptyOne(folder, folders_);
      Grow();
    }
  }

  void Grow() {
    const size_t waiting = folders_.Waiting();
    std::lock_guard lock(mu_);
    const size_t wanted = std::min<size_t>(kWorkers - 1, helpers_.size() + waiting);
    while (!closed_ && helpers_.size() < wanted) helpers_.emplace_back([this] { Work(); });
  }

  Folders& folders_;
  std::mutex mu_;
  std::vector<std::jthread> helpers_;
  bool closed_ = false;
};

// The emptied folders, one depth at a time from the deepest, each depth's
// side by side: a folder goes only after the folders inside it.
void RemoveFolders(std::vector<Folders::Found> all) {
  for (size_t begin = 0; begin < all.size();) {
    size_t end = begin;
    while (end < all.size() && all[end].depth == all[begin].depth) ++end;
    std::atomic<size_t> next{begin};
    {
      std::vector<std::jthread> workers;
      for (size_t i = 0; i < std::min<size_t>(kWorkers, end - begin); ++i) {
        workers.emplace_back([&] {
          for (size_t k; (k = next++) < end;) (void)Remove(all[k].path);
        });
      }
    }
    begin = end;
  }
}

}  // namespace

Status RemoveAllConcurrently(const std::string& p) {
  // RemoveAll refuses these before it touches anything; so must we.
  if (p.empty() || path::EndsInDotElement(path::kNative, p)) return RemoveAll(p);
  VELK_ASSIGN_OR_RETURN(FileType type, TypeOf(p));
  if (type == FileType::kDirectory) {
    // Files, then folders, side by side; whatever that leaves (anything a
    // worker could not remove) goes the careful way below.
    Folders folders(p);
    Crew(folders).Run();
    RemoveFolders(folders.DeepestFirst());
  }
  return RemoveAll(p);
}

}  // namespace velk::sys
