// The entries an extraction is to write, named by their paths relative to
// its destination as listings write them; the others are read past. A
// repair unpacks the whole archive, since only that verifies it, yet
// writes only what was damaged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk::extract {

class Selection {
 public:
  // `intact_dir` holds the installed copy of the entries that are read
  // past: a selected hard link to one of them is copied from there.
  Selection(const std::vector<std::string>& paths, std::string intact_dir);

  bool Has(std::string_view rel) const;
  // The paths, sorted: a directory comes before what it holds.
  const std::vector<std::string>& paths() const { return paths_; }

  // Where the entry `rel` stands intact, in the system's form.
  std::string Intact(std::string_view rel) const;

 private:
  std::vector<std::string> paths_;
  std::string intact_dir_;
};

// The path of `target`, an entry's path below the destination `base`, as
// listings and selections write it: relative, elements joined by '/'.
// Empty for the destination itself.
std::string RelativeEntryPath(std::string_view base, std::string_view target);

}  // namespace velk::extract
