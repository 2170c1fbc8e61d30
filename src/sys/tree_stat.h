// Stat for the many entries of one tree, as the installer checks an
// installed payload against its listing on every run: tens of thousands
// of lookups, where walking each full path again from the root costs more
// than the lookup of the entry itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/fs.h"

namespace velk::sys {

class TreeStat {
 public:
  explicit TreeStat(std::string base);
  ~TreeStat();
  TreeStat(const TreeStat&) = delete;
  TreeStat& operator=(const TreeStat&) = delete;

  // sys::Stat of `rel` below the base, its elements joined by '/'. Where
  // the system can look a name up from an open folder, the folders of the
  // last path stay open, so entries taken in path order are each one
  // lookup. One object per thread.
  Result<FileInfo> Stat(std::string_view rel);

 private:
  struct Open;
  std::string base_;
  std::unique_ptr<Open> open_;
};

}  // namespace velk::sys
