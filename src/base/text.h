// Small text helpers shared by messages and file formats.
#pragma once

#include <cstdarg>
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

// ASCII letter case only: protocol names, hosts, hex digits, flags.
bool EqualFoldAscii(std::string_view a, std::string_view b);
std::string ToLowerAscii(std::string_view s);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets len;
// an invalid or truncated sequence gives -1 with len 1.
long DecodeUtf8(std::string_view s, size_t i, size_t* len);

}  // namespace velk::text
