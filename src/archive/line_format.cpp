/*
 * Reads and writes single fields of the line formats: numbers, digests and escaped names. Number
 * and Digest answer a bad field with an empty optional and leave the error's wording to their
 * caller, while Name builds the whole error through AtLine. Nothing is kept between calls.
 */
#include "archive/line_format_internal.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace velk::archive::line_format {
Error AtLine(size_t line, std::string_view what) {
  return Error("line " + std::to_string(line) + ": " + std::string(what), ErrorKind::kFormat);
}

std::optional<uint64_t> Number(std::string_view s, uint64_t max) {
  // A lone "0" passes the length test and "07" does not.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  return text::ParseDecimal(s, max);
}

namespace {

// The value of each lower-case hexadecimal digit, 16 for any other byte: a
// runtime's index holds tens of thousands of digests.
constexpr std::array<uint8_t, 256> kHexValues = [] {
  std::array<uint8_t, 256> values{};
  // 16 is a bit that no digit's value (0 to 15) has, so Digest can tell a bad byte by that bit
  // alone.
  values.fill(16);
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<uint8_t>(c - 'a' + 10);
  return values;
}();

}  // namespace

std::optional<std::array<uint8_t, 32>> Digest(std::string_view s) {
  std::array<uint8_t, 32> digest;
  if (s.size() != 2 * digest.size()) return std::nullopt;
  // Gathers the bad bit over all 32 bytes and is tested once, after the loop. "a7" gives 10 << 4 |
  // 7 = 167 and leaves it at 0.
  unsigned bad = 0;
  for (size_t i = 0; i < digest.size(); ++i) {
    const uint8_t hi = kHexValues[static_cast<unsigned char>(s[2 * i])];
    const uint8_t lo = kHexValues[static_cast<unsigned char>(s[2 * i + 1])];
    bad |= (hi | lo) & 16u;
    digest[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (bad) return std::nullopt;
  return digest;
}

void AppendDigest(std::string& out, const std::array<uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
}

Result<std::string> Name(size_t line, std::string_view field, std::string_view what, size_t max) {
  const std::string the = "the " + std::string(what);
  std::optional<std::string> name = text::Unescape(field);
  if (!name) return AtLine(line, the + " has a bad escape");
  if (name->find('\0') != std::string::npos) return AtLine(line, the + " holds a NUL byte");
  // Measured after unescaping: `max` bounds the name itself, not its longer escaped text.
  if (name->size() > max) {
    return AtLine(line, the + " is longer than " + std::to_string(max) + " bytes");
  }
  return std::move(*name);
}

}  // namespace velk::archive::line_format
