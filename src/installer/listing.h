// A payload's listing: every entry its archive put into the payload folder,
// kept beside the receipt as the record of what the installer owns there
// and of how it left it (its format: extract/listing.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "extract/listing.h"
#include "platform/layout.h"
#include "platform/owned_names.h"

namespace velk::installer {

using platform::ListingName;

Result<std::vector<extract::ListedEntry>> ReadListing(const std::string& path);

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
