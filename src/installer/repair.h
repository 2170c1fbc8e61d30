// A payload installed from the very archive the manifest names, damaged
// since: its archive is unpacked again (only that verifies it), but only
// the entries that are missing or changed are written and put in place;
// what is intact stays where it is.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "extract/listing.h"

namespace velk::installer {

// The paths to write again: the entries at `changed` (indexes into
// `entries`), and every listed entry below a changed directory, since a
// directory that is missing or replaced brings back all it held. Sorted,
// so parents come first.
std::vector<std::string> DamagedPaths(const std::vector<extract::ListedEntry>& entries,
                                      const std::vector<size_t>& changed);

// Moves the entries `paths` (as DamagedPaths gives them) from `staged`,
// where an extraction limited to them wrote them, into the payload folder
// `folder`, replacing what stands there. A directory that is not there is
// moved whole, with what it holds. Each entry takes one rename, so an
// interrupted repair leaves entries either damaged or mended, and the next
// run mends the rest.
//
// When `staged` lacks one of `paths`, the archive does not hold what the
// listing names: that fails with ErrorKind::kFormat, as a listing that
// does not decode does, before anything is moved, and the payload is to be
// installed whole. Other failures are the system's.
Status PutInPlace(const std::string& staged, const std::string& folder,
                  const std::vector<std::string>& paths);

}  // namespace velk::installer
