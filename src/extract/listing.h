// What one extraction put into its destination, entry by entry, gathered
// while the entries are written so that knowing it costs no walk over the
// tree afterwards. The installer keeps it as the record of what it owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unix_time.h"

namespace velk::extract {

enum class EntryType : char { kFile = 'f', kDirectory = 'd', kSymlink = 'l' };

struct ListedEntry {
  std::string path;  // relative to the destination, elements joined by '/'
  EntryType type = EntryType::kFile;
  uint64_t size = 0;              // bytes written (files only)
  std::optional<UnixTime> mtime;  // as set from the archive; none if it gave none
  std::string link_target;        // symbolic links only
};

class Listing {
 public:
  // Starts a listing afresh for an extraction into the clean destination
  // `base`, which every recorded target lies below.
  void Begin(std::string base) {
    base_ = std::move(base);
    entries_.clear();
  }

  // Records the entry written at `target` (a path below the base).
  void Add(std::string_view target, EntryType type, uint64_t size,
           std::optional<UnixTime> mtime, std::string_view link_target = {});

  // Sets the size of the last file recorded, once its data is written.
  void SetLastSize(uint64_t size);

  // The entries, each path once: where an archive wrote one name twice,
  // the later entry is what stands on disk. Sorted by path.
  std::vector<ListedEntry> Take();

 private:
  std::string base_;
  std::vector<ListedEntry> entries_;
};

}  // namespace velk::extract
