// The installation stages that follow the release check: download the
// three payloads into the cache, unpack each into a fresh directory, write
// the launcher, drop the cache.
#pragma once

#include <string>
#include <vector>

#include "manifest/manifest.h"

namespace velk::installer {

struct DownloadEntry {
  std::string label;
  std::string url;
  std::string digest;
  std::string archive;  // path in the cache
};

struct ExtractEntry {
  std::string label;
  std::string archive;
  std::string payload_dir;
};

struct Plans {
  std::string cache;  // the download cache, holding every archive
  std::vector<DownloadEntry> downloads;
  std::vector<ExtractEntry> extractions;
};

// The two plans, in the fixed payload order.
Plans MakePlans(const std::string& install_dir, const manifest::Manifest& m,
                const manifest::PlatformManifest& platform_entry);

// Runs the stages; returns the exit status.
int InstallStages(const std::string& install_dir, const manifest::Manifest& m,
                  const manifest::PlatformManifest& platform_entry, const std::string& mode,
                  const std::string& api_key);

}  // namespace velk::installer
