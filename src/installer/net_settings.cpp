/*
 * Turns two texts into the retry and manifest time settings, keeping the default for each text
 * that does not parse.
 */
#include "installer/net_settings.h"

#include <cstdint>
#include <optional>

#include "base/text.h"
#include "sys/env.h"

namespace velk::installer {
namespace {

// At most 18 digits, as every count of the program's own settings.
std::optional<int64_t> Milliseconds(std::string_view s) {
  const std::optional<uint64_t> v = text::ParseDecimal(s, 999'999'999'999'999'999);
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

}  // namespace

NetSettings NetSettings::From(std::string_view retry_second, std::string_view manifest_limit) {
  NetSettings s;
  if (auto ms = Milliseconds(retry_second)) s.retry.second = std::chrono::milliseconds(*ms);
  // Zero is accepted for the retry second but not here: "0" keeps the default limit, while "250"
  // gives 250 ms.
  if (auto ms = Milliseconds(manifest_limit); ms && *ms > 0) {
    s.manifest_limit = std::chrono::milliseconds(*ms);
  }
  return s;
}

}  // namespace velk::installer
