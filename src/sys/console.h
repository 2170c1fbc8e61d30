// Console output. Text is UTF-8; on a Windows console it is shown as the
// characters themselves, to a file or pipe it goes as UTF-8 bytes. Write
// failures are ignored: there is nowhere left to report them.
#pragma once

#include <string_view>

namespace velk::sys {

enum class Stream { kStdout, kStderr };

void Write(Stream s, std::string_view utf8);
inline void Out(std::string_view utf8) { Write(Stream::kStdout, utf8); }
inline void Err(std::string_view utf8) { Write(Stream::kStderr, utf8); }

}  // namespace velk::sys
