/*
 * Checks the progress lines of downloads and unpacking, character by character. A scripted body
 * supplies the reads and a clock held in the fixture supplies the time, so speeds and redraw
 * intervals come out exact. The reader tests go from a read or a tick to the text in out_, while
 * the later ones check line fitting, the bar and byte units directly. Lines end either in Finish
 * or when the object goes out of scope, which is why several tests use inner blocks.
 */
#include "download/progress.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>

namespace velk::download {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds the expected bar separately from MakeBar, so that a mistake there cannot hide in both.
std::string Blocks(int full, int empty) {
  std::string s = "[";
  for (int i = 0; i < full; ++i) s += "\u2588";
  for (int i = 0; i < empty; ++i) s += "\u00b7";
  return s + "]";
}

// Characters on a console: code points.
int Width(const std::string& s) {
  int n = 0;
  // UTF-8 continuation bytes have the top bits 10 and are skipped, so a three-byte block character
  // counts once.
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// A body that hands out scripted read results.
class ScriptedBody : public sys::HttpBody {
 public:
  struct Step {
    size_t n = 0;
    const char* error = nullptr;  // fails with this text instead
  };
  std::deque<Step> reads;
  Result<size_t> Read(std::span<char> out) override {
    // An exhausted script reads as the end of the body, not as an error.
    if (reads.empty()) return size_t{0};
    Step step = reads.front();
    reads.pop_front();
    if (step.error) return Error(step.error, ErrorKind::kUnexpectedEnd);
    // Only the count is scripted and the buffer stays unwritten, but a step must still fit the
    // buffer the reader passed on.
    EXPECT_LE(step.n, out.size());
    return step.n;
  }
};

// A progress reader on a clock that stands still until the test moves it,
// writing into a string.
class ProgressTest : public ::testing::Test {
 protected:
  // Both the start and the last tick are set to t0_, so the first line is due only after more than
  // 200 ms. A non-zero `read` stands for bytes already there, and empty `columns` means no console
  // width to fit.
  ProgressReader Make(int64_t total, int64_t read = 0, std::string label = "Python runtime",
                      ColumnsFn columns = {}) {
    ProgressReader::Options o;
    o.label = std::move(label);
    o.total = total;
    o.read = read;
    o.started = t0_;
    o.last_tick = t0_;
    o.clock = [this] { return now_; };
    o.sink = TextSink([this](std::string_view s) { out_ += s; });
    o.columns = std::move(columns);
    // Constructed straight into the caller's variable, without a temporary whose destructor could
    // write to out_.
    return ProgressReader(body_, std::move(o));
  }
  // Reads once with the clock at t0 + `at`; returns what was written.
  std::string ReadAt(ProgressReader& p, milliseconds at, size_t n = 100) {
    now_ = t0_ + at;
    // Cleared before the read, so the result holds only what this read wrote.
    out_.clear();
    body_.reads.push_back({n});
    char buf[32768];
    Result<size_t> r = p.Read(buf);
    EXPECT_TRUE(r.ok() && *r == n);
    return out_;
  }

  ScriptedBody body_;
  sys::MonoTime t0_ = sys::MonoTime() + seconds(1000);
  sys::MonoTime now_ = t0_;
  std::string out_;
};

TEST_F(ProgressTest, WorkedExampleHalfwayAfterFourSeconds) {
  // 13107200 of 26214400 bytes is 50%, or 12 of 24 cells, and 12.5 MB in 4 seconds is 3.125 MB/s,
  // shown as 3.1.
  ProgressReader p = Make(26214400, 13107200);
  now_ = t0_ + seconds(4);
  p.Tick();
  EXPECT_EQ(out_, "\r  Python runtime: " + Blocks(12, 12) +
                      "  50.0% (12.5 MB / 25.0 MB, 3.1 MB/s)         ");
}

TEST_F(ProgressTest, LineFollowsOnlyStrictlyMoreThan200ms) {
  ProgressReader p = Make(1000);
  EXPECT_EQ(ReadAt(p, milliseconds(200)), "");  // exactly 200 ms: not yet
  // Two reads of 100 bytes in 201 ms make 995 B/s, and 20% of 24 cells is 4.8, rounded down to 4.
  std::string line = ReadAt(p, milliseconds(201));
  EXPECT_EQ(line, "\r  Python runtime: " + Blocks(4, 20) +
                      "  20.0% (200 B / 1000 B, 995 B/s)         ");
  // The interval counts from the last line, not from the start.
  EXPECT_EQ(ReadAt(p, milliseconds(401)), "");
  // 201 ms after the line drawn at 201 ms, so the next one is due.
  EXPECT_NE(ReadAt(p, milliseconds(402)), "");
  EXPECT_EQ(p.read(), 400);
}

TEST_F(ProgressTest, ReadPassesCountsAndErrorsThrough) {
  ProgressReader p = Make(-1);
  body_.reads = {{7}, {0, "connection reset"}};
  char buf[16];
  Result<size_t> first = p.Read(buf);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 7u);
  // Makes a line due, so the failing read has something to draw.
  now_ = t0_ + seconds(1);
  Result<size_t> second = p.Read(buf);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "connection reset");
  EXPECT_EQ(second.error().kind(), ErrorKind::kUnexpectedEnd);
  EXPECT_EQ(p.read(), 7);
  // The reader still keeps the line alive across a failing read.
  EXPECT_EQ(out_, "\r  Python runtime: 7 B downloaded");
}

TEST_F(ProgressTest, WithoutAPositiveSizeOnlyTheCountIsShown) {
  for (int64_t total : {0, -1}) {
    out_.clear();
    ProgressReader p = Make(total, 1536, "Velk app");
    now_ = t0_ + seconds(3);
    p.Finish();
    EXPECT_EQ(out_, "\r  Velk app: 1.5 KB downloaded\n") << total;
  }
}

TEST_F(ProgressTest, FinishWritesTheLineAndALineFeedWhateverTheTime) {
  // 3 MB in one millisecond is 3145728000 B/s, which is 2.93 GB/s.
  ProgressReader p = Make(3145728, 3145728);
  now_ = t0_ + milliseconds(1);  // well inside 200 ms
  p.Finish();
  EXPECT_EQ(out_, "\r  Python runtime: " + Blocks(24, 0) +
                      " 100.0% (3.0 MB / 3.0 MB, 2.93 GB/s)         \n");
}

TEST_F(ProgressTest, NoTimeElapsedShowsZeroSpeed) {
  ProgressReader p = Make(10, 10);
  p.Finish();  // the clock has not moved since the start
  EXPECT_EQ(out_, "\r  Python runtime: " + Blocks(24, 0) +
                      " 100.0% (10 B / 10 B, 0 B/s)         \n");
}

TEST_F(ProgressTest, MoreThanAnnouncedKeepsTheBarFull) {
  // The percentage and the count tell the truth at 150%, while the bar stops at its 24 cells.
  ProgressReader p = Make(100, 150);
  now_ = t0_ + seconds(1);
  p.Tick();
  EXPECT_EQ(out_, "\r  Python runtime: " + Blocks(24, 0) +
                      " 150.0% (150 B / 100 B, 150 B/s)         ");
}

TEST_F(ProgressTest, PercentFieldIsFiveWide) {
  // 3 of 40 is 7.5%, which fills 1.8 cells and so shows one. The number is padded to five
  // characters after the separating blank.
  ProgressReader p = Make(40, 3);
  now_ = t0_ + seconds(1);
  p.Tick();
  EXPECT_EQ(out_, "\r  Python runtime: " + Blocks(1, 23) +
                      "   7.5% (3 B / 40 B, 3 B/s)         ");
}

TEST_F(ProgressTest, AFailedTransferEndsTheLineItDrew) {
  {
    ProgressReader p = Make(1000);
    ReadAt(p, milliseconds(300));
    body_.reads = {{0, "connection reset"}};
    char buf[16];
    ASSERT_FALSE(p.Read(buf).ok());
    // Leaves only what the destructor writes at the end of the block.
    out_.clear();
  }
  EXPECT_EQ(out_, "\n") << "the error that follows starts a line of its own";

  out_.clear();
  { ProgressReader p = Make(1000); }
  EXPECT_EQ(out_, "") << "no line drawn, none to end";
  {
    // Finish has written the line feed, so the destructor must not add a second one.
    ProgressReader p = Make(1000, 1000);
    p.Finish();
    out_.clear();
  }
  EXPECT_EQ(out_, "") << "finish ended it already";
}

TEST_F(ProgressTest, OnAConsoleTheLineFitsItsWidth) {
  // The line takes 79 characters: 18 for the label, 24 for the bar with its brackets, a blank and
  // 36 for the figures.
  ProgressReader p = Make(26214400, 13107200, "Python runtime", [] { return 80; });
  now_ = t0_ + seconds(4);
  p.Tick();
  // One column less than the console: the bar gives up two cells, and the
  // padding wipes to the end of the row.
  EXPECT_EQ(out_, "\r  Python runtime: " + Blocks(11, 11) +
                      "  50.0% (12.5 MB / 25.0 MB, 3.1 MB/s)");
  out_.clear();
  ProgressReader count = Make(-1, 1536, "Velk app", [] { return 40; });
  count.Finish();
  EXPECT_EQ(out_, "\r  Velk app: 1.5 KB downloaded" + std::string(10, ' ') + "\n");
}

TEST(FitLineTest, ShortensTheBarFirstThenTheLabel) {
  const LineParts parts{"Python runtime", 50.0, " 50.0% (12.5 MB / 25.0 MB, 3.1 MB/s)"};
  const std::string tail = parts.tail;
  struct Case { int columns; std::string want; };
  // The line is one character narrower than the console. The bar shrinks cell by cell down to
  // four, which needs 62 columns; at 61 it goes entirely and blanks fill the gap. From 54 on the
  // label loses its last characters, at 41 it disappears, and after that the figures themselves
  // are cut.
  const Case cases[] = {
      {200, "  Python runtime: " + Blocks(12, 12) + " " + tail + std::string(118, ' ')},
      {82, "  Python runtime: " + Blocks(12, 12) + " " + tail},
      {81, "  Python runtime: " + Blocks(11, 12) + " " + tail},
      {80, "  Python runtime: " + Blocks(11, 11) + " " + tail},
      {62, "  Python runtime: " + Blocks(2, 2) + " " + tail},
      {61, "  Python runtime: " + tail + std::string(6, ' ')},
      {55, "  Python runtime: " + tail},
      {54, "  Python runtim: " + tail},
      {43, "  Py: " + tail},
      {42, "  P: " + tail},
      {41, "  " + tail + "  "},
      {20, "   50.0% (12.5 MB /"},
      {2, " "},
      {1, ""},
      {0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FitLine(parts, c.columns), c.want) << c.columns;
}

TEST(FitLineTest, NeverWiderThanTheConsole) {
  // The lines cover figures too long for narrow consoles, a line without a percentage and a label
  // whose letters take two bytes each, which fails if width is counted in bytes.
  const LineParts lines[] = {
      {"Native libraries", 100.0, "100.0% (1023.9 MB / 1023.9 MB, 1023.9 KB/s)"},
      {"Velk app", std::nullopt, "1023.9 KB downloaded"},
      {"Z\u00f6\u00eb", 3.0, "12 entries, 1.0 MB written"},
  };
  for (const LineParts& parts : lines) {
    for (int columns = 0; columns <= 300; ++columns) {
      EXPECT_EQ(Width(FitLine(parts, columns)), columns > 0 ? columns - 1 : 0)
          << parts.label << " at " << columns;
    }
  }
}

class ExtractLineTest : public ::testing::Test {
 protected:
  ExtractLine Make(std::optional<int> columns) {
    return ExtractLine("Velk app", [this] { return now_; },
                       [this](std::string_view s) { out_ += s; },
                       [columns] { return columns; });
  }
  sys::MonoTime t0_ = sys::MonoTime() + seconds(1000);
  sys::MonoTime now_ = t0_;
  std::string out_;
};

TEST_F(ExtractLineTest, AFileOrPipeGetsNothing) {
  {
    ExtractLine line = Make(std::nullopt);
    // Well past the interval, so it is the missing width that keeps the line silent and not the
    // clock.
    now_ += seconds(5);
    line.Update(10, 4096);
    line.Finish();
  }
  EXPECT_EQ(out_, "");
}

TEST_F(ExtractLineTest, ConsoleLineEvery200msThenEnded) {
  ExtractLine line = Make(50);
  now_ = t0_ + milliseconds(200);
  line.Update(3, 100);
  EXPECT_EQ(out_, "") << "exactly 200 ms: not yet";
  now_ = t0_ + milliseconds(201);
  line.Update(4, 2048);
  EXPECT_EQ(out_, "\r  Velk app: 4 entries, 2.0 KB written" + std::string(12, ' '));
  out_.clear();
  now_ = t0_ + milliseconds(300);
  // Only 99 ms after the line drawn at 201 ms. The counts are not shown yet, but Finish below must
  // use them.
  line.Update(1, 0);
  EXPECT_EQ(out_, "") << "counted from the last line";
  now_ = t0_ + milliseconds(350);
  line.Finish();
  // Finish draws without waiting for the interval, and a count of one takes the singular "entry".
  EXPECT_EQ(out_, "\r  Velk app: 1 entry, 0 B written" + std::string(17, ' ') + "\n");
}

TEST_F(ExtractLineTest, AFailureOnlyEndsADrawnLine) {
  {
    ExtractLine line = Make(80);
    line.Update(1, 1);
  }
  EXPECT_EQ(out_, "") << "nothing drawn within 200 ms";
  {
    ExtractLine line = Make(80);
    // Lets the update draw its line, so this time the destructor has one to end.
    now_ = t0_ + seconds(1);
    line.Update(7, 7);
    out_.clear();
  }
  EXPECT_EQ(out_, "\n");
}

TEST(MakeBarTest, Cells) {
  struct Case { double percent; int width; int full; };
  // Cells are rounded down: 4.16% of 24 is 0.998 and gives none, 4.17% is 1.0008 and gives one.
  // Percentages over 100 are capped, even 1e300, which would not fit an int, and a width of zero
  // leaves just the brackets.
  const Case cases[] = {
      {0, 24, 0},     {4.16, 24, 0},  {4.17, 24, 1},   {50, 24, 12},
      {99.9, 24, 23}, {100, 24, 24},  {250, 24, 24},   {1e300, 24, 24},
      {50, 10, 5},    {100, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeBar(c.percent, c.width), Blocks(c.full, c.width - c.full))
        << c.percent << "% of " << c.width;
  }
}

TEST(FormatBytesTest, Units) {
  struct Case { int64_t n; const char* want; };
  // The unit is chosen before rounding, so 1048575 is still KB and shows as 1024.0. GB has two
  // decimals and is the largest unit, which is why INT64_MAX comes out as billions of GB.
  const Case cases[] = {
      {-1, "-1 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {13107200, "12.5 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {5905580032, "5.50 GB"},
      {INT64_MAX, "8589934592.00 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace velk::download
