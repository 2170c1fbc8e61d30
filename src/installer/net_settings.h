// What the installer's network code takes from the environment, read once
// when the program starts: the retry policy of the manifest and the
// downloads, and the manifest's time limit per attempt. Both variables
// exist for tests only: VELK_TEST_RETRY_SECOND_MS (the length of one
// second of retry pause) and VELK_TEST_MANIFEST_LIMIT_MS (the manifest's
// time limit per attempt).
#pragma once

#include <chrono>
#include <string_view>

#include "manifest/manifest.h"
#include "sys/http_retry.h"

namespace velk::installer {

struct NetSettings {
  sys::RetryPolicy retry;
  std::chrono::milliseconds manifest_limit = manifest::FetchOptions().limit;

  static NetSettings FromEnvironment();
  // The same from the two values; a value that is not a whole number of
  // milliseconds leaves the default.
  static NetSettings From(std::string_view retry_second, std::string_view manifest_limit);

  manifest::FetchOptions ManifestFetch() const { return {retry, manifest_limit}; }
};

}  // namespace velk::installer
