// What the line formats of this folder (archive indexes, patch archives)
// share: tab-separated fields, numbers and digests with one text each,
// escaped names, and errors that name the line.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velk::archive::line_format {

// kFormat, "line N: what".
Error AtLine(size_t line, std::string_view what);

// The line's N tab-separated fields, or none when it has not N of them.
template <size_t N>
std::optional<std::array<std::string_view, N>> Fields(std::string_view line) {
  std::array<std::string_view, N> fields;
  for (size_t i = 0; i < N; ++i) {
    const size_t tab = line.find('\t');
    if ((tab == std::string_view::npos) != (i + 1 == N)) return std::nullopt;
    fields[i] = line.substr(0, tab);
    line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
  }
  return fields;
}

// Decimal, without the leading zeros that would give one number two texts.
std::optional<uint64_t> Number(std::string_view s,
                               uint64_t max = std::numeric_limits<uint64_t>::max());

// 64 lower-case hex digits.
std::optional<std::array<uint8_t, 32>> Digest(std::string_view s);
void AppendDigest(std::string& out, const std::array<uint8_t, 32>& digest);

// A path or a link as the line escapes it (base/text.h): no NUL byte, at
// most `max` bytes. `what` names it in the error.
Result<std::string> Name(size_t line, std::string_view field, std::string_view what, size_t max);

}  // namespace velk::archive::line_format
