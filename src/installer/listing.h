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

namespace velk::installer {

// "installed-python.list" for the payload folder "python".
std::string ListingName(const platform::Payload& payload);

Result<std::vector<extract::ListedEntry>> ReadListing(const std::string& path);

// How many listed entries below `folder` are missing or differ from what
// the listing recorded: another type, and for files another size or
// modification time. Entries that are not listed do not count: the
// application writes its byte-code caches and settings beside its files.
// A directory's or a link's time is not compared: adding a file changes
// the one, and Windows keeps the time a link was made at for the other.
Result<uint64_t> CountChanged(const std::string& folder,
                              const std::vector<extract::ListedEntry>& entries);

}  // namespace velk::installer
