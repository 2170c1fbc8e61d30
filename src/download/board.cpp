#include "download/board.h"

#include <utility>

namespace velk::download {
namespace {

// A download that runs for hours in a pipe would hold a line every 200 ms:
// past this, a new line replaces the one held before it.
constexpr size_t kHoldCap = 64 * 1024;

std::string Up(size_t n) { return "\x1b[" + std::to_string(n) + "A"; }
std::string Down(size_t n) { return "\x1b[" + std::to_string(n) + "B"; }

bool IsBareLine(std::string_view text) {
  return !text.empty() && text.front() == '\r' && text.find('\n') == std::string_view::npos;
}

}  // namespace

Board::Board(size_t rows, Mode mode, LineWriter err)
    : mode_(mode), err_(std::move(err)), rows_(rows) {}

LineWriter Board::Writer(size_t i) {
  return [this, i](std::string_view text) { Write(i, text); };
}

void Board::Write(size_t i, std::string_view text) {
  std::lock_guard lock(mu_);
  Row& row = rows_[i];
  if (mode_ == Mode::kInOrder) {
    if (i == current_) {
      err_(text);
    } else {
      Hold(row, text);
    }
    return;
  }
  if (IsBareLine(text)) {
    row.line = std::string(text.substr(1));
    DrawRow(i);
    return;
  }
  // A row keeps its place: the line feed that ends it is the screen's.
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  if (!text.empty()) DrawNote(text);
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

void Board::Hold(Row& row, std::string_view text) {
  const size_t at = row.held.size();
  if (IsBareLine(text) && row.tick_at != std::string::npos && at > kHoldCap) {
    row.held.resize(row.tick_at);
  }
  const size_t start = row.held.size();
  row.held += text;
  row.tick_at = IsBareLine(text) ? start : std::string::npos;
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
