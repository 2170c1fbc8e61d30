// The live progress line of a download: a reader that counts the bytes
// passing through it and rewrites one status line on standard error at most
// every 200 ms, plus once at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/clock.h"
#include "sys/http.h"

namespace velk::download {

// Where progress lines go; sys::Err in the program, a string in tests.
using LineWriter = std::function<void(std::string_view)>;

// "[", filled full blocks, the rest middle dots, "]": width + 2 characters.
std::string makeBar(double percent, int width);

// A byte count with a unit: "1023 B", "1.5 KB", "12.5 MB", "1.00 GB".
std::string fmtBytes(int64_t n);

class progressReader {
 public:
  // `r` is borrowed: it must outlive the reader, which never closes it.
  // `total` <= 0 selects the line without bar and percentage.
  progressReader(sys::HttpBody& r, int64_t total, int64_t read, sys::MonoTime started,
                 std::string label, sys::MonoTime lastTick, sys::Clock clock,
                 LineWriter err);

  // Reads from `r` and returns exactly what it returned. Rewrites the line
  // when more than 200 ms have passed since the last one.
  Result<size_t> Read(std::span<char> out);

  // Writes the current line, starting with a carriage return, without a
  // line feed.
  void tick();

  // The last line and its line feed: only after a transfer that succeeded,
  // so that a failure message starts where the broken line ends.
  void finish();

  int64_t read() const { return read_; }

 private:
  sys::HttpBody& r_;
  int64_t total_;
  int64_t read_;
  sys::MonoTime started_;
  std::string label_;
  sys::MonoTime lastTick_;
  sys::Clock clock_;
  LineWriter err_;
};

}  // namespace velk::download
