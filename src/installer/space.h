// Whether the install folder's volume has room for a run's downloads and
// unpacking, asked before the first byte is fetched when the manifest gives
// the sizes: a full disk found at the end would have cost the whole
// download.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "installer/plans.h"

namespace velk::installer {

// The bytes a run is about to write below the install folder, counted
// from the sizes the manifest gives (a payload without them counts
// nothing, so the result is a lower bound):
//
//   for each archive that the cache does not hold verified (`reused`):
//     its size, less what its .part already holds from an earlier run
//     (resuming appends the rest; starting over truncates it first);
//   plus, for every payload, its unpacked size: all three are unpacked
//   into staging while the archives are still in the cache.
//
// The installation being replaced is only renamed at the switch and the
// cache deleted after it, so this is the peak. It counts file contents
// only, not the blocks and folders of the file system: close to full, the
// writes themselves still fail cleanly.
uint64_t SpaceNeeded(const Plans& plans, const std::vector<bool>& reused);

// "not enough free space on <volume>: need X, have Y" when the volume that
// holds `install_dir` has less room than SpaceNeeded. Passes when the
// manifest gives no size, or when the system cannot tell the free space.
Status CheckFreeSpace(const std::string& install_dir, const Plans& plans,
                      const std::vector<bool>& reused);

}  // namespace velk::installer
