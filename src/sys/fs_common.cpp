// Platform-independent parts of the file-system layer.
#include "sys/fs.h"

namespace velk::sys {

Result<std::string> ReadFile(const std::string& p) {
  VELK_ASSIGN_OR_RETURN(auto f, OpenFile(p, OpenMode::kRead));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    VELK_ASSIGN_OR_RETURN(size_t n, f->Read(buf));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<std::string> ReadFile(const std::string& p, uint64_t max_bytes) {
  VELK_ASSIGN_OR_RETURN(auto f, OpenFile(p, OpenMode::kRead));
  auto too_large = [&] {
    return Error("read " + p + ": the file holds more than " + std::to_string(max_bytes) +
                     " bytes, more than it ever should",
                 ErrorKind::kTooLarge);
  };
  VELK_ASSIGN_OR_RETURN(uint64_t size, f->Size());
  if (size > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<size_t>(size));
  char buf[64 * 1024];
  // The size was only a promise: a file that grows meanwhile is still cut
  // off one byte past the bound.
  for (;;) {
    const uint64_t left = max_bytes - out.size();
    const size_t want = left < sizeof buf ? static_cast<size_t>(left) + 1 : sizeof buf;
    VELK_ASSIGN_OR_RETURN(size_t n, f->Read(std::span<char>(buf, want)));
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > max_bytes) return too_large();
  }
  return out;
}

}  // namespace velk::sys
