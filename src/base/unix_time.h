// A file's modification time as archives record it, and how our line
// formats (listings, patch archives) write one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

// Seconds since 1970-01-01 00:00 UTC (negative before it) and the
// nanoseconds within that second (0 to 999999999, counted forwards even for
// negative seconds).
struct UnixTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;

  friend bool operator==(const UnixTime&, const UnixTime&) = default;
};

// "<seconds>.<nanoseconds>": the seconds in decimal without leading zeros,
// a '-' before them when negative, and the nanoseconds as nine digits.
void AppendUnixTime(std::string& out, UnixTime time);
// The time that AppendUnixTime wrote as `text`; none for any other text,
// so that each time has one text.
std::optional<UnixTime> ParseUnixTime(std::string_view text);

}  // namespace velk
