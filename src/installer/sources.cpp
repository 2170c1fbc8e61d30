#include "installer/sources.h"

namespace velk::installer {

std::array<Source, platform::kPayloads.size()> Sources(const manifest::Manifest& m,
                                                       const manifest::PlatformManifest& entry) {
  return {{
      {entry.PythonURL, entry.PythonSHA256},
      {entry.LibsURL, entry.LibsSHA256},
      {m.AppURL, m.AppSHA256},
  }};
}

}  // namespace velk::installer
