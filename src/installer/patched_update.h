// An update built from a patch archive and the installed files
// (extract/patched.h), once the patch is fetched and verified.
#pragma once

#include <string>

#include "archive/tar_index.h"
#include "base/error.h"
#include "extract/listing.h"
#include "installer/plans.h"

namespace velk::installer {

// Reads the verified patch at `patch_file` with its bounds, checks that it
// starts from the installed archive and makes the one whose digest is
// `new_digest`, and builds the new payload described by `index` in
// `staging_dir` from it and the files of `live_dir`, recording its
// listing in `listing`.
Status BuildFromPatch(const std::string& patch_file, const PatchChoice& choice,
                      const archive::TarIndex& index, const std::string& new_digest,
                      const std::string& live_dir, const std::string& staging_dir,
                      extract::Listing* listing);

}  // namespace velk::installer
