#include "installer/listing.h"

#include <algorithm>
#include <span>
#include <thread>

#include "base/path.h"
#include "base/text.h"
#include "sys/fs.h"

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

std::string ListingName(const platform::Payload& payload) {
  return std::string("installed-") + payload.folder + ".list";
}

Result<std::vector<extract::ListedEntry>> ReadListing(const std::string& path) {
  VELK_ASSIGN_OR_RETURN(std::string text, sys::ReadFile(path, sys::kListingReadLimit));
  auto entries = extract::DecodeListing(text);
  if (!entries.ok()) return Error::Wrap("read " + path, entries.error());
  return entries;
}

namespace {

// CountChanged over `entries`, on the calling thread.
Result<uint64_t> CountChangedIn(const std::string& folder,
                                std::span<const extract::ListedEntry> entries) {
  // Tens of thousands of lookups: the listing's paths are clean already
  // (they come from the entries as written), so they are only prefixed
  // with the folder, in the system's form.
  const char sep = path::kNative == path::Flavor::kWindows ? '\\' : '/';
  std::string p = path::Clean(folder) + sep;
  const size_t base = p.size();
  uint64_t changed = 0;
  for (const extract::ListedEntry& e : entries) {
    p.resize(base);
    p += e.path;
    if (sep != '/') std::replace(p.begin() + static_cast<std::ptrdiff_t>(base), p.end(), '/', sep);
    VELK_ASSIGN_OR_RETURN(sys::FileInfo info, sys::Stat(p));
    bool same = info.type == TypeOnDisk(e.type);
    if (same && e.type == extract::EntryType::kFile) {
      same = info.size == e.size && (!e.mtime || SameTime(info.mtime, *e.mtime));
    }
    if (!same) ++changed;
  }
  return changed;
}

// Each lookup waits on the system rather than the processor: a few
// threads side by side take a large listing in a fraction of the time.
constexpr size_t kCheckThreads = 4;
constexpr size_t kEntriesPerThread = 4096;

}  // namespace

Result<uint64_t> CountChanged(const std::string& folder,
                              const std::vector<extract::ListedEntry>& entries) {
  const size_t threads = std::clamp<size_t>(entries.size() / kEntriesPerThread, 1, kCheckThreads);
  const size_t per = (entries.size() + threads - 1) / threads;
  std::vector<Result<uint64_t>> counted(threads, uint64_t{0});
  {
    std::vector<std::jthread> workers;
    for (size_t t = 0; t < threads; ++t) {
      const size_t begin = std::min(entries.size(), t * per);
      const size_t end = std::min(entries.size(), begin + per);
      workers.emplace_back([&, t, begin, end] {
        counted[t] = CountChangedIn(
            folder, std::span<const extract::ListedEntry>(entries).subspan(begin, end - begin));
      });
    }
  }
  uint64_t changed = 0;
  for (Result<uint64_t>& c : counted) {
    if (!c.ok()) return c.error();
    changed += *c;
  }
  return changed;
}

}  // namespace velk::installer
