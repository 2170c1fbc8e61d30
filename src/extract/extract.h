// Unpacks downloaded archives into a directory, refusing every entry that
// would land outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "archive/source.h"
#include "base/error.h"
#include "extract/listing.h"
#include "extract/selection.h"

namespace velk::extract {

// What an extraction has written so far.
struct Written {
  uint64_t entries = 0;  // entries acted on, whatever their type
  uint64_t bytes = 0;    // file data
};

// Told the running totals after each entry and each piece of file data, on
// the calling thread, so that a caller can show progress. It must be quick:
// it runs once per entry.
using Observer = std::function<void(const Written&)>;

// Creates `dest` (and its parents) and unpacks `archive` into it, choosing
// the format by the file's first bytes, whatever its name: the gzip magic
// for a gzip-compressed tar archive, a zip local header (or the end record
// of an empty zip) for a zip archive. Anything else fails with "unknown
// archive type: <archive>".
// When `listing` is given, every entry written is recorded in it; when
// `only` is, the entries it does not name are read and checked as usual
// but not written.
Status Archive(const std::string& archive, const std::string& dest,
               const Observer& observe = {}, Listing* listing = nullptr,
               const Selection* only = nullptr);

// Bytes this archive starts with (two are enough) that make Archive take
// it as a gzip-compressed tar archive, the one format that unpacks as a
// stream.
bool IsGzipStart(std::string_view head);

// Unpacks a gzip-compressed tar archive into `dest`, which the entries'
// own directories are made below. Files (contiguous and GNU sparse ones
// too), directories and symbolic links are created; a hard link becomes a
// copy of a file that the archive wrote before it, with that file's mode
// and time; devices and FIFOs are passed over. Directories get their modes
// once everything is written.
Status TarGz(const std::string& archive, const std::string& dest,
             const Observer& observe = {}, Listing* listing = nullptr,
             const Selection* only = nullptr);

// TarGz over a stream that another thread fills as it arrives (a download).
// When the unpacking fails, `abandon_source` is called before the reading
// side is waited for, so that a source blocked waiting for bytes can be
// released.
Status TarGzStream(archive::ByteSource& compressed, const std::string& dest,
                   const Observer& observe, const std::function<void()>& abandon_source,
                   Listing* listing = nullptr, const Selection* only = nullptr);

// Unpacks a zip archive into `dest`. Directories and files only: every
// entry that is not a directory becomes a regular file.
Status Zip(const std::string& archive, const std::string& dest,
           const Observer& observe = {}, Listing* listing = nullptr,
           const Selection* only = nullptr);

}  // namespace velk::extract
