// A file's modification time as archives record it.
#pragma once

#include <cstdint>

namespace velk {

// Seconds since 1970-01-01 00:00 UTC (negative before it) and the
// nanoseconds within that second (0 to 999999999, counted forwards even for
// negative seconds).
struct UnixTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;

  friend bool operator==(const UnixTime&, const UnixTime&) = default;
};

}  // namespace velk
