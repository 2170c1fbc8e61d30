/*
 * Recognises a launch script by generating each keyless variant afresh and comparing whole texts,
 * so one carrying a key never matches.
 */
#include "launcher/launcher.h"

#include "launcher/internal.h"

namespace velk::launcher {

bool IsLaunchScriptText(std::string_view text) {
  for (platform::Edition edition : {platform::Edition::kClient, platform::Edition::kServer}) {
    for (auto script : {BatchScript, ShellScript}) {
      Result<std::string> ours = script(edition, "");
      if (ours.ok() && *ours == text) return true;
    }
  }
  return false;
}

}  // namespace velk::launcher
