// A payload's listing: every entry its archive put into the payload folder,
// kept beside the receipt as the record of what the installer owns there
// and of how it left it (its format: extract/listing.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "extract/listing.h"
#include "platform/layout.h"
#include "platform/owned_names.h"

namespace velk::installer {

using platform::ListingName;

// The listing at `path`, read with the bound of the program's own records
// and decoded for a folder of `flavor`'s systems. A listing that does not
// decode fails with ErrorKind::kFormat, its text short enough for one line
// ("installed-app.list: line 7: the path \"../x\" leads outside its folder").
Result<std::vector<extract::ListedEntry>> ReadListing(const std::string& path,
                                                      path::Flavor flavor = path::kNative);

// The listed entries below `folder` that are missing or differ from what
// the listing recorded (another type, and for files another size or
// modification time), by their index in `entries`, in order. Entries that
// are not listed do not count: the application writes its byte-code
// caches and settings beside its files. A directory's or a link's time is
// not compared: adding a file changes the one, and Windows keeps the time
// a link was made at for the other.
Result<std::vector<size_t>> ChangedEntries(const std::string& folder,
                                           const std::vector<extract::ListedEntry>& entries);

}  // namespace velk::installer
