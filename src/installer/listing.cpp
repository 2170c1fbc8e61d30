#include "installer/listing.h"

#include <algorithm>
#include <span>
#include <thread>

#include "sys/fs.h"
#include "sys/tree_stat.h"

namespace velk::installer {
namespace {

bool SameTime(UnixTime a, UnixTime b) {
  // Windows keeps times in steps of 100 ns.
  return a.seconds == b.seconds && a.nanoseconds / 100 == b.nanoseconds / 100;
}

sys::FileType TypeOnDisk(extract::EntryType t) {
  switch (t) {
    case extract::EntryType::kFile: return sys::FileType::kFile;
    case extract::EntryType::kDirectory: return sys::FileType::kDirectory;
    case extract::EntryType::kSymlink: return sys::FileType::kSymlink;
  }
  return sys::FileType::kOther;
}

}  // namespace

Result<std::vector<extract::ListedEntry>> ReadListing(const std::string& path,
                                                      path::Flavor flavor) {
  // The listing's own name is enough to act on: it lies beside the
  // payload folder, and the line says which entry.
  size_t name_at = path.size();
  while (name_at > 0 && !path::IsSeparator(path::kNative, path[name_at - 1])) --name_at;
  const std::string name = path.substr(name_at);
  // The installer writes its listings as plain files: a link there leads
  // to what someone else chose, and is not read.
  VELK_ASSIGN_OR_RETURN(sys::FileInfo info, sys::Stat(path));
  if (info.type != sys::FileType::kFile && info.type != sys::FileType::kNone) {
    return Error(name + ": not a file this installer wrote", ErrorKind::kFormat);
  }
  VELK_ASSIGN_OR_RETURN(std::string text, sys::ReadFile(path, sys::kListingReadLimit));
  auto entries = extract::DecodeListing(text, flavor);
  if (entries.ok()) return entries;
  return Error::Wrap(name, entries.error());
}

namespace {

// ChangedEntries over `entries`, the listing's from index `first` on, on
// the calling thread.
Result<std::vector<size_t>> ChangedIn(const std::string& folder,
                                      std::span<const extract::ListedEntry> entries,
                                      size_t first) {
  sys::TreeStat tree(folder);
  std::vector<size_t> changed;
  for (size_t i = 0; i < entries.size(); ++i) {
    const extract::ListedEntry& e = entries[i];
    VELK_ASSIGN_OR_RETURN(sys::FileInfo info, tree.Stat(e.path));
    bool same = info.type == TypeOnDisk(e.type);
    if (same && e.type == extract::EntryType::kFile) {
      same = info.size == e.size && (!e.mtime || SameTime(info.mtime, *e.mtime));
    }
    if (!same) changed.push_back(first + i);
  }
  return changed;
}

// Each lookup waits on the system rather than the processor: a few
// threads side by side take a large listing in a fraction of the time.
constexpr size_t kCheckThreads = 4;
constexpr size_t kEntriesPerThread = 4096;

}  // namespace

Result<std::vector<size_t>> ChangedEntries(const std::string& folder,
                                           const std::vector<extract::ListedEntry>& entries) {
  const size_t threads = std::clamp<size_t>(entries.size() / kEntriesPerThread, 1, kCheckThreads);
  const size_t per = (entries.size() + threads - 1) / threads;
  std::vector<Result<std::vector<size_t>>> counted(threads, std::vector<size_t>{});
  {
    std::vector<std::jthread> workers;
    for (size_t t = 0; t < threads; ++t) {
      const size_t begin = std::min(entries.size(), t * per);
      const size_t end = std::min(entries.size(), begin + per);
      workers.emplace_back([&, t, begin, end] {
        counted[t] = ChangedIn(
            folder, std::span<const extract::ListedEntry>(entries).subspan(begin, end - begin),
            begin);
      });
    }
  }
  std::vector<size_t> changed;
  for (Result<std::vector<size_t>>& c : counted) {
    if (!c.ok()) return c.error();
    changed.insert(changed.end(), c->begin(), c->end());
  }
  return changed;
}

}  // namespace velk::installer
