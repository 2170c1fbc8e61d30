// The release manifest: which release is current and where its archives
// are, with their SHA-256 digests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velk::manifest {

struct PlatformManifest {
  std::string PythonURL;     // "python_url"
  std::string PythonSHA256;  // "python_sha256"
  std::string LibsURL;       // "libs_url"
  std::string LibsSHA256;    // "libs_sha256"
};

struct Manifest {
  std::string Version;     // "version"
  std::string ReleasedAt;  // "released_at"
  std::string AppURL;      // "app_url"
  std::string AppSHA256;   // "app_sha256"
  // Absent when the document has no "platforms" member or it is null.
  std::optional<std::map<std::string, PlatformManifest>> Platforms;
};

// Decodes a manifest document. Member names match exactly or, failing
// that, without regard to ASCII letter case; unknown members are ignored;
// null leaves a field as it was. The error is the decoder's own text.
Result<Manifest> Decode(std::string_view body);

// Downloads (30-second limit on the whole exchange) and decodes the
// manifest at `url`.
Result<Manifest> Fetch(const std::string& url);

}  // namespace velk::manifest
