// Where the manifest's records keep each payload's URL and digest. The
// records give every payload fields of their own; this is the one place
// that maps the rows of platform::kPayloads onto them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "platform/layout.h"

namespace velk::installer {

struct Source {
  std::string url;
  std::string digest;  // as the manifest writes it; empty when it gives none
  // When the manifest gives them: the archive's bytes, and the sum of the
  // sizes of the files inside it.
  std::optional<uint64_t> size = std::nullopt;
  std::optional<uint64_t> unpacked_size = std::nullopt;
  // The archive's index, when the manifest names one with its digest.
  std::string index_url = {};
  std::string index_digest = {};
  std::optional<uint64_t> index_size = std::nullopt;
  const std::vector<manifest::PatchSource>* patches = nullptr;
};

// One per row of platform::kPayloads, in its order.
std::array<Source, platform::kPayloads.size()> Sources(const manifest::Manifest& m,
                                                       const manifest::PlatformManifest& entry);

}  // namespace velk::installer
