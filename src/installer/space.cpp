/*
 * Adds up what a run has still to write and compares it with the volume's free space. SpaceNeeded
 * credits each archive with the partial file PartBytes finds; one that cannot be read counts as 0,
 * which raises the need.
 */
#include "installer/space.h"

#include <algorithm>
#include <limits>

#include "download/progress.h"
#include "sys/free_space.h"
#include "sys/fs.h"

namespace velk::installer {
namespace {

// What an earlier run left of a download that this one resumes or
// truncates.
uint64_t PartBytes(const std::string& archive) {
  const std::string part = archive + ".part";
  Result<sys::FileType> type = sys::TypeOf(part);
  if (!type.ok() || *type != sys::FileType::kFile) return 0;
  Result<std::unique_ptr<sys::File>> f = sys::OpenFile(part, sys::OpenMode::kRead);
  if (!f.ok()) return 0;
  Result<uint64_t> size = (*f)->Size();
  return size.ok() ? *size : 0;
}

std::string Human(uint64_t n) {
  // Capped before the cast, since a larger count would turn negative.
  return download::FormatBytes(
      static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int64_t>::max())));
}

}  // namespace

uint64_t SpaceNeeded(const Plans& plans, const std::vector<bool>& reused) {
  uint64_t need = 0;
  for (size_t i = 0; i < plans.downloads.size(); ++i) {
    const DownloadEntry& d = plans.downloads[i];
    // `reused` runs parallel to `plans.downloads`. The min keeps the unsigned subtraction from
    // wrapping: for a size of 100, a .part of 30 adds 70 and one of 130 adds 0.
    if (d.size && !reused[i]) need += *d.size - std::min(*d.size, PartBytes(d.archive));
    if (d.unpacked_size) need += *d.unpacked_size;
  }
  return need;
}

Status CheckFreeSpace(const std::string& install_dir, const Plans& plans,
                      const std::vector<bool>& reused) {
  const uint64_t need = SpaceNeeded(plans, reused);
  if (need == 0) return Ok();
  Result<sys::VolumeSpace> space = sys::FreeSpace(install_dir);
  if (!space.ok() || space->available >= need) return Ok();
  return Error("not enough free space on " + space->volume + ": need " + Human(need) + ", have " +
               Human(space->available));
}

}  // namespace velk::installer
