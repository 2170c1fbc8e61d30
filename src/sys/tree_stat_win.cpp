#include <utility>

#include "base/path.h"
#include "sys/tree_stat.h"

namespace velk::sys {

// Windows has no lookup from an open folder that is cheaper than a whole
// path: every entry is a Stat of its own.
struct TreeStat::Open {};

TreeStat::TreeStat(std::string base) : base_(std::move(base)) {}

TreeStat::~TreeStat() = default;

Result<FileInfo> TreeStat::Stat(std::string_view rel) {
  // Joining cleans: the '/' of `rel` become backslashes.
  return sys::Stat(path::Join({base_, std::string(rel)}));
}

}  // namespace velk::sys
