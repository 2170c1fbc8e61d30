// Console output. Text is UTF-8; on a Windows console it is shown as the
// characters themselves, to a file or pipe it goes as UTF-8 bytes. Write
// failures are ignored: there is nowhere left to report them.
#pragma once

#include <optional>
#include <string_view>

namespace velk::sys {

enum class Stream { kStdout, kStderr };

void Write(Stream s, std::string_view utf8);
inline void Out(std::string_view utf8) { Write(Stream::kStdout, utf8); }
inline void Err(std::string_view utf8) { Write(Stream::kStderr, utf8); }

// The width in columns of the console or terminal that `s` shows on, or
// nothing when it goes to a file or a pipe. A terminal that reports no
// size counts as the classic 80 columns.
std::optional<int> Columns(Stream s);
inline std::optional<int> ErrColumns() { return Columns(Stream::kStderr); }

// Whether the terminal that `s` shows on takes ANSI cursor movement;
// false for a file, a pipe, and a Windows console.
bool TakesCursorMovement(Stream s);

}  // namespace velk::sys
