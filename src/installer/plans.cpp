#include "installer/plans.h"

#include "base/path.h"
#include "installer/listing.h"
#include "installer/sources.h"
#include "installer/staging.h"
#include "platform/layout.h"

namespace velk::installer {

const std::vector<std::string>& PayloadNames() {
  static const std::vector<std::string> names([] {
    std::vector<std::string> folders;
    for (const platform::Payload& p : platform::kPayloads) folders.push_back(p.folder);
    return folders;
  }());
  return names;
}

Plans MakePlans(const std::string& install_dir, const manifest::Manifest& m,
                const manifest::PlatformManifest& p) {
  Plans plans;
  plans.cache = path::Join({install_dir, platform::kCacheFolder});
  const Layout layout = MakeLayout(install_dir);
  const auto sources = Sources(m, p);
  for (size_t i = 0; i < platform::kPayloads.size(); ++i) {
    const platform::Payload& row = platform::kPayloads[i];
    std::string archive = path::Join({plans.cache, row.archive});
    const Source& s = sources[i];
    plans.downloads.push_back({row.label, s.url, s.digest, archive, s.size, s.unpacked_size});
    if (!s.index_url.empty() && !s.index_digest.empty()) {
      plans.downloads.back().index =
          IndexEntry{s.index_url, s.index_digest, s.index_size, archive + kIndexSuffix};
    }
    // A patch without its digest, or without the index that holds the
    // digest of every file it makes, is never used.
    if (s.patches && plans.downloads.back().index) {
      for (const manifest::PatchSource& patch : *s.patches) {
        if (patch.from_sha256.empty() || patch.url.empty() || patch.sha256.empty()) continue;
        plans.downloads.back().patches.push_back(
            {patch.from_sha256, patch.url, patch.sha256, patch.size, archive + kPatchSuffix});
      }
    }
    plans.extractions.push_back({row.label, archive, path::Join({install_dir, row.folder}),
                                 StagingDir(layout, row.folder), row.folder, ListingName(row)});
  }
  return plans;
}

}  // namespace velk::installer
