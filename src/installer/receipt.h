// The installation receipt, installed.json in the install directory: which
// release is installed, from where, and when. It is what tells the next run
// that it would put back an older release.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "manifest/manifest.h"
#include "platform/layout.h"
#include "platform/owned_names.h"

namespace velk::installer {

inline constexpr const char* kReceiptName = platform::kReceiptName;

std::string ReceiptPath(const std::string& install_dir);

// The receipt's JSON text for the release just installed.
std::string ReceiptText(const manifest::Manifest& m, const manifest::PlatformManifest& entry,
                        std::string_view manifest_url,
                        std::chrono::system_clock::time_point installed_at);

// What the receipt records of the installed release.
struct Installed {
  std::string version;
  // Per row of platform::kPayloads, lower case; empty where not recorded.
  std::array<std::string, platform::kPayloads.size()> digests;
};

// Whether `text` decodes as a receipt ReceiptText wrote: a JSON object
// holding each of its members as a text. What proves a folder ours.
bool IsReceiptText(std::string_view text);

// Whether the receipt of `install_dir` is one: a regular file (not a
// link), of a size ours can have, that IsReceiptText takes.
bool HoldsReceipt(const std::string& install_dir);

// The receipt's record; empty fields when there is no receipt or it
// cannot be read.
Installed ReadReceipt(const std::string& install_dir);

// The version the receipt records; empty when there is no receipt or it
// cannot be read.
std::string InstalledVersion(const std::string& install_dir);

// Refuses a manifest whose version is older than the installed one. A
// version that is not a dotted-number version on either side cannot be
// ordered and passes.
Status CheckNotOlder(const std::string& install_dir, const std::string& manifest_version);

}  // namespace velk::installer
