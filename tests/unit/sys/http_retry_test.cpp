/*
 * Pins down the rules for repeating an HTTP request: which statuses and errors are transient, how
 * Retry-After and Content-Range are read, and how long a pause lasts. The parser and pause checks
 * pass in the clock, cap and jitter, so they are exact and need no waiting. The Retrier tests then
 * join these rules, with a recorded sleep in one and a cancelled pause in the other. Hiding the
 * user information in URLs is checked on its own.
 */
#include "sys/http_retry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sys/url.h"

namespace velk::sys {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Retry, WhatIsTransient) {
  for (int code : {408, 429, 500, 502, 503, 504}) EXPECT_TRUE(IsTransientStatus(code)) << code;
  // Not every 5xx is worth another try: 501 and 505 are refused along with the successes,
  // redirects and client errors.
  for (int code : {200, 206, 301, 400, 401, 403, 404, 416, 501, 505}) {
    EXPECT_FALSE(IsTransientStatus(code)) << code;
  }
  EXPECT_TRUE(IsTransient(Error("refused", ErrorKind::kNetwork)));
  EXPECT_TRUE(IsTransient(Error("slow", ErrorKind::kStalled)));
  EXPECT_TRUE(IsTransient(Error("limit", ErrorKind::kTimeout)));
  EXPECT_TRUE(IsTransient(Error("cut", ErrorKind::kUnexpectedEnd)));
  // The kind of the cause decides, through any context.
  EXPECT_TRUE(IsTransient(Error::Wrap("GET x", Error("reset", ErrorKind::kNetwork))));
  // An error built without a kind does not count as transient.
  EXPECT_FALSE(IsTransient(Error("certificate not trusted")));
  EXPECT_FALSE(IsTransient(Error("bad URL", ErrorKind::kFormat)));
  EXPECT_FALSE(IsTransient(Error("disk full", ErrorKind::kAccessDenied)));
}

TEST(Retry, RetryAfter) {
  // 2015-10-21 07:28:00 UTC
  const auto now = std::chrono::system_clock::time_point(seconds(1445412480));
  // An empty optional means that the value is ignored. A date becomes its distance from `now`, so
  // 07:28:30 gives 30 seconds, and a past date gives 0 rather than a negative pause. The 2026 row
  // yields 321813120 seconds: the parser sets no cap, that is left to PauseBefore. Of the date
  // forms, the older one with a full weekday name is refused.
  struct {
    const char* value;
    std::optional<seconds> want;
  } cases[] = {
      {"0", seconds(0)},
      {" 120 ", seconds(120)},
      {"Wed, 21 Oct 2015 07:28:30 GMT", seconds(30)},
      {"Wed, 21 Oct 2015 07:27:00 GMT", seconds(0)},  // in the past
      {"Thu, 01 Jan 2026 00:00:00 GMT", seconds(1767225600 - 1445412480)},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"Wed, 21 Foo 2015 07:28:30 GMT", std::nullopt},
      {"Wednesday, 21-Oct-15 07:28:30 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
  }
}

TEST(Retry, ContentRange) {
  // `last` is inclusive, so 100-199 of 200 ends exactly at the final byte. An unknown total,
  // written as `*`, is reported as -1.
  struct {
    const char* value;
    bool ok;
    int64_t first, last, complete;
  } cases[] = {
      {"bytes 100-199/200", true, 100, 199, 200},
      {"bytes 0-0/*", true, 0, 0, -1},
      {" bytes 5-9/10 ", true, 5, 9, 10},
      {"bytes 100-199/150", false, 0, 0, 0},  // ends past the whole
      {"bytes 200-100/300", false, 0, 0, 0},
      {"bytes */200", false, 0, 0, 0},
      {"items 0-1/2", false, 0, 0, 0},
      {"bytes 1-2", false, 0, 0, 0},
      {"bytes -1-2/3", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<ContentRange> r = ParseContentRange(c.value);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!r) continue;
    EXPECT_EQ(r->first, c.first);
    EXPECT_EQ(r->last, c.last);
    EXPECT_EQ(r->complete, c.complete);
  }
}

TEST(Retry, PausesDoubleWithJitterAndHonourShortRetryAfter) {
  const seconds cap(30);
  // The pause before attempt n is 1 second doubled n - 2 times. The last argument is the jitter
  // from -1 to 1, worth up to a tenth either way: 4000 becomes 4400 at 1, and 1000 becomes 900 at
  // -1.
  EXPECT_EQ(PauseBefore(2, std::nullopt, cap, 0), milliseconds(1000));
  EXPECT_EQ(PauseBefore(3, std::nullopt, cap, 0), milliseconds(2000));
  EXPECT_EQ(PauseBefore(4, std::nullopt, cap, 0), milliseconds(4000));
  EXPECT_EQ(PauseBefore(4, std::nullopt, cap, 1), milliseconds(4400));
  EXPECT_EQ(PauseBefore(2, std::nullopt, cap, -1), milliseconds(900));
  // A Retry-After up to and including the cap replaces the doubled pause and takes no jitter. One
  // above the cap is dropped, so 31 seconds falls back to the 2000 of attempt 3.
  EXPECT_EQ(PauseBefore(3, seconds(30), cap, 1), milliseconds(30000));
  EXPECT_EQ(PauseBefore(3, seconds(31), cap, 0), milliseconds(2000));
}

TEST(Retry, RetrierWritesLinesAndStopsAfterTheLastAttempt) {
  RetryPolicy policy;
  // Shrinks the unit of the pauses, not the printed text: a pause announced as 1s sleeps about 10
  // milliseconds.
  policy.second = milliseconds(10);
  std::vector<milliseconds> slept;
  policy.sleep = [&](milliseconds d) { slept.push_back(d); };
  std::string err;
  Retrier r(policy, "Velk app", [&](std::string_view s) { err += s; });
  const Error cause("GET u returned 503");
  EXPECT_TRUE(r.Again(cause, ""));
  // The server's 7 seconds replace only this pause. The next goes back to the doubling by attempt
  // number, hence 4s and not something built on 7.
  EXPECT_TRUE(r.Again(cause, "7"));
  EXPECT_TRUE(r.Again(cause, ""));
  EXPECT_FALSE(r.Again(cause, ""));
  EXPECT_EQ(r.attempt(), 4);
  EXPECT_EQ(err,
            "  retrying Velk app in 1s (attempt 2 of 4): GET u returned 503\n"
            "  retrying Velk app in 7s (attempt 3 of 4): GET u returned 503\n"
            "  retrying Velk app in 4s (attempt 4 of 4): GET u returned 503\n");
  ASSERT_EQ(slept.size(), 3u);
  // One unit of 10 milliseconds, give or take a tenth of jitter. The second sleep is exactly 7 *
  // 10, as a Retry-After has no jitter.
  EXPECT_GE(slept[0], milliseconds(9));
  EXPECT_LE(slept[0], milliseconds(11));
  EXPECT_EQ(slept[1], milliseconds(70));
}

// A user's pause is seconds long; a request to end must not sit it out.
TEST(Retry, APauseEndsWhenCancelled) {
  for (const bool set_before : {true, false}) {
    SCOPED_TRACE(set_before ? "set before the pause" : "set during the pause");
    Cancel cancel;
    RetryPolicy policy;
    policy.cancel = &cancel;
    std::string err;
    Retrier r(policy, "manifest", [&](std::string_view s) { err += s; });
    if (set_before) cancel.Set();
    // The thread runs in both rounds, so the first one sets the flag twice. No ASSERT may stand
    // between here and the join: an early return would destroy a joinable thread, which ends the
    // program.
    std::thread setter([&] {
      std::this_thread::sleep_for(milliseconds(50));
      cancel.Set();
    });
    const auto start = std::chrono::steady_clock::now();
    // Again returns true even when the pause was cut short, and the attempt is counted. A caller
    // therefore cannot learn of the cancel from this result.
    EXPECT_TRUE(r.Again(Error("GET u returned 503"), "20"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(900));
    setter.join();
    EXPECT_EQ(r.attempt(), 2);
  }
}

TEST(RedactUrl, HidesUserinfoOnly) {
  // The part searched ends at the first `/`, `?` or `#` after the scheme, so an `@` beyond that
  // stays. The last `@` within it counts: `a@b@host` becomes `***@host`. Text without a scheme
  // before `//` comes back unchanged.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:pw@host/x", "http://***@host/x"},
      {"https://u@h:8443/p?q=a@b", "https://***@h:8443/p?q=a@b"},
      {"http://a@b@host/", "http://***@host/"},
      {"http://host/path@x", "http://host/path@x"},
      {"http://host?x@y", "http://host?x@y"},
      {"http://host#@frag", "http://host#@frag"},
      {"HTTP://p%40ss:w@h", "HTTP://***@h"},
      {"", ""},
      {"not a url@all", "not a url@all"},
      {"//u:p@h/x", "//u:p@h/x"},
      {"ftp://u:p@h/", "ftp://***@h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velk::sys
