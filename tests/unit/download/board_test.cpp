// The lines of downloads side by side: rows redrawn in place on a terminal,
// whole lines in table order into a file or a pipe.
#include "download/board.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::download {
namespace {

TEST(BoardTest, InOrderLetsTheFirstRunningDownloadThroughAndHoldsTheRest) {
  std::string out;
  Board board(3, Board::Mode::kInOrder, [&](std::string_view s) { out += s; });
  ProgressSink a = board.Sink(0), b = board.Sink(1), c = board.Sink(2);
  b.draw("B 10%");
  c.draw("C 50%");
  c.draw("C 100%");
  c.end_line();
  board.Done(2);
  a.draw("A 10%");
  b.end_line();
  b.note("  retrying B in 1s\n");
  EXPECT_EQ(out, "\rA 10%");
  a.draw("A 100%");
  a.end_line();
  board.Done(0);
  // B's held lines come out at once and it goes on live; C's wait for it.
  EXPECT_EQ(out, "\rA 10%\rA 100%\n\rB 10%\n  retrying B in 1s\n");
  b.draw("B 100%");
  b.end_line();
  board.Done(1);
  EXPECT_EQ(out, "\rA 10%\rA 100%\n\rB 10%\n  retrying B in 1s\n\rB 100%\n\rC 50%\rC 100%\n");
}

TEST(BoardTest, InOrderFlushGivesWhatAStoppedRunHeld) {
  std::string out;
  Board board(2, Board::Mode::kInOrder, [&](std::string_view s) { out += s; });
  board.Sink(1).draw("B 10%");
  board.Sink(1).end_line();
  board.Sink(0).draw("A 5%");
  board.Flush();
  EXPECT_EQ(out, "\rA 5%\rB 10%\n");
}

TEST(BoardTest, InOrderKeepsOnlyTheLatestLineOfALongHeldDownload) {
  std::string out;
  Board board(2, Board::Mode::kInOrder, [&](std::string_view s) { out += s; });
  const std::string line(100, 'x');
  ProgressSink b = board.Sink(1);
  b.note("  retrying B in 1s\n");
  for (int i = 0; i < 5000; ++i) b.draw(line + std::to_string(i));
  board.Done(0);
  EXPECT_LT(out.size(), 70u * 1024);
  EXPECT_TRUE(out.starts_with("  retrying B in 1s\n\r" + line + "0")) << out.substr(0, 120);
  EXPECT_TRUE(out.ends_with("\r" + line + "4999")) << out.substr(out.size() - 120);
}

TEST(BoardTest, RowsAreRedrawnInPlaceAndNoticesGoAboveThem) {
  std::string out;
  Board board(3, Board::Mode::kRows, [&](std::string_view s) { out += s; });
  board.Sink(1).draw("B 10%");
  EXPECT_EQ(out, "\r\n\rB 10%\n\r\n");  // the rows appear, the cursor below them
  out.clear();
  board.Sink(0).draw("A 20%");
  EXPECT_EQ(out, "\x1b[3A\rA 20%\x1b[3B\r");
  out.clear();
  board.Sink(0).end_line();  // a finished line stays in its row
  EXPECT_EQ(out, "");
  board.Sink(2).note("  retrying C in 1s (attempt 2 of 4): reset\n");
  EXPECT_EQ(out,
            "\x1b[3A\r\x1b[J  retrying C in 1s (attempt 2 of 4): reset\n\rA 20%\n\rB 10%\n\r\n");
}

}  // namespace
}  // namespace velk::download
