#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "sys/stat_internal.h"
#include "sys/tree_stat.h"

namespace velk::sys {

// The folders from the base down to the last entry's, each open for
// lookups (O_PATH: nothing is read from them) and named by its element.
struct TreeStat::Open {
  struct Dir {
    std::string name;
    int fd;
  };
  std::vector<Dir> dirs;  // dirs[0] is the base, with no name

  ~Open() {
    for (const Dir& d : dirs) ::close(d.fd);
  }
};

TreeStat::TreeStat(std::string base) : base_(std::move(base)), open_(std::make_unique<Open>()) {}

TreeStat::~TreeStat() = default;

Result<FileInfo> TreeStat::Stat(std::string_view rel) {
  const auto whole = [&] { return sys::Stat(base_ + "/" + std::string(rel)); };
  std::vector<Open::Dir>& dirs = open_->dirs;
  if (dirs.empty()) {
    const int fd = ::open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return whole();
    dirs.push_back({std::string(), fd});
  }
  // Keep the open folders that this path shares with the last one.
  size_t depth = 1;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) break;
    const std::string_view element = rel.substr(start, slash - start);
    if (depth < dirs.size() && dirs[depth].name == element) {
      ++depth;
      start = slash + 1;
      continue;
    }
    while (dirs.size() > depth) {
      ::close(dirs.back().fd);
      dirs.pop_back();
    }
    std::string name(element);
    const int fd = ::openat(dirs.back().fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // A folder on the way that is missing, or not a folder, leaves every
    // entry below it missing; anything stranger is told as Stat tells it.
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Result<FileInfo>(FileInfo{}) : whole();
    dirs.push_back({std::move(name), fd});
    ++depth;
    start = slash + 1;
  }
  while (dirs.size() > depth) {
    ::close(dirs.back().fd);
    dirs.pop_back();
  }
  const std::string name(rel.substr(start));
  struct stat st;
  if (::fstatat(dirs.back().fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return InfoOf(st);
  if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
  return whole();
}

}  // namespace velk::sys
