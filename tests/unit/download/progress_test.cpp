#include "download/progress.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace velk::download {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Blocks(int full, int empty) {
  std::string s = "[";
  for (int i = 0; i < full; ++i) s += "\u2588";
  for (int i = 0; i < empty; ++i) s += "\u00b7";
  return s + "]";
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
    if (reads.empty()) return size_t{0};
    Step step = reads.front();
    reads.pop_front();
    if (step.error) return Error(step.error, ErrorKind::kUnexpectedEnd);
    EXPECT_LE(step.n, out.size());
    return step.n;
  }
};

// A progress reader on a clock that stands still until the test moves it,
// writing into a string.
class ProgressTest : public ::testing::Test {
 protected:
  progressReader Make(int64_t total, int64_t read = 0, std::string label = "Python runtime") {
    return progressReader(body_, total, read, t0_, std::move(label), t0_,
                          [this] { return now_; }, [this](std::string_view s) { out_ += s; });
  }
  // Reads once with the clock at t0 + `at`; returns what was written.
  std::string ReadAt(progressReader& p, milliseconds at, size_t n = 100) {
    now_ = t0_ + at;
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
  progressReader p = Make(26214400, 13107200);
  now_ = t0_ + seconds(4);
  p.tick();
  EXPECT_EQ(out_, "\r  Python runtime: " + Blocks(12, 12) +
                      "  50.0% (12.5 MB / 25.0 MB, 3.1 MB/s)         ");
}

TEST_F(ProgressTest, LineFollowsOnlyStrictlyMoreThan200ms) {
  progressReader p = Make(1000);
  EXPECT_EQ(ReadAt(p, milliseconds(200)), "");  // exactly 200 ms: not yet
  std::string line = ReadAt(p, milliseconds(201));
  EXPECT_EQ(line, "\r  Python runtime: " + Blocks(4, 20) +
                      "  20.0% (200 B / 1000 B, 995 B/s)         ");
  // The interval counts from the last line, not from the start.
  EXPECT_EQ(ReadAt(p, milliseconds(401)), "");
  EXPECT_NE(ReadAt(p, milliseconds(402)), "");
  EXPECT_EQ(p.read(), 400);
}

TEST_F(ProgressTest, ReadPassesCountsAndErrorsThrough) {
  progressReader p = Make(-1);
  body_.reads = {{7}, {0, "connection reset"}};
  char buf[16];
  Result<size_t> first = p.Read(buf);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 7u);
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
    progressReader p = Make(total, 1536, "Velk app");
    now_ = t0_ + seconds(3);
    p.finish();
    EXPECT_EQ(out_, "\r  Velk app: 1.5 KB downloaded\n") << total;
  }
}

TEST_F(ProgressTest, FinishWritesTheLineAndALineFeedWhateverTheTime) {
  progressReader p = Make(3145728, 3145728);
  now_ = t0_ + milliseconds(1);  // well inside 200 ms
  p.finish();
  EXPECT_EQ(out_, "\r  Python runtime: " + Blocks(24, 0) +
                      " 100.0% (3.0 MB / 3.0 MB, 2.93 GB/s)         \n");
}

TEST_F(ProgressTest, NoTimeElapsedShowsZeroSpeed) {
  progressReader p = Make(10, 10);
  p.finish();  // the clock has not moved since the start
  EXPECT_EQ(out_, "\r  Python runtime: " + Blocks(24, 0) +
                      " 100.0% (10 B / 10 B, 0 B/s)         \n");
}

TEST_F(ProgressTest, MoreThanAnnouncedKeepsTheBarFull) {
  progressReader p = Make(100, 150);
  now_ = t0_ + seconds(1);
  p.tick();
  EXPECT_EQ(out_, "\r  Python runtime: " + Blocks(24, 0) +
                      " 150.0% (150 B / 100 B, 150 B/s)         ");
}

TEST_F(ProgressTest, PercentFieldIsFiveWide) {
  progressReader p = Make(40, 3);
  now_ = t0_ + seconds(1);
  p.tick();
  EXPECT_EQ(out_, "\r  Python runtime: " + Blocks(1, 23) +
                      "   7.5% (3 B / 40 B, 3 B/s)         ");
}

TEST(MakeBarTest, Cells) {
  struct Case { double percent; int width; int full; };
  const Case cases[] = {
      {0, 24, 0},     {4.16, 24, 0},  {4.17, 24, 1},   {50, 24, 12},
      {99.9, 24, 23}, {100, 24, 24},  {250, 24, 24},   {1e300, 24, 24},
      {50, 10, 5},    {100, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(makeBar(c.percent, c.width), Blocks(c.full, c.width - c.full))
        << c.percent << "% of " << c.width;
  }
}

TEST(FmtBytesTest, Units) {
  struct Case { int64_t n; const char* want; };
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
  for (const Case& c : cases) EXPECT_EQ(fmtBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace velk::download
