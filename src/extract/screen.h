// What an archive may create below its destination, decided from names
// alone (no disk access), so that both the Linux and the Windows rules can
// be exercised on either host.
//
// Entry names and link names are split at slashes and at backslashes in
// both flavors: one archive is judged the same on every platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/path.h"

namespace velk::extract {

class Screen {
 public:
  Screen(path::Flavor flavor, std::string_view dest);

  // The clean destination every target is measured against.
  const std::string& base() const { return base_; }

  // Where an entry named `name` lands, or nothing when it must not be
  // written: it climbs out of the destination, or (Windows flavor) one of
  // its elements is a device name, holds a colon, or ends in a dot or a
  // blank.
  std::optional<std::string> Target(std::string_view name) const;

  // True when `target` is, or lies below, a link recorded with AddLink.
  bool AtOrBelowLink(std::string_view target) const;

  // Whether a symbolic link at `target` (as given by Target) may point at
  // `link_name`: not absolute, not leaving the destination, not walking
  // through a link made earlier nor standing where an earlier link name
  // walks through, and (Windows flavor) no device names or colons.
  bool LinkAllowed(std::string_view target, std::string_view link_name) const;

  // Records a link that now exists on disk at `target`.
  void AddLink(std::string_view target, std::string_view link_name);

  // For an error message: why Windows would not take `name` as it stands,
  // as " (reason)", or empty (the POSIX flavor, or a name that is refused
  // only for climbing out). WhyLink says it of a link's target.
  std::string Why(std::string_view name) const;
  std::string WhyLink(std::string_view link_name) const;

  // Records a regular file that this call wrote at `target`, which a hard
  // link may then name.
  void AddFile(std::string_view target);
  // Whether AddFile recorded `target`. Only a hash of each path is kept, so
  // that archives of many files cost little; a collision could only let a
  // hard link name another path inside the destination, where opening it
  // decides.
  bool HasFile(std::string_view target) const;

  // Whether two targets name one file (letter case aside on Windows).
  bool Same(std::string_view a, std::string_view b) const;
  // The form of `target` that is equal for two names of one file, for a
  // caller that keeps something per file.
  std::string FileKey(std::string_view target) const;

 private:
  bool Contained(std::string_view p) const;
  // Target of a name that cleaning would leave as it is, nearly every name
  // an archive holds ("./lib/x.py", "lib/"), put together without cleaning
  // the destination again; none for any other name.
  std::optional<std::string> PlainTarget(std::string_view name) const;
  bool IsLink(std::string_view p) const;
  std::string Key(std::string_view p) const;
  size_t FileHash(std::string_view target) const;
  // Calls visit(path) for each path that following `link_name` from `dir`
  // passes through on the way to its last element.
  template <class Visit>
  void Walk(const std::string& dir, std::string_view link_name, Visit visit) const;

  path::Flavor flavor_;
  std::string dest_;
  std::string base_;
  std::unordered_set<std::string> links_;   // by Key
  std::unordered_set<size_t> link_hashes_;  // of those keys
  std::vector<bool> link_lengths_;          // whether a key is this long
  std::unordered_set<std::string> walked_;  // by Key
  std::vector<size_t> files_;               // hashes of FileKey, sorted
  std::vector<size_t> recent_files_;        // and the newest, not yet
};

// A path element as Windows compares it: trailing dots and blanks dropped,
// letter case folded. On Windows the system's own upper-case table is used;
// elsewhere (where this serves only to test the Windows rules) ASCII.
std::string FoldWindowsElement(std::string_view element);

}  // namespace velk::extract
