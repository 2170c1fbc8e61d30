/*
 * Reads the current directory in two calls, one for the size and one for the text.
 */
#include <windows.h>

#include <string>

#include "sys/cwd.h"
#include "sys/utf16_win.h"

namespace velk::sys {

Result<std::string> CurrentDir() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return Error("current directory: " + WinErrorText(GetLastError()));
  std::wstring w(n, L'\0');
  n = GetCurrentDirectoryW(n, w.data());
  if (n == 0) return Error("current directory: " + WinErrorText(GetLastError()));
  // The first count includes the terminating null and the second does not: for "C:\ab" they are 6
  // and 5.
  w.resize(n);
  return Narrow(w);
}

}  // namespace velk::sys
