#include "installer/repair.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "base/path.h"
#include "sys/fs.h"

namespace velk::installer {
namespace {

// Makes every folder on the way from `folder` to `rel_dir` a directory of
// its own: what stands in the way (a file, or a link that would lead the
// renames elsewhere) is removed. These are folders the archive's entries
// were written into, so they are the installer's.
Status RealDirs(const std::string& folder, std::string_view rel_dir) {
  std::string at = folder;
  size_t start = 0;
  while (start < rel_dir.size()) {
    size_t end = rel_dir.find('/', start);
    if (end == std::string_view::npos) end = rel_dir.size();
    at = path::Join({at, std::string(rel_dir.substr(start, end - start))});
    start = end + 1;
    VELK_ASSIGN_OR_RETURN(sys::FileInfo info, sys::Stat(at));
    if (info.type == sys::FileType::kDirectory) continue;
    if (info.type != sys::FileType::kNone) VELK_TRY(sys::Remove(at));
    VELK_TRY(sys::MakeDir(at, 0755));
  }
  return Ok();
}

std::string_view Parent(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// Whether one of the folders `dirs` holds `rel`, at any depth.
bool BelowAny(const std::unordered_set<std::string_view>& dirs, std::string_view rel) {
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    if (dirs.contains(rel.substr(0, slash))) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> DamagedPaths(const std::vector<extract::ListedEntry>& entries,
                                      const std::vector<size_t>& changed) {
  std::vector<std::string> paths;
  std::unordered_set<std::string_view> changed_dirs;
  for (size_t i : changed) {
    const extract::ListedEntry& e = entries[i];
    paths.push_back(e.path);
    if (e.type == extract::EntryType::kDirectory) changed_dirs.insert(e.path);
  }
  // A listing is sorted as it is written, escapes and all, so what lies
  // below a folder is found by its parents rather than by a search.
  if (!changed_dirs.empty()) {
    for (const extract::ListedEntry& e : entries) {
      if (BelowAny(changed_dirs, e.path)) paths.push_back(e.path);
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

Status PutInPlace(const std::string& staged, const std::string& folder,
                  const std::vector<std::string>& paths) {
  // An entry the archive does not hold means the listing is not this
  // archive's: found before anything moves, the payload is left as it was
  // for the caller to install whole.
  std::vector<sys::FileType> types;
  types.reserve(paths.size());
  for (const std::string& rel : paths) {
    // Joining cleans: the '/' of a listing's path become the system's.
    VELK_ASSIGN_OR_RETURN(sys::FileInfo source, sys::Stat(path::Join({staged, rel})));
    if (source.type == sys::FileType::kNone) {
      return Error("the archive does not hold " + rel + " any more", ErrorKind::kFormat);
    }
    types.push_back(source.type);
  }
  // Folders moved whole, with what they hold. Names that share a prefix
  // ("pip", "pip-1.0.dist-info", "pip/...") interleave in sorted order, so
  // one remembered folder is not enough.
  std::unordered_set<std::string_view> moved;
  std::string_view parent_ready;  // checked by RealDirs last
  bool any_ready = false;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& rel = paths[i];
    if (!moved.empty() && BelowAny(moved, rel)) continue;
    const std::string from = path::Join({staged, rel});
    const std::string to = path::Join({folder, rel});
    if (!any_ready || Parent(rel) != parent_ready) {
      VELK_TRY(RealDirs(folder, Parent(rel)));
      parent_ready = Parent(rel);
      any_ready = true;
    }
    VELK_ASSIGN_OR_RETURN(sys::FileInfo there, sys::Stat(to));
    const bool dir = types[i] == sys::FileType::kDirectory;
    if (dir && there.type == sys::FileType::kDirectory) continue;
    // A file is replaced by the rename itself; a directory on either side
    // has to go first.
    if (there.type == sys::FileType::kDirectory || (dir && there.type != sys::FileType::kNone)) {
      VELK_TRY(sys::RemoveAll(to));
    }
    VELK_TRY(sys::Rename(from, to));
    if (dir) moved.insert(rel);
  }
  return Ok();
}

}  // namespace velk::installer
