// The installation stages that follow the release check: download the
// three payloads into the cache (or take those an earlier run verified),
// unpack each into staging, switch the staged folders in, write the
// launcher, drop the cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/download.h"
#include "extract/selection.h"
#include "installer/staging.h"
#include "manifest/manifest.h"
#include "platform/platform.h"
#include "sys/http_retry.h"
#include "sys/interrupt.h"

namespace velk::installer {

struct DownloadEntry {
  std::string label;
  std::string url;
  std::string digest;
  std::string archive;  // path in the cache
  // As the manifest gives them, when it does.
  std::optional<uint64_t> size = std::nullopt;
  std::optional<uint64_t> unpacked_size = std::nullopt;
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
};

struct Plans {
  std::string cache;  // the download cache, holding every archive
  std::vector<DownloadEntry> downloads;
  std::vector<ExtractEntry> extractions;
};

// The payload folders' names, in the fixed payload order.
const std::vector<std::string>& PayloadNames();

// The two plans, in the fixed payload order.
Plans MakePlans(const std::string& install_dir, const manifest::Manifest& m,
                const manifest::PlatformManifest& platform_entry);

// Whether the switch replaces only what this run installs anew, or also
// moves aside every other entry the installer made (-force).
enum class Replace { kInstalled, kAllOwned };
// How a request to end reaches the stages: the watch sets `cancel`, which
// stops the downloads, and tells the stages that the user asked.
struct StopRequest {
  download::Cancel& cancel;
  const sys::InterruptWatch& watch;
};

// Runs the stages. The caller holds the lock.
// A request to end stops them before the switch, or rolls the switch back
// while that is still possible; once committed, the run completes.
Status InstallStages(const Layout& layout, const manifest::Manifest& m,
                     const manifest::PlatformManifest& platform_entry, platform::Edition edition,
                     const std::string& api_key, Replace replace, const std::string& manifest_url,
                     const sys::RetryPolicy& retry, const StopRequest& stop);

}  // namespace velk::installer
