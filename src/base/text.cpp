/*
 * Turns bytes into printable text and back, working on plain bytes with no locale. Quote walks its
 * input through DecodeUtf8 and lets IsPrintable choose between copying a character and writing an
 * escape built by Printf. AppendEscaped and Unescape are a pair: what the first writes, the second
 * reads back unchanged. The case, trimming and comparing helpers touch ASCII alone, so bytes of
 * 0x80 and above pass through as they are. Nothing here keeps state between calls.
 */
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace velk::text {
namespace {

// Code points that are not shown as themselves: controls, format
// characters, separators other than the ASCII space, private use and
// non-characters. Everything else that decodes is printed as is.
bool IsPrintable(long r) {
  // Expects a value DecodeUtf8 accepted, so surrogates and values above 0x10ffff need no test
  // here.
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r <= 0x9f) return false;
  switch (r) {
    case 0xa0: case 0xad: case 0x1680: case 0x180e: case 0x2028:
    case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
      return false;
    default:
      break;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x202a && r <= 0x202e) return false;
  if (r >= 0x2060 && r <= 0x206f) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  // Masking off the plane catches the last two code points of every plane at once: 0x1fffe &
  // 0xfffe is 0xfffe, and so is 0x1ffff & 0xfffe.
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xfdd0 && r <= 0xfdef) return false;
  if (r >= 0xf0000) return false;
  return true;
}

}  // namespace

std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up the list it is given, so it gets a copy and args stays fresh for
  // the writing pass.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // One byte more than the text, because vsnprintf also writes a terminating zero; the second
    // resize drops it. A negative n, a formatting error, leaves the result empty.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

// Needs i < s.size(). Failure returns -1 with *len still 1, so a caller can step over one bad byte
// and try again at the next.
long DecodeUtf8(std::string_view s, size_t i, size_t* len) {
  *len = 1;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return c;
  size_t need;
  long r;
  long min;
  // Each lead byte gives its payload bits and the smallest value its length may encode. 0xc0 and
  // 0xc1 could only start overlong forms, and 0xf5 and up would pass 0x10ffff, so they are refused
  // here.
  if (c >= 0xc2 && c <= 0xdf) { need = 1; r = c & 0x1f; min = 0x80; }
  else if (c >= 0xe0 && c <= 0xef) { need = 2; r = c & 0x0f; min = 0x800; }
  else if (c >= 0xf0 && c <= 0xf4) { need = 3; r = c & 0x07; min = 0x10000; }
  else return -1;
  if (i + need >= s.size()) return -1;  // truncated sequence
  for (size_t k = 1; k <= need; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xc0) != 0x80) return -1;
    // Six bits per continuation byte: e2 82 ac starts with r = 2, becomes 0x82, then 0x20ac.
    r = (r << 6) | (cc & 0x3f);
  }
  // Refuses overlong forms (e0 80 80 gives 0, below 0x800), surrogates and values past the Unicode
  // range.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return -1;
  *len = need + 1;
  return r;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    long r = DecodeUtf8(s, i, &len);
    if (r < 0) {
      // The cast keeps a byte such as 0xff from being sign-extended to ffffffff where char is
      // signed.
      out += Printf("\\x%02x", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(r)) {
          // Copies the original bytes, so valid text is never re-encoded.
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          out += Printf("\\x%02x", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += Printf("\\u%04x", static_cast<unsigned>(r));
        } else {
          out += Printf("\\U%08x", static_cast<unsigned>(r));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

namespace {

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The size check comes first, which keeps b[i] in range in the loop.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

// The result is a view into the caller's bytes; input of nothing but blanks gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> ParseDecimal(std::string_view s, uint64_t max) {
  // from_chars into an unsigned type takes no sign and skips no blank; it
  // reports overflow and where the digits stop, so the rest is ours to check.
  uint64_t value = 0;
  const char* end = s.data() + s.size();
  auto [stop, err] = std::from_chars(s.data(), end, value);
  // max itself is accepted, and so are leading zeros: "007" gives 7. "12x" fails because stop
  // rests on the x.
  if (s.empty() || err != std::errc() || stop != end || value > max) return std::nullopt;
  return value;
}

// Escaping the backslash too keeps the mapping reversible: a backslash followed by the letter t
// becomes two backslashes and t, distinct from an escaped tab.
void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

std::optional<std::string> Unescape(std::string_view s) {
  // Nearly every path of a real tree holds none of the four: a runtime's
  // listing is read on every run. A bare carriage return is never written,
  // and would sort differently from its escape.
  // One pass: find_first_of looks each byte up in its set with a call.
  const auto special =
      std::find_if(s.begin(), s.end(), [](char c) { return c == '\\' || c == '\r'; });
  if (special == s.end()) return std::string(s);
  // Searching from special is enough, since no carriage return can come before it.
  if (std::find(special, s.end(), '\r') != s.end()) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Moves on to the letter after the backslash, which the loop's own step then passes; a
    // backslash at the very end has no letter and fails.
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace velk::text
