// Directory permissions from an archive, given once the archive is
// written, as GNU tar does: a directory that the archive makes read-only
// still takes the files that the archive puts into it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velk::extract {

class DirModes {
 public:
  // Remembers the permission that the archive gives the directory at
  // `path`; a later entry for the same directory wins.
  void Add(std::string path, unsigned perm);

  // Gives every remembered directory its permission, deepest first, with
  // the owner's read, write and search kept (a directory that locks out
  // its owner is of no use to an installed program) and the process's
  // umask applied, as creating it would have. Nothing on Windows.
  Status Apply();

 private:
  std::vector<std::pair<std::string, unsigned>> dirs_;
};

}  // namespace velk::extract
