// What the installer's network code is given: the retry policy of the
// manifest and the downloads, and the manifest's time limit per attempt.
// The shipped program uses the defaults; the test variants shorten the
// waits (installer/test_point.h).
#pragma once

#include <chrono>
#include <string_view>

#include "manifest/manifest.h"
#include "sys/cancel.h"
#include "sys/http_retry.h"

namespace velk::installer {

struct NetSettings {
  sys::RetryPolicy retry;
  std::chrono::milliseconds manifest_limit = manifest::FetchOptions().limit;

  // The settings from two texts (a test variant's environment);  a value that is not a whole number of
  // milliseconds leaves the default.
  static NetSettings From(std::string_view retry_second, std::string_view manifest_limit);

  // `cancel` (borrowed) is the run's request to end.
  manifest::FetchOptions ManifestFetch(const sys::Cancel& cancel) const {
    return {retry, manifest_limit, &cancel};
  }
};

}  // namespace velk::installer
