// The progress lines of downloads that run side by side, on one stream.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "download/progress.h"

namespace velk::download {

class Board {
 public:
  enum class Mode {
    // A console that takes ANSI cursor movement: one row per download,
    // each redrawn in place; a retry notice goes above the rows.
    kRows,
    // A file, a pipe, or a console without cursor movement: a download's
    // lines go out as they come while every download before it has ended,
    // and are held until then otherwise. So each line appears whole and in
    // table order, with the bytes one download after the other would give.
    kInOrder,
  };

  Board(size_t rows, Mode mode, LineWriter err);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Where download `i` sends its progress line and its notices. The Board
  // must outlive it.
  ProgressSink Sink(size_t i);

  // Download `i` has ended, well or not.
  void Done(size_t i);

  // Whatever is still held goes out, in table order.
  void Flush();

 private:
  struct Row {
    std::string line;                    // kRows: the row as last drawn, without "\r"
    std::string held;                    // kInOrder: what waits for the rows before it
    size_t tick_at = std::string::npos;  // where `held` ends in a bare line
    bool done = false;
  };

  enum class Piece { kLine, kText };

  void Draw(size_t i, std::string_view line);
  void EndLine(size_t i);
  void Note(size_t i, std::string_view note);
  // kInOrder: `text` out now or held; a kLine is "\r" and a line, which a
  // later one may replace while it is held.
  void Pass(size_t i, std::string_view text, Piece piece);
  void DrawRow(size_t i);
  void DrawNote(std::string_view note);
  void Hold(Row& row, std::string_view text, Piece piece);
  void Advance();

  std::mutex mu_;
  const Mode mode_;
  LineWriter err_;
  std::vector<Row> rows_;
  bool drawn_ = false;  // kRows: the rows are on the screen
  size_t current_ = 0;  // kInOrder: the first download not ended
};

}  // namespace velk::download
