// What an archive's index lets a run do: unpack a verified archive in the
// cache on every core, and fetch for a repair only the segments that hold
// the damaged entries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "archive/tar_index.h"
#include "base/error.h"
#include "download/download.h"
#include "extract/indexed.h"
#include "installer/plans.h"

namespace velk::installer {

// Fetches the index `entry` names into the cache (or takes the one an
// earlier run verified there), checks its digest, reads it back with a
// bound and decodes it.
Result<std::shared_ptr<const archive::TarIndex>> FetchIndex(const IndexEntry& entry,
                                                            const std::string& label,
                                                            const download::Options& options);

// Unpacks the verified archive at `archive` into `dest` with its index;
// with `options.only`, only the segments that hold what it selects are
// read.
Status UnpackIndexedFile(const std::string& archive, const archive::TarIndex& index,
                         const std::string& dest, extract::IndexedOptions options);

// Whether every path of `only` (relative, as listings write them) names an
// entry of `index`: otherwise the listing and the archive disagree, and
// only the whole archive can tell what to do.
bool IndexHolds(const archive::TarIndex& index, const extract::Selection& only);

// A repair's bytes: only the segments of the archive at `url` that hold
// what `options.only` selects, fetched with Range requests and unpacked
// into `dest` as they arrive, each checked against its digest. Fails with
// ErrorKind::kFormat when the server does not serve the parts asked for,
// and with kDigest when a part disagrees with its digest: the caller then
// fetches the whole archive.
Status FetchSegments(const std::string& url, const std::string& label,
                     const archive::TarIndex& index, const std::string& dest,
                     extract::IndexedOptions options, const download::Options& download);

}  // namespace velk::installer
