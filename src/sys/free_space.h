// How much room a volume has left, asked before a run writes what it knows
// it will need.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velk::sys {

struct VolumeSpace {
  // Where the volume is mounted ("/", "/home", "C:\", "\\host\share\"),
  // for messages.
  std::string volume;
  // The bytes this user may still write there (quotas and reserved blocks
  // already taken off).
  uint64_t available = 0;
};

// The volume that holds the existing folder or file at `path`, and its
// free space.
Result<VolumeSpace> FreeSpace(const std::string& path);

}  // namespace velk::sys
