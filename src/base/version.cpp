/*
 * Orders two version texts by splitting each into dot-separated parts and comparing them pairwise.
 * Compare returns kUnknown as soon as Parse rejects either text, so the comparison helpers can
 * rely on all-digit numbers and non-empty identifiers. The parts are views into the caller's text,
 * which must outlive any Parsed made from it.
 */
#include "base/version.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.h"

namespace velk::version {
namespace {

using text::IsAsciiDigit;
using text::IsAsciiLetter;

// An empty pre_release means a release: SplitDots returns at least one part, so a text with a dash
// never leaves the list empty.
struct Parsed {
  std::vector<std::string_view> numbers;
  std::vector<std::string_view> pre_release;
};

bool IsNumeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) if (!IsAsciiDigit(c)) return false;
  return true;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = IsAsciiDigit(c) || IsAsciiLetter(c) || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and the checks in Parse then reject the
// text.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

std::optional<Parsed> Parse(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  Parsed p;
  // Build data must be cut off before the search for a dash, since it may hold one: "1.0+a-b" has
  // no pre-release.
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : SplitDots(v.substr(plus + 1))) {
      if (!IsIdentifier(id)) return std::nullopt;
    }
    v = v.substr(0, plus);
  }
  // Only the first dash separates; "1.0-rc-1" has the single identifier "rc-1".
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    p.pre_release = SplitDots(v.substr(dash + 1));
    for (std::string_view id : p.pre_release) {
      if (!IsIdentifier(id)) return std::nullopt;
    }
    v = v.substr(0, dash);
  }
  p.numbers = SplitDots(v);
  for (std::string_view n : p.numbers) {
    if (!IsNumeric(n)) return std::nullopt;
  }
  return p;
}

// -1, 0 or 1. Numbers of any length: no overflow.
int CompareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  // Without leading zeros, more digits means a larger number: "010" becomes "10" and beats "9". At
  // equal length, text order is numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int CompareIdentifiers(std::string_view a, std::string_view b) {
  const bool na = IsNumeric(a), nb = IsNumeric(b);
  if (na && nb) return CompareNumbers(a, b);
  if (na != nb) return na ? -1 : 1;  // numeric identifiers come first
  // Byte order is case-sensitive: "RC" sorts before "beta".
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int CompareParsed(const Parsed& a, const Parsed& b) {
  const size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    std::string_view x = i < a.numbers.size() ? a.numbers[i] : "0";
    std::string_view y = i < b.numbers.size() ? b.numbers[i] : "0";
    if (int c = CompareNumbers(x, y); c != 0) return c;
  }
  // A release comes after its own pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : a.pre_release.empty() ? 1 : -1;
  }
  const size_t m = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < m; ++i) {
    if (int c = CompareIdentifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // When all shared identifiers tie, the longer list is newer: "1.0-rc" comes before "1.0-rc.1".
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace

Order Compare(std::string_view a, std::string_view b) {
  std::optional<Parsed> pa = Parse(a), pb = Parse(b);
  if (!pa || !pb) return Order::kUnknown;
  int c = CompareParsed(*pa, *pb);
  return c < 0 ? Order::kOlder : c > 0 ? Order::kNewer : Order::kSame;
}

}  // namespace velk::version
