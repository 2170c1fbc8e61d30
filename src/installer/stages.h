// The installation stages that follow the release check: download the
// three payloads into the cache (or take those an earlier run verified),
// unpack each into staging, switch the staged folders in, write the
// launcher, drop the cache.
#pragma once

#include <string>

#include "base/error.h"
#include "installer/end_request.h"
#include "installer/plans.h"
#include "installer/staging.h"
#include "manifest/manifest.h"
#include "platform/platform.h"
#include "sys/http_retry.h"

namespace velk::installer {

// Whether the switch replaces only what this run installs anew, or also
// moves aside every other entry the installer made (-force).
enum class Replace { kInstalled, kAllOwned };

// What the stages of one run work from, settled before they start.
struct RunContext {
  Layout layout;
  manifest::Manifest manifest;
  manifest::PlatformManifest platform_entry;
  platform::Edition edition;
  std::string api_key;
  Replace replace;
  std::string manifest_url;
  sys::RetryPolicy retry;
  // A request to end stops the downloads at once and the rest of the
  // stages at their next safe point.
  EndRequest& stop;
};

// Removes the staging folder when it goes out of scope, unless released:
// until the switch nothing in use has changed, so however the stages end
// early, freeing the staging space is all there is to undo.
class StagingGuard {
 public:
  explicit StagingGuard(std::string staging) : staging_(std::move(staging)) {}
  ~StagingGuard();
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;

  // The switch has taken what was staged: what is left is its own.
  void Release() { released_ = true; }

 private:
  std::string staging_;
  bool released_ = false;
};

// Whether a failed repair failed because the listing names an entry that
// the payload's archive does not hold: the listing, not the archive, is
// wrong, and the payload is installed whole instead.
bool ListingNamesWhatTheArchiveLacks(const Error& repair_failure);

// Runs the stages. The caller holds the lock.
// A request to end stops them before the switch, or rolls the switch back
// while that is still possible; once committed, the run completes.
Status InstallStages(const RunContext& run);

}  // namespace velk::installer
