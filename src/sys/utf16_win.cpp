/*
 * Converts text between UTF-8 and the UTF-16 of the wide Windows API, and builds on that to
 * prepare paths and read system error messages. WinPath widens its input and WinErrorText narrows
 * the system's answer.
 */
#include "sys/utf16_win.h"

#include <windows.h>

#include "base/path.h"

namespace velk::sys {

// The first call measures, the second fills. Passing the length means the input needs no
// terminating NUL and none is counted. Empty input returns early because the API treats a length
// of 0 as an error.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                              static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), n);
  return out;
}

// Measures and fills like Widen; for CP_UTF8 the last two arguments must be null.
std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(),
                              static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                      out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring WinPath(std::string_view utf8) {
  std::wstring w = Widen(utf8);
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  // Below MAX_PATH (less room for a file name in a directory call) the
  // plain form works everywhere; relative paths cannot take the prefix.
  if (w.size() < 240 || w.rfind(L"\\\\?\\", 0) == 0) return w;
  if (!path::IsAbs(path::Flavor::kWindows, utf8)) return w;
  // The prefix turns off the API's own cleaning, so clean first.
  std::wstring clean = Widen(path::Clean(path::Flavor::kWindows, utf8));
  // A share keeps its name but trades the two leading backslashes for the prefix: \\srv\dir
  // becomes \\?\UNC\srv\dir, while C:\dir becomes \\?\C:\dir.
  if (clean.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + clean.substr(2);
  return L"\\\\?\\" + clean;
}

std::string WinErrorText(unsigned long code) {
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call store a new buffer's address here, hence the
  // cast of &buf and the LocalFree.
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    text = Narrow(std::wstring_view(buf, n));
    LocalFree(buf);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                           text.back() == ' ')) {
    text.pop_back();
  }
  // Covers both a failed lookup and a message of nothing but blanks.
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

}  // namespace velk::sys
