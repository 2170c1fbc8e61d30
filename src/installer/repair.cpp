#include "installer/repair.h"

#include <algorithm>
#include <string_view>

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

}  // namespace

std::vector<std::string> DamagedPaths(const std::vector<extract::ListedEntry>& entries,
                                      const std::vector<size_t>& changed) {
  const auto by_path = [](const extract::ListedEntry& e, const std::string& p) {
    return e.path < p;
  };
  std::vector<std::string> paths;
  for (size_t i : changed) {
    const extract::ListedEntry& e = entries[i];
    paths.push_back(e.path);
    if (e.type != extract::EntryType::kDirectory) continue;
    const std::string prefix = e.path + "/";
    for (auto it = std::lower_bound(entries.begin(), entries.end(), prefix, by_path);
         it != entries.end() && it->path.starts_with(prefix); ++it) {
      paths.push_back(it->path);
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

Status PutInPlace(const std::string& staged, const std::string& folder,
                  const std::vector<std::string>& paths) {
  std::string moved;              // a directory moved whole, with what it holds
  std::string_view parent_ready;  // checked by RealDirs last
  bool any_ready = false;
  for (const std::string& rel : paths) {
    if (!moved.empty() && rel.size() > moved.size() && rel.starts_with(moved) &&
        rel[moved.size()] == '/') {
      continue;
    }
    // Joining cleans: the '/' of a listing's path become the system's.
    const std::string from = path::Join({staged, rel});
    const std::string to = path::Join({folder, rel});
    VELK_ASSIGN_OR_RETURN(sys::FileInfo source, sys::Stat(from));
    if (source.type == sys::FileType::kNone) {
      return Error("the archive does not hold " + rel + " any more");
    }
    if (!any_ready || Parent(rel) != parent_ready) {
      VELK_TRY(RealDirs(folder, Parent(rel)));
      parent_ready = Parent(rel);
      any_ready = true;
    }
    VELK_ASSIGN_OR_RETURN(sys::FileInfo there, sys::Stat(to));
    const bool dir = source.type == sys::FileType::kDirectory;
    if (dir && there.type == sys::FileType::kDirectory) continue;
    // A file is replaced by the rename itself; a directory on either side
    // has to go first.
    if (there.type == sys::FileType::kDirectory || (dir && there.type != sys::FileType::kNone)) {
      VELK_TRY(sys::RemoveAll(to));
    }
    VELK_TRY(sys::Rename(from, to));
    if (dir) moved = rel;
  }
  return Ok();
}

}  // namespace velk::installer
