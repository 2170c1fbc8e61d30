#include <windows.h>

#include "sys/console.h"
#include "sys/utf16_win.h"

namespace velk::sys {

void Write(Stream s, std::string_view utf8) {
  HANDLE h = GetStdHandle(s == Stream::kStdout ? STD_OUTPUT_HANDLE
                                               : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 as the characters themselves, whatever its
    // code page.
    std::wstring w = Widen(utf8);
    const wchar_t* p = w.data();
    size_t left = w.size();
    while (left > 0) {
      DWORD done = 0;
      DWORD chunk = static_cast<DWORD>(left > 8192 ? 8192 : left);
      if (!WriteConsoleW(h, p, chunk, &done, nullptr) || done == 0) return;
      p += done;
      left -= done;
    }
    return;
  }
  // A file or a pipe gets the UTF-8 bytes.
  while (!utf8.empty()) {
    DWORD done = 0;
    DWORD chunk = static_cast<DWORD>(utf8.size() > (1u << 20) ? (1u << 20) : utf8.size());
    if (!WriteFile(h, utf8.data(), chunk, &done, nullptr) || done == 0) return;
    utf8.remove_prefix(done);
  }
}

}  // namespace velk::sys
