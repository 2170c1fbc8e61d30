#include <windows.h>

#include "sys/console.h"
#include "sys/utf16_win.h"

namespace velk::sys {

namespace {

HANDLE StdHandle(Stream s) {
  return GetStdHandle(s == Stream::kStdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

void Write(Stream s, std::string_view utf8) {
  HANDLE h = StdHandle(s);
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

std::optional<int> Columns(Stream s) {
  HANDLE h = StdHandle(s);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::nullopt;
  CONSOLE_SCREEN_BUFFER_INFO info;
  // Only a console screen buffer answers; a file or a pipe does not.
  if (!GetConsoleScreenBufferInfo(h, &info)) return std::nullopt;
  // Text wraps at the buffer's width; a window narrower than that would
  // hide the line's end, so the narrower of the two counts.
  int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (info.dwSize.X > 0 && (columns <= 0 || info.dwSize.X < columns)) columns = info.dwSize.X;
  return columns > 0 ? columns : 80;
}

bool TakesCursorMovement(Stream) {
  // A Windows 10 console would, with ENABLE_VIRTUAL_TERMINAL_PROCESSING;
  // Wine's, where this build is tested, accepts that mode and still shows
  // the sequences as text. Lines that need no cursor movement are drawn
  // instead: one live line, the others in turn.
  return false;
}

}  // namespace velk::sys
