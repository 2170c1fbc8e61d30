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
  LineWriter a = board.Writer(0), b = board.Writer(1), c = board.Writer(2);
  b("\rB 10%");
  c("\rC 50%");
  c("\rC 100%");
  c("\n");
  board.Done(2);
  a("\rA 10%");
  b("\n  retrying B in 1s\n");
  EXPECT_EQ(out, "\rA 10%");
  a("\rA 100%");
  a("\n");
  board.Done(0);
  // B's held lines come out at once and it goes on live; C's wait for it.
  EXPECT_EQ(out, "\rA 10%\rA 100%\n\rB 10%\n  retrying B in 1s\n");
  b("\rB 100%");
  b("\n");
  board.Done(1);
  EXPECT_EQ(out, "\rA 10%\rA 100%\n\rB 10%\n  retrying B in 1s\n\rB 100%\n\rC 50%\rC 100%\n");
}

TEST(BoardTest, InOrderFlushGivesWhatAStoppedRunHeld) {
  std::string out;
  Board board(2, Board::Mode::kInOrder, [&](std::string_view s) { out += s; });
  board.Writer(1)("\rB 10%");
  board.Writer(1)("\n");
  board.Writer(0)("\rA 5%");
  board.Flush();
  EXPECT_EQ(out, "\rA 5%\rB 10%\n");
}

TEST(BoardTest, InOrderKeepsOnlyTheLatestLineOfALongHeldDownload) {
  std::string out;
  Board board(2, Board::Mode::kInOrder, [&](std::string_view s) { out += s; });
  const std::string line(100, 'x');
  for (int i = 0; i < 5000; ++i) board.Writer(1)("\r" + line + std::to_string(i));
  board.Done(0);
  EXPECT_LT(out.size(), 70u * 1024);
  EXPECT_TRUE(out.ends_with("\r" + line + "4999")) << out.substr(out.size() - 120);
}

TEST(BoardTest, RowsAreRedrawnInPlaceAndNoticesGoAboveThem) {
  std::string out;
  Board board(3, Board::Mode::kRows, [&](std::string_view s) { out += s; });
  board.Writer(1)("\rB 10%");
  EXPECT_EQ(out, "\r\n\rB 10%\n\r\n");  // the rows appear, the cursor below them
  out.clear();
  board.Writer(0)("\rA 20%");
  EXPECT_EQ(out, "\x1b[3A\rA 20%\x1b[3B\r");
  out.clear();
  board.Writer(0)("\n");  // a finished line stays in its row
  EXPECT_EQ(out, "");
  board.Writer(2)("  retrying C in 1s (attempt 2 of 4): reset\n");
  EXPECT_EQ(out,
            "\x1b[3A\r\x1b[J  retrying C in 1s (attempt 2 of 4): reset\n\rA 20%\n\rB 10%\n\r\n");
}

}  // namespace
}  // namespace velk::download
