/*
 * Decides whether a failed HTTP attempt deserves another and how long to wait first, and reads the
 * two response headers that retrying and resuming need. The Retrier holds the attempt count and
 * the jitter state for one operation. Each call to Again parses the Retry-After text, hands the
 * result to PauseBefore, writes the retry line and then waits. It does not test the cause itself,
 * so callers sort failures with IsTransient or IsTransientStatus first.
 */
#include "sys/http_retry.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <utility>

#include "base/text.h"

namespace velk::sys {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Digits only, at most 18 of them: values that far from int64's limit
// leave room for the sums made with them. nullopt otherwise.
std::optional<int64_t> Number(std::string_view s) {
  if (s.size() > 18) return std::nullopt;
  std::optional<uint64_t> v = text::ParseDecimal(s);
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1994-11-06: era 4, yoe 394, doy 250 and doe 144155, which gives day 9075.
  return era * 146097 + doe - 719468;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", the one date form servers send today.
std::optional<int64_t> ParseHttpDate(std::string_view s) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first because the indexing and substr(25) below rely on it. The weekday's
  // name is not checked.
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' ||
      s[16] != ' ' || s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto day = Number(s.substr(5, 2));
  auto year = Number(s.substr(12, 4));
  auto hour = Number(s.substr(17, 2));
  auto minute = Number(s.substr(20, 2));
  auto second = Number(s.substr(23, 2));
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), s.substr(8, 3));
  if (!day || !year || !hour || !minute || !second || month == std::end(kMonths) ||
      *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const int64_t days = DaysFromCivil(*year, month - std::begin(kMonths) + 1, *day);
  // The example date gives 9075 * 86400 + 31777 = 784111777.
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace

bool IsTransientStatus(int status) {
  switch (status) {
    case 408: case 429: case 500: case 502: case 503: case 504: return true;
    default: return false;
  }
}

bool IsTransient(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::kNetwork:
    case ErrorKind::kTimeout:
    case ErrorKind::kStalled:
    case ErrorKind::kUnexpectedEnd:
      return true;
    default:
      return false;
  }
}

std::optional<seconds> ParseRetryAfter(std::string_view value,
                                       std::chrono::system_clock::time_point now) {
  value = text::Trim(value);
  if (auto delta = Number(value)) return seconds(*delta);
  auto at = ParseHttpDate(value);
  if (!at) return std::nullopt;
  const int64_t now_s =
      std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
  return seconds(std::max<int64_t>(0, *at - now_s));
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = text::Trim(value);
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() || value.substr(0, kUnit.size()) != kUnit) {
    return std::nullopt;
  }
  value.remove_prefix(kUnit.size());
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto first = Number(value.substr(0, dash));
  auto last = Number(value.substr(dash + 1, slash - dash - 1));
  std::string_view complete_text = value.substr(slash + 1);
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{*first, *last, -1};
  if (complete_text != "*") {
    auto complete = Number(complete_text);
    // Positions count from 0 and `last` is inclusive, so "bytes 0-99/100" passes and "bytes
    // 0-99/99" does not.
    if (!complete || *complete <= *last) return std::nullopt;
    r.complete = *complete;
  }
  return r;
}

milliseconds PauseBefore(int next, std::optional<seconds> retry_after,
                         seconds max_retry_after, double jitter) {
  // Compared in seconds before the conversion to milliseconds, so a huge header value cannot
  // overflow under a modest cap. The server's figure gets no jitter.
  if (retry_after && *retry_after <= max_retry_after) return *retry_after;
  // The clamp keeps the shift valid for any `next`; growth stops at 2^20 seconds.
  const int doublings = std::clamp(next - 2, 0, 20);
  const double base = 1000.0 * static_cast<double>(int64_t{1} << doublings);
  // Attempt 4 with jitter 0.5 gives 4000 * 1.05 = 4200 ms.
  return milliseconds(std::llround(base * (1 + std::clamp(jitter, -1.0, 1.0) / 10)));
}

Retrier::Retrier(const RetryPolicy& policy, std::string label, LineSink err)
    : policy_(policy), label_(std::move(label)), err_(std::move(err)),
      jitter_state_(std::random_device()() | 1) {}

bool Retrier::Again(const Error& cause, std::string_view retry_after) {
  if (attempt_ >= policy_.attempts) return false;
  // Counted before the pause, so both the pause and the line refer to the coming attempt.
  ++attempt_;
  // xorshift32: a little spread so that many clients do not come back at
  // the same instant.
  jitter_state_ ^= jitter_state_ << 13;
  jitter_state_ ^= jitter_state_ >> 17;
  jitter_state_ ^= jitter_state_ << 5;
  // Maps the nonzero 32-bit state to between -1 and 1.
  const double jitter = static_cast<double>(jitter_state_) / 2147483648.0 - 1;
  const milliseconds pause =
      PauseBefore(attempt_, ParseRetryAfter(retry_after, std::chrono::system_clock::now()),
                  policy_.max_retry_after, jitter);
  const long long shown = (pause.count() + 500) / 1000;
  err_("  retrying " + label_ + " in " + std::to_string(shown) + "s (attempt " +
       std::to_string(attempt_) + " of " + std::to_string(policy_.attempts) + "): " + cause.text() +
       "\n");
  // Only the real wait is scaled: with `second` at 10 ms, a 2000 ms pause lasts 20 ms and the line
  // still says 2s.
  const milliseconds real(pause.count() * policy_.second.count() / 1000);
  if (policy_.sleep) {
    policy_.sleep(real);
  } else if (policy_.cancel) {
    policy_.cancel->WaitFor(real);
  } else {
    std::this_thread::sleep_for(real);
  }
  return true;
}

}  // namespace velk::sys
