// The three values fixed when the installer is built (CMake cache variables
// VELK_MODE, VELK_SERVER_API_KEY and VELK_DEFAULT_MANIFEST_URL).
#pragma once

#include <string_view>

namespace velk::installer {

struct BuildSettings {
  std::string_view mode;
  std::string_view server_api_key;
  std::string_view default_manifest_url;
};

// The settings this program was built with.
BuildSettings Baked();

}  // namespace velk::installer
