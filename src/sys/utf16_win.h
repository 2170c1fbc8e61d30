// UTF-8 <-> UTF-16 for the wide Windows API, and the \\?\ form that lets a
// long absolute path through.
#pragma once

#include <string>
#include <string_view>

namespace velk::sys {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The path in the form to hand to a wide file API: backslashes, and for an
// absolute path longer than MAX_PATH allows, the \\?\ (or \\?\UNC\) prefix.
std::wstring WinPath(std::string_view utf8);

// The text of a Windows error code, without a trailing line break.
std::string WinErrorText(unsigned long code);

}  // namespace velk::sys
