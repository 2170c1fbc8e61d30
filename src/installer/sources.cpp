#include "installer/sources.h"

namespace velk::installer {

std::array<Source, platform::kPayloads.size()> Sources(const manifest::Manifest& m,
                                                       const manifest::PlatformManifest& entry) {
  return {{
      {entry.PythonURL, entry.PythonSHA256, entry.python_size, entry.python_unpacked_size},
      {entry.LibsURL, entry.LibsSHA256, entry.libs_size, entry.libs_unpacked_size},
      {m.AppURL, m.AppSHA256, m.app_size, m.app_unpacked_size},
  }};
}

}  // namespace velk::installer
