#include "download/progress.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <limits>
#include <utility>

#include "base/text.h"

namespace velk::download {
namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(200);
constexpr int kBarWidth = 24;
// A bar narrower than this tells nothing; the line goes without one.
constexpr int kMinBarCells = 4;
// After the percentage of a download's line, into a file or a pipe: it
// wipes what a longer earlier line left. A console line is padded to its
// width instead.
constexpr const char* kPadding = "         ";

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

// Characters as a console counts them: one per code point (the bar's
// blocks and dots included), one per byte that is not valid UTF-8.
int Width(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 1;
    (void)text::DecodeUtf8(s, i, &len);
    i += len;
  }
  return n;
}

// The first `n` characters of `s`, never splitting one.
std::string_view Cut(std::string_view s, int n) {
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) {
    size_t len = 1;
    (void)text::DecodeUtf8(s, i, &len);
    i += len;
  }
  return s.substr(0, i);
}

// The line as it goes into a file or a pipe: whatever its length.
std::string PlainLine(const LineParts& parts) {
  std::string line = "  " + parts.label + ": ";
  if (parts.percent) line += MakeBar(*parts.percent, kBarWidth) + " ";
  return line + parts.tail;
}

}  // namespace

std::string FitLine(const LineParts& parts, int columns) {
  const int room = columns - 1;
  if (room <= 0) return "";
  const int label = Width(parts.label);
  const int tail = Width(parts.tail);
  std::string bar;
  if (parts.percent) {
    // "  " label ": " "[" cells "]" " " tail
    const int cells = std::min(kBarWidth, room - (label + tail + 7));
    if (cells >= kMinBarCells) bar = MakeBar(*parts.percent, cells) + " ";
  }
  const int label_room = room - (4 + Width(bar) + tail);
  std::string line = "  ";
  if (label_room > 0) {
    line += Cut(parts.label, label_room);
    line += ": ";
  }
  line += bar;
  line += parts.tail;
  line = std::string(Cut(line, room));
  line.append(static_cast<size_t>(room - Width(line)), ' ');
  return line;
}

std::string MakeBar(double percent, int width) {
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

std::string FormatBytes(int64_t n) {
  const double v = static_cast<double>(n);
  if (n < 1024) return text::Printf("%" PRId64 " B", n);
  if (n < 1048576) return text::Printf("%.1f KB", v / 1024);
  if (n < 1073741824) return text::Printf("%.1f MB", v / 1048576);
  return text::Printf("%.2f GB", v / 1073741824);
}

ProgressSink TextSink(LineWriter err) {
  return ProgressSink{
      // Appended rather than "\r" + ...: GCC 12 at -O3 takes that form for
      // an overlapping memcpy (-Wrestrict, GCC bug 105329).
      [err](std::string_view line) {
        std::string text = "\r";
        text += line;
        err(text);
      },
      [err] { err("\n"); },
      [err](std::string_view note) { err(note); },
  };
}

ProgressReader::ProgressReader(sys::HttpBody& r, Options options) : r_(r), o_(std::move(options)) {}

ProgressReader::~ProgressReader() { EndLine(); }

Result<size_t> ProgressReader::Read(std::span<char> out) {
  Result<size_t> got = r_.Read(out);
  if (got.ok()) o_.read += static_cast<int64_t>(*got);
  if (o_.clock() - o_.last_tick > kTickInterval) {
    Tick();
    o_.last_tick = o_.clock();
  }
  return got;
}

void ProgressReader::Tick() {
  LineParts parts{o_.label, std::nullopt, ""};
  const char* padding = "";
  if (o_.total <= 0) {
    parts.tail = FormatBytes(o_.read) + " downloaded";
  } else {
    const double percent = static_cast<double>(o_.read) / static_cast<double>(o_.total) * 100;
    const int64_t speed = Speed(o_.read - o_.resumed, o_.clock() - o_.started);
    parts.percent = percent;
    parts.tail = text::Printf("%5.1f%% (%s / %s, %s/s)", percent, FormatBytes(o_.read).c_str(),
                              FormatBytes(o_.total).c_str(), FormatBytes(speed).c_str());
    padding = kPadding;
  }
  const std::optional<int> columns = o_.columns ? o_.columns() : std::nullopt;
  o_.sink.draw(columns ? FitLine(parts, *columns) : PlainLine(parts) + padding);
  open_ = true;
}

void ProgressReader::Finish() {
  Tick();
  EndLine();
}

void ProgressReader::EndLine() {
  if (open_) o_.sink.end_line();
  open_ = false;
}

ExtractLine::ExtractLine(std::string label, sys::Clock clock, LineWriter err, ColumnsFn columns)
    : label_(std::move(label)),
      clock_(std::move(clock)),
      err_(std::move(err)),
      columns_(std::move(columns)),
      console_(columns_ && columns_().has_value()),
      last_tick_(clock_()) {}

ExtractLine::~ExtractLine() {
  if (open_) err_("\n");
}

void ExtractLine::Update(uint64_t entries, uint64_t bytes) {
  if (!console_) return;
  entries_ = entries;
  bytes_ = bytes;
  if (clock_() - last_tick_ > kTickInterval) {
    Draw();
    last_tick_ = clock_();
  }
}

void ExtractLine::Finish() {
  if (!console_) return;
  Draw();
  err_("\n");
  open_ = false;
}

void ExtractLine::Draw() {
  const std::optional<int> columns = columns_();
  const std::string tail = text::Printf(
      "%" PRIu64 " %s, %s written", entries_, entries_ == 1 ? "entry" : "entries",
      FormatBytes(static_cast<int64_t>(std::min<uint64_t>(bytes_, INT64_MAX))).c_str());
  std::string line = "\r";
  line += FitLine({label_, std::nullopt, tail}, columns.value_or(80));
  err_(line);
  open_ = true;
}

}  // namespace velk::download
