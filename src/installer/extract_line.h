// One payload's extraction as the user watches it.
#pragma once

#include <string>

#include "archive/tar_index.h"
#include "base/error.h"
#include "installer/stream_extract.h"

namespace velk::installer {

// extract::Archive, with a live line on standard error while it runs when
// that is a console: entries and bytes written so far under `label`. A file
// or a pipe sees nothing more than before.
// With `index`, the archive is unpacked segment by segment on every core.
Status ExtractShowingProgress(const std::string& label, const std::string& archive,
                              const std::string& dest, extract::Listing* listing = nullptr,
                              const extract::Selection* only = nullptr,
                              const archive::TarIndex* index = nullptr);

// The same for an archive unpacked while it streamed in: waits for the
// unpacking to end, with the live line meanwhile.
Status WaitShowingProgress(const std::string& label, StreamedExtraction& stream);

}  // namespace velk::installer
