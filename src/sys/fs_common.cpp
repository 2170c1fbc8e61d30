// Platform-independent parts of the file-system layer.
#include "base/path.h"
#include "sys/fs.h"
#include "sys/fs_internal.h"

namespace velk::sys {

bool EndsInDotElement(const std::string& p) {
  if (p == ".") return true;
  if (p.size() < 2 || p.back() != '.') return false;
  return path::IsSeparator(path::kNative, p[p.size() - 2]);
}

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

}  // namespace velk::sys
