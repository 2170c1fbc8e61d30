// The live progress line of a download: a reader that counts the bytes
// passing through it and redraws one status line (on standard error, or in
// a board's row) at most every 200 ms, plus once at the end. On a console the line is fitted to
// its width; into a file or a pipe it goes unchanged. Extraction has a line
// of its own, on a console only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/clock.h"
#include "sys/http.h"

namespace velk::download {

// Where progress lines go; sys::Err in the program, a string in tests.
using LineWriter = std::function<void(std::string_view)>;

// The width of the console the lines go to, or nothing for a file or a
// pipe; sys::ErrColumns in the program. An empty function means a file.
using ColumnsFn = std::function<std::optional<int>()>;

// One progress line in pieces: two blanks, the label, a colon and a blank,
// the bar and a blank when `percent` is set, then `tail`.
struct LineParts {
  std::string label;
  std::optional<double> percent;
  std::string tail;
};

// The line for a console `columns` wide, without its carriage return. It
// is exactly columns - 1 characters long: a Windows console moves to the
// next row as soon as its last column is written, and the trailing blanks
// wipe whatever a longer earlier line left. When the line does not fit,
// the bar gives way first (down to a few cells, then entirely), then the
// label; the rest is cut only on a console too narrow even for that.
std::string FitLine(const LineParts& parts, int columns);

// "[", filled full blocks, the rest middle dots, "]": width + 2 characters.
std::string MakeBar(double percent, int width);

// A byte count with a unit: "1023 B", "1.5 KB", "12.5 MB", "1.00 GB".
std::string FormatBytes(int64_t n);

// Where a download's progress goes, as what happens rather than as text, so
// that a board of downloads side by side never has to take a line apart.
struct ProgressSink {
  // The line as it stands now, without a carriage return: it replaces the
  // one drawn before.
  std::function<void(std::string_view)> draw;
  // The drawn line is over: whatever follows begins a line of its own.
  std::function<void()> end_line;
  // A notice (a retry): whole lines, with their line feeds.
  std::function<void(std::string_view)> note;
};

// The events as the text of one stream: a carriage return and the line, a
// line feed, the notice as it is.
ProgressSink TextSink(LineWriter err);

class ProgressReader {
 public:
  struct Options {
    std::string label;
    // The size the response announced, counting `read`; 0 or less selects
    // the line without bar and percentage.
    int64_t total = -1;
    // Bytes counted before the first Read, of which `resumed` came from an
    // earlier transfer of the same file: the line counts them, the speed
    // does not.
    int64_t read = 0;
    int64_t resumed = 0;
    // When the transfer began, and when a line was last drawn.
    sys::MonoTime started{};
    sys::MonoTime last_tick{};
    sys::Clock clock = sys::Now;
    ProgressSink sink;
    // Whether the line goes to a console, and how wide it is.
    ColumnsFn columns;
  };

  // `r` is borrowed: it must outlive the reader, which never closes it.
  ProgressReader(sys::HttpBody& r, Options options);
  // A line that was drawn but never finished (the transfer failed) is
  // ended here, so that the failure message starts a line of its own
  // rather than trailing the line's padding.
  ~ProgressReader();
  ProgressReader(const ProgressReader&) = delete;
  ProgressReader& operator=(const ProgressReader&) = delete;

  // Reads from `r` and returns exactly what it returned. Redraws the line
  // when more than 200 ms have passed since the last one.
  Result<size_t> Read(std::span<char> out);

  // Draws the current line.
  void Tick();

  // The last line, ended, after a transfer that succeeded.
  void Finish();

  // Ends a drawn line without redrawing it, before another line (a retry
  // notice) is written below it.
  void EndLine();

  int64_t read() const { return o_.read; }

 private:
  sys::HttpBody& r_;
  Options o_;
  bool open_ = false;  // a line is drawn and not ended yet
};

// The live line of one archive's extraction, on a console only: entries
// and bytes written so far, redrawn at most every 200 ms. A file or a pipe
// gets nothing from it.
class ExtractLine {
 public:
  ExtractLine(std::string label, sys::Clock clock, LineWriter err, ColumnsFn columns);
  // Ends a drawn line, as a download's line is ended.
  ~ExtractLine();
  ExtractLine(const ExtractLine&) = delete;
  ExtractLine& operator=(const ExtractLine&) = delete;

  // Takes the counts so far; redraws when more than 200 ms have passed
  // since the last line (or since the start).
  void Update(uint64_t entries, uint64_t bytes);

  // After a successful extraction: the final counts and a line feed.
  void Finish();

 private:
  void Draw();

  std::string label_;
  sys::Clock clock_;
  LineWriter err_;
  ColumnsFn columns_;
  bool console_;
  sys::MonoTime last_tick_;
  uint64_t entries_ = 0;
  uint64_t bytes_ = 0;
  bool open_ = false;
};

}  // namespace velk::download
