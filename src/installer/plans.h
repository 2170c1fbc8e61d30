// What a run does with each payload, worked out from the manifest and the
// layout before anything is fetched: where its archive comes from and goes
// (the download), and where it is unpacked and switched in (the
// extraction).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/tar_index.h"
#include "extract/listing.h"
#include "extract/selection.h"
#include "manifest/manifest.h"

namespace velk::installer {

struct IndexEntry {
  std::string url;
  std::string digest;
  std::optional<uint64_t> size;
  std::string file;
};

// A patch archive that makes the new archive's payload from the files of
// the release whose archive had the digest `from`.
struct PatchRef {
  std::string from;
  std::string url;
  std::string digest;
  std::optional<uint64_t> size;
  std::string file;  // where it is kept in the cache
};

struct DownloadEntry {
  std::string label;
  std::string url;
  std::string digest;
  std::string archive;  // path in the cache
  // As the manifest gives them, when it does.
  std::optional<uint64_t> size = std::nullopt;
  std::optional<uint64_t> unpacked_size = std::nullopt;
  // The archive's index, when the manifest names one with a digest (an
  // index without one is not used: a repair would trust its parts' digests
  // alone), and where it is kept in the cache.
  std::optional<IndexEntry> index = std::nullopt;
  // The patches the manifest names with their digests.
  std::vector<PatchRef> patches = {};
};

// An update by a patch: the installed release it starts from, whose
// folder matched its listing when the run looked.
struct PatchChoice {
  PatchRef patch;
  std::string from_version;  // the receipt's; may be empty
  std::vector<extract::ListedEntry> listing;
};

struct ExtractEntry {
  std::string label;
  std::string archive;
  std::string payload_dir;
  std::string staging_dir;  // where it is unpacked before the switch
  std::string folder;       // its folder's name in the install directory
  std::string listing;      // its listing's name there
  // A repair: only these entries are written, then put in place of the
  // damaged ones. None: the whole payload is staged for the switch.
  std::shared_ptr<const extract::Selection> only = nullptr;
  // The archive's index once fetched and verified: it unpacks segment by
  // segment on every core, and a repair fetches only the segments it needs.
  std::shared_ptr<const archive::TarIndex> index = nullptr;
  // An update built from the installed files and a patch, where one
  // starts from the installed release (with the index: it holds the
  // digests every file made is checked against).
  std::shared_ptr<const PatchChoice> patch = nullptr;
};

struct Plans {
  std::string cache;  // the download cache, holding every archive
  std::vector<DownloadEntry> downloads;
  std::vector<ExtractEntry> extractions;
};

// Beside an archive in the cache, its index and a patch that makes it.
inline constexpr char kIndexSuffix[] = ".index";
inline constexpr char kPatchSuffix[] = ".patch";

// The payload folders' names, in the fixed payload order.
const std::vector<std::string>& PayloadNames();

// The two plans, in the fixed payload order.
Plans MakePlans(const std::string& install_dir, const manifest::Manifest& m,
                const manifest::PlatformManifest& platform_entry);

}  // namespace velk::installer
