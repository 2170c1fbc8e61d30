#include "installer/sources.h"

namespace velk::installer {

std::array<Source, platform::kPayloads.size()> Sources(const manifest::Manifest& m,
                                                       const manifest::PlatformManifest& entry) {
  return {{
      {entry.PythonURL, entry.PythonSHA256, entry.python_size, entry.python_unpacked_size,
       entry.python_index_url, entry.python_index_sha256, entry.python_index_size,
       &entry.python_patches},
      {entry.LibsURL, entry.LibsSHA256, entry.libs_size, entry.libs_unpacked_size,
       entry.libs_index_url, entry.libs_index_sha256, entry.libs_index_size, &entry.libs_patches},
      {m.AppURL, m.AppSHA256, m.app_size, m.app_unpacked_size, m.app_index_url, m.app_index_sha256,
       m.app_index_size, &m.app_patches},
  }};
}

}  // namespace velk::installer
