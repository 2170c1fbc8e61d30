#include "download/progress.h"

#include <chrono>
#include <cinttypes>
#include <limits>
#include <utility>

#include "base/text.h"

namespace velk::download {
namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(200);
constexpr int kBarWidth = 24;

// Average bytes per second since `started`, truncated. No time at all can
// pass between the first clock reading and the last line of a tiny
// transfer: then there is no speed to show, and 0 B/s says so without
// dividing by zero.
int64_t Speed(int64_t read, std::chrono::nanoseconds elapsed) {
  const int64_t ns = elapsed.count();
  const double seconds =
      static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  if (seconds <= 0) return 0;
  const double speed = static_cast<double>(read) / seconds;
  // A huge count over a nanosecond does not fit; converting it would be
  // undefined.
  if (speed >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(speed);
}

}  // namespace

std::string makeBar(double percent, int width) {
  const double cells = percent / 100 * width;
  // Compare in double before converting: a body far larger than announced
  // gives a count that no int holds. A percentage is never negative here;
  // the lower bound only keeps the repeat counts sane.
  int filled = cells >= width ? width : cells > 0 ? static_cast<int>(cells) : 0;
  std::string bar = "[";
  for (int i = 0; i < filled; ++i) bar += "\u2588";
  for (int i = filled; i < width; ++i) bar += "\u00b7";
  bar += "]";
  return bar;
}

std::string fmtBytes(int64_t n) {
  const double v = static_cast<double>(n);
  if (n < 1024) return text::Printf("%" PRId64 " B", n);
  if (n < 1048576) return text::Printf("%.1f KB", v / 1024);
  if (n < 1073741824) return text::Printf("%.1f MB", v / 1048576);
  return text::Printf("%.2f GB", v / 1073741824);
}

progressReader::progressReader(sys::HttpBody& r, int64_t total, int64_t read,
                               sys::MonoTime started, std::string label,
                               sys::MonoTime lastTick, sys::Clock clock, LineWriter err)
    : r_(r),
      total_(total),
      read_(read),
      started_(started),
      label_(std::move(label)),
      lastTick_(lastTick),
      clock_(std::move(clock)),
      err_(std::move(err)) {}

Result<size_t> progressReader::Read(std::span<char> out) {
  Result<size_t> got = r_.Read(out);
  if (got.ok()) read_ += static_cast<int64_t>(*got);
  if (clock_() - lastTick_ > kTickInterval) {
    tick();
    lastTick_ = clock_();
  }
  return got;
}

void progressReader::tick() {
  if (total_ <= 0) {
    err_(text::Printf("\r  %s: %s downloaded", label_.c_str(), fmtBytes(read_).c_str()));
    return;
  }
  const double percent = static_cast<double>(read_) / static_cast<double>(total_) * 100;
  const int64_t speed = Speed(read_, clock_() - started_);
  err_(text::Printf("\r  %s: %s %5.1f%% (%s / %s, %s/s)         ", label_.c_str(),
                    makeBar(percent, kBarWidth).c_str(), percent, fmtBytes(read_).c_str(),
                    fmtBytes(total_).c_str(), fmtBytes(speed).c_str()));
}

void progressReader::finish() {
  tick();
  err_("\n");
}

}  // namespace velk::download
