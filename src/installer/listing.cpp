#include "installer/listing.h"

#include <algorithm>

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

Result<uint64_t> CountChanged(const std::string& folder,
                              const std::vector<extract::ListedEntry>& entries) {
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

}  // namespace velk::installer
