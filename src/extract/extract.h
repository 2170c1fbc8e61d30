// Unpacks downloaded archives into a directory, refusing every entry that
// would land outside it.
#pragma once

#include <string>

#include "base/error.h"

namespace velk::extract {

// Creates `dest` (and its parents) and unpacks `archive` into it, choosing
// the format by the name's ending: ".tar.gz" or ".tgz", then ".zip" (case
// matters). Any other name fails with "unknown archive type: <archive>".
Status Archive(const std::string& archive, const std::string& dest);

// Unpacks a gzip-compressed tar archive into `dest`, which the entries'
// own directories are made below. Files, directories and symbolic links
// are created; other entry types are passed over.
Status TarGz(const std::string& archive, const std::string& dest);

// Unpacks a zip archive into `dest`. Directories and files only: every
// entry that is not a directory becomes a regular file.
Status Zip(const std::string& archive, const std::string& dest);

}  // namespace velk::extract
