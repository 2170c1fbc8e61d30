#include "sys/local_time.h"

#include <ctime>

namespace velk::sys {

std::optional<UnixTime> FromLocalTime(const CivilTime& c) {
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour < 0 || c.hour > 23 ||
      c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;  // the zone's rule for that date decides
  const std::time_t t = std::mktime(&tm);
  // mktime moves 31 April on to 1 May; such a date was never written.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != c.day) return std::nullopt;
  return UnixTime{static_cast<int64_t>(t), 0};
}

}  // namespace velk::sys
