// A server's Retry-After sets the pause before the next attempt: any
// header must parse without crashing, never to a negative pause, and the
// pause chosen from it stays within the policy's bound or the usual steps.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sys/http_retry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using std::chrono::seconds;
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  // A fixed clock: 2023-11-14 22:13:20 UTC.
  const std::chrono::system_clock::time_point now{seconds(1700000000)};
  const std::optional<seconds> after = velk::sys::ParseRetryAfter(value, now);
  if (after && *after < seconds(0)) __builtin_trap();
  const std::chrono::milliseconds pause = velk::sys::PauseBefore(2, after, seconds(30), 0.0);
  if (pause < std::chrono::milliseconds(0) || pause > seconds(30)) __builtin_trap();
  return 0;
}
