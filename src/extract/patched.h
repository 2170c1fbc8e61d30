// A payload's new release made from a patch archive (archive/patch.h) and
// the files of the earlier release that stand in its live folder, instead
// of from the whole new archive. The result on disk, and the listing, are
// those of unpacking the new archive: each entry is screened by the rules
// TarGz applies, gets the mode and time the new archive gives it, and
// every file's bytes are checked against the new index's SHA-256 before
// the unpacking succeeds.
//
// Unchanged files become second names (hard links) of the live ones, so
// an update of a runtime moves and writes next to nothing. A second name
// shares its file's mode and time: a live file whose mode differs from the
// new one, or that the new release makes read-only (removing the earlier
// folder would make it writable again on Windows), is copied instead; a
// time that differs is set on the shared file, which the earlier listing
// then no longer matches - harmless, since whatever is left of the earlier
// release after this is either replaced by the switch or found changed,
// and installed whole, by the next run. Where the volume makes no second
// names, every unchanged file is copied.
#pragma once

#include <string>
#include <vector>

#include "archive/patch.h"
#include "archive/tar_index.h"
#include "base/error.h"
#include "extract/extract.h"
#include "extract/listing.h"

namespace velk::extract {

// The earlier release as it stands: its folder, and its listing, which
// the folder has been checked to match (installer::ChangedEntries). A file
// the patch takes from it must be one the listing records as a file, below
// no link.
struct EarlierRelease {
  std::string folder;
  const std::vector<ListedEntry>* listing = nullptr;
};

struct PatchedOptions {
  unsigned workers = 1;
  // Told the running totals, from the workers' threads.
  Observer observe = {};
  Listing* listing = nullptr;
};

// Makes in `dest` (created; it must not hold anything yet) the payload
// `index` describes, from `patch`, whose frames lie in the file at
// `patch_file`, and the files of `earlier`. The patch must name the
// index's entries in the index's order (kFormat otherwise). A file of
// `earlier` that is missing, differs from what the patch expects (its
// digest, its size) or from the listing, a frame that does not decompress
// to its entry, and a file whose bytes are not the index's fail; so does
// whatever TarGz would refuse. On failure `dest` holds part of the result:
// the caller removes it.
Status ApplyPatch(const archive::TarIndex& index, const archive::Patch& patch,
                  const std::string& patch_file, const EarlierRelease& earlier,
                  const std::string& dest, PatchedOptions options);

}  // namespace velk::extract
