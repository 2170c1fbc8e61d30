#include "download/board.h"

#include <utility>

namespace velk::download {
namespace {

// A download that runs for hours in a pipe would hold a line every 200 ms:
// past this, a new line replaces the one held before it.
constexpr size_t kHoldCap = 64 * 1024;

std::string Up(size_t n) { return "\x1b[" + std::to_string(n) + "A"; }
std::string Down(size_t n) { return "\x1b[" + std::to_string(n) + "B"; }

}  // namespace

Board::Board(size_t rows, Mode mode, LineWriter err)
    : mode_(mode), err_(std::move(err)), rows_(rows) {}

ProgressSink Board::Sink(size_t i) {
  return ProgressSink{
      [this, i](std::string_view line) { Draw(i, line); },
      [this, i] { EndLine(i); },
      [this, i](std::string_view note) { Note(i, note); },
  };
}

void Board::Draw(size_t i, std::string_view line) {
  std::lock_guard lock(mu_);
  if (mode_ == Mode::kInOrder) {
    std::string text = "\r";
    text += line;
    return Pass(i, text, Piece::kLine);
  }
  rows_[i].line = std::string(line);
  DrawRow(i);
}

void Board::EndLine(size_t i) {
  std::lock_guard lock(mu_);
  // A row keeps its place: the line feed that ends it is the screen's.
  if (mode_ == Mode::kInOrder) Pass(i, "\n", Piece::kText);
}

void Board::Note(size_t i, std::string_view note) {
  std::lock_guard lock(mu_);
  if (mode_ == Mode::kInOrder) return Pass(i, note, Piece::kText);
  if (!note.empty()) DrawNote(note);
}

void Board::Pass(size_t i, std::string_view text, Piece piece) {
  if (i == current_) {
    err_(text);
  } else {
    Hold(rows_[i], text, piece);
  }
}

void Board::DrawRow(size_t i) {
  if (!drawn_) {
    std::string all;
    for (const Row& r : rows_) all += "\r" + r.line + "\n";
    err_(all);
    drawn_ = true;
    return;
  }
  // The cursor rests below the last row.
  const size_t up = rows_.size() - i;
  err_(Up(up) + "\r" + rows_[i].line + Down(up) + "\r");
}

void Board::DrawNote(std::string_view note) {
  if (!drawn_) {
    err_(note);
    return;
  }
  // The note takes the first row's place, the rows move down one and are
  // drawn again below it; "erase below" clears what a wrapped note leaves.
  std::string all = Up(rows_.size()) + "\r\x1b[J" + std::string(note);
  if (all.back() != '\n') all += "\n";
  for (const Row& r : rows_) all += "\r" + r.line + "\n";
  err_(all);
}

void Board::Hold(Row& row, std::string_view text, Piece piece) {
  const size_t at = row.held.size();
  if (piece == Piece::kLine && row.tick_at != std::string::npos && at > kHoldCap) {
    row.held.resize(row.tick_at);
  }
  const size_t start = row.held.size();
  row.held += text;
  row.tick_at = piece == Piece::kLine ? start : std::string::npos;
}

void Board::Advance() {
  while (current_ < rows_.size() && rows_[current_].done) {
    ++current_;
    if (current_ < rows_.size()) {
      Row& next = rows_[current_];
      if (!next.held.empty()) err_(next.held);
      next.held.clear();
      next.held.shrink_to_fit();
      next.tick_at = std::string::npos;
    }
  }
}

void Board::Done(size_t i) {
  std::lock_guard lock(mu_);
  rows_[i].done = true;
  if (mode_ == Mode::kInOrder) Advance();
}

void Board::Flush() {
  std::lock_guard lock(mu_);
  for (size_t i = current_; i < rows_.size(); ++i) {
    Row& r = rows_[i];
    if (i != current_ && !r.held.empty()) err_(r.held);
    r.held.clear();
  }
}

}  // namespace velk::download
