#include "extract/listing.h"

#include <algorithm>

namespace velk::extract {

void Listing::Add(std::string_view target, EntryType type, uint64_t size,
                  std::optional<UnixTime> mtime, std::string_view link_target) {
  // The destination itself ("./" in many archives) is not an entry of it.
  if (target.size() <= base_.size() + 1) return;
  std::string rel(target.substr(base_.size() + 1));
  std::replace(rel.begin(), rel.end(), '\\', '/');
  entries_.push_back({std::move(rel), type, size, mtime, std::string(link_target)});
}

void Listing::SetLastSize(uint64_t size) {
  if (!entries_.empty()) entries_.back().size = size;
}

std::vector<ListedEntry> Listing::Take() {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const ListedEntry& a, const ListedEntry& b) { return a.path < b.path; });
  // Of equal paths the last one written wins.
  std::vector<ListedEntry> out;
  out.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && entries_[i + 1].path == entries_[i].path) continue;
    out.push_back(std::move(entries_[i]));
  }
  entries_.clear();
  return out;
}

}  // namespace velk::extract
