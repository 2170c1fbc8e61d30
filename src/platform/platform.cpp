/*
 * Checks "<os>-<arch>" keys against a fixed set and names the editions. TargetKey sends the
 * build's own key through CheckKey, so both report an unsupported platform in the same words.
 */
#include "platform/platform.h"

#include "base/text.h"

namespace velk::platform {

std::map<std::string, bool> SupportedSet() {
  // std::map sorts its keys, so Keys gives "darwin-amd64" first, whatever the order written here.
  return {{"darwin-arm64", true}, {"darwin-amd64", true},
          {"windows-amd64", true}, {"linux-amd64", true}};
}

std::vector<std::string> Keys(const std::map<std::string, bool>& set) {
  std::vector<std::string> out;
  out.reserve(set.size());
  for (const auto& [key, _] : set) out.push_back(key);
  return out;
}

Result<std::string> CheckKey(const std::string& key) {
  auto set = SupportedSet();
  // Presence alone decides; the mapped bool is not read.
  if (set.count(key)) return key;
  return Error("unsupported platform " + key + " (only " + text::List(Keys(set)) +
               " are supported)");
}

Result<std::string> TargetKey() {
  return CheckKey(std::string(VELK_TARGET_OS) + "-" + VELK_TARGET_ARCH);
}

std::string_view EditionName(Edition edition) {
  return edition == Edition::kServer ? "server" : "client";
}

std::string FolderName(Edition edition) {
  return edition == Edition::kServer ? "Velk Server" : "Velk";
}

}  // namespace velk::platform
