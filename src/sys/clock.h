// A monotonic clock, injectable so that time-dependent output is tested
// with exact readings.
#pragma once

#include <chrono>
#include <functional>

namespace velk::sys {

using MonoTime = std::chrono::steady_clock::time_point;
using Clock = std::function<MonoTime()>;

inline MonoTime Now() { return std::chrono::steady_clock::now(); }

}  // namespace velk::sys
