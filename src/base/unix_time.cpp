#include "base/unix_time.h"

#include <limits>

#include "base/text.h"

namespace velk {

void AppendUnixTime(std::string& out, UnixTime time) {
  out += text::Printf("%lld.%09u", static_cast<long long>(time.seconds), time.nanoseconds);
}

std::optional<UnixTime> ParseUnixTime(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view seconds = text.substr(0, dot);
  const std::string_view nanoseconds = text.substr(dot + 1);
  const bool negative = seconds.starts_with('-');
  if (negative) seconds.remove_prefix(1);
  // "-0", "007" and a short fraction would give a time a second text.
  if (seconds.size() > 1 && seconds[0] == '0') return std::nullopt;
  if (negative && seconds == "0") return std::nullopt;
  if (nanoseconds.size() != 9) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  const std::optional<uint64_t> magnitude = text::ParseDecimal(seconds, negative ? kMax + 1 : kMax);
  const std::optional<uint64_t> nanos = text::ParseDecimal(nanoseconds, 999'999'999);
  if (!magnitude || !nanos) return std::nullopt;
  // Two's complement: the negation of the magnitude, -2^63 included.
  const int64_t value =
      negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
  return UnixTime{value, static_cast<uint32_t>(*nanos)};
}

}  // namespace velk
