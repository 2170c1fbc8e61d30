#include "extract/selection.h"

#include <algorithm>

#include <utility>

#include "base/path.h"

namespace velk::extract {

Selection::Selection(const std::vector<std::string>& paths, std::string intact_dir)
    : paths_(paths), intact_dir_(std::move(intact_dir)) {
  std::sort(paths_.begin(), paths_.end());
  paths_.erase(std::unique(paths_.begin(), paths_.end()), paths_.end());
}

bool Selection::Has(std::string_view rel) const {
  return std::binary_search(paths_.begin(), paths_.end(), rel, std::less<>());
}

std::string Selection::Intact(std::string_view rel) const {
  // Joining cleans: the '/' of a listing's path become the system's.
  return path::Join({intact_dir_, std::string(rel)});
}

std::string RelativeEntryPath(std::string_view base, std::string_view target) {
  // The destination itself ("./" in many archives) is not an entry of it.
  if (target.size() <= base.size() + 1) return {};
  std::string rel(target.substr(base.size() + 1));
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

}  // namespace velk::extract
