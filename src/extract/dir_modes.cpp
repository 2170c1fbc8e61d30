/*
 * Queues directory permissions and sets them in one pass, from a list that each pass leaves empty.
 */
#include "extract/dir_modes.h"

#include <algorithm>

#include "base/path.h"
#include "sys/fs.h"

namespace velk::extract {
namespace {

size_t Depth(const std::string& p) {
  return static_cast<size_t>(std::count_if(
      p.begin(), p.end(), [](char c) { return path::IsSeparator(path::kNative, c); }));
}

}  // namespace

void DirModes::Add(std::string path, unsigned perm) { dirs_.emplace_back(std::move(path), perm); }

Status DirModes::Apply() {
  if (dirs_.empty()) return Ok();
  // Stable, so that of two entries for one directory the later is applied
  // last.
  std::stable_sort(dirs_.begin(), dirs_.end(), [](const auto& a, const auto& b) {
    // "a/b/c" has two separators and precedes "a/b" with one.
    return Depth(a.first) > Depth(b.first);
  });
  const unsigned mask = sys::FileCreationMask();
  Status first;
  for (const auto& [dir, perm] : dirs_) {
    // The final mask drops set-id and sticky bits: with umask 022, 02575 becomes 0755.
    Status s = sys::SetDirMode(dir, ((perm & ~mask) | 0700) & 0777);
    // A failure doesn't stop the loop; the remaining directories still get their modes.
    if (!s.ok() && first.ok()) first = s;
  }
  dirs_.clear();
  return first;
}

}  // namespace velk::extract
