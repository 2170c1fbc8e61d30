// The values fixed when the installer is built (CMake cache variables
// VELK_MODE, VELK_SERVER_API_KEY, VELK_DEFAULT_MANIFEST_URL and
// VELK_MANIFEST_PUBLIC_KEYS).
#pragma once

#include <string_view>

namespace velk::installer {

struct BuildSettings {
  std::string_view mode;
  std::string_view server_api_key;
  std::string_view default_manifest_url;
  // Public keys that a manifest's signature must verify with; empty: none.
  std::string_view manifest_public_keys;
};

// The settings this program was built with.
BuildSettings Baked();

}  // namespace velk::installer
