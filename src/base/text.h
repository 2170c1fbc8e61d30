// Small text helpers shared by messages and file formats.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::text {

// printf into a std::string. Only for our own fixed templates: outside text
// goes in through %s arguments, never as the template.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A text in double quotes with quotes, backslashes and unprintable
// characters escaped; printable non-ASCII UTF-8 is kept, invalid UTF-8 bytes
// come out as \xNN.
std::string Quote(std::string_view s);

// "[a b c]": a list of texts as one text.
std::string List(const std::vector<std::string>& items);

// ASCII only, whatever the locale: protocol names, hosts, hex digits,
// flags, drive letters, header values.
bool IsAsciiLetter(char c);
bool IsAsciiDigit(char c);
bool EqualFoldAscii(std::string_view a, std::string_view b);
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);

// s without the ASCII blanks (space, tab, CR, LF, VT, FF) at either end.
std::string_view Trim(std::string_view s);

// A whole text of ASCII decimal digits as a number no greater than max.
// Nothing else passes: no sign, no blank, no empty text, no overflow.
// Leading zeros are accepted.
std::optional<uint64_t> ParseDecimal(std::string_view s,
                                     uint64_t max = std::numeric_limits<uint64_t>::max());

// Backslash, tab, line feed and carriage return as \\ \t \n \r: the
// escaping of our line formats (listings, archive indexes), whose fields
// are separated by tabs and lines and may hold any other byte.
void AppendEscaped(std::string& out, std::string_view s);
// What AppendEscaped was given; none for an unknown escape, a backslash at
// the end or a bare carriage return.
std::optional<std::string> Unescape(std::string_view s);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets len;
// an invalid or truncated sequence gives -1 with len 1.
long DecodeUtf8(std::string_view s, size_t i, size_t* len);

}  // namespace velk::text
