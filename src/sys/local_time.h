// Calendar times read in the machine's time zone.
#pragma once

#include <optional>

#include "base/unix_time.h"

namespace velk::sys {

struct CivilTime {
  int year = 1970, month = 1, day = 1;  // month 1-12, day 1-31
  int hour = 0, minute = 0, second = 0;
};

// `civil` taken as the machine's local time (summer time as the zone has
// it on that date); none for a date that does not exist or that the system
// cannot place.
std::optional<UnixTime> FromLocalTime(const CivilTime& civil);

}  // namespace velk::sys
