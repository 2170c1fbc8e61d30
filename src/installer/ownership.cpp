#include "installer/ownership.h"

#include <algorithm>

#include "base/text.h"
#include "installer/listing.h"
#include "installer/receipt.h"
#include "installer/staging.h"
#include "platform/layout.h"
#include "platform/owned_names.h"
#include "sys/fs.h"
#include "sys/install_dir.h"

namespace velk::installer {
namespace {

bool SameName(path::Flavor f, std::string_view a, std::string_view b) {
  return f == path::Flavor::kWindows ? text::EqualFoldAscii(a, b) : a == b;
}

bool IsPayloadFolder(path::Flavor f, std::string_view name) {
  return std::any_of(platform::kPayloads.begin(), platform::kPayloads.end(),
                     [&](const platform::Payload& p) { return SameName(f, name, p.folder); });
}

bool IsLaunchScript(path::Flavor f, std::string_view name) {
  return SameName(f, name, platform::kLaunchScript.windows) ||
         SameName(f, name, platform::kLaunchScript.posix);
}

// What a run into the folder writes over or deletes: the payload folders,
// the cache, this platform's launch script and the listings.
bool RunTouches(path::Flavor f, std::string_view name) {
  if (IsPayloadFolder(f, name) || SameName(f, name, platform::kCacheFolder) ||
      SameName(f, name, platform::kLaunchScript.For(f))) {
    return true;
  }
  return std::any_of(platform::kPayloads.begin(), platform::kPayloads.end(),
                     [&](const platform::Payload& p) { return SameName(f, name, ListingName(p)); });
}

}  // namespace

std::vector<std::string> OwnedNames() {
  std::vector<std::string> names;
  for (const platform::OwnedName& row : platform::OwnedNames()) names.push_back(row.name);
  return names;
}

bool IsOwnedName(path::Flavor f, std::string_view name) { return platform::IsOwnedName(f, name); }

Survey SurveyNames(path::Flavor f, const std::vector<std::string>& names) {
  Survey s;
  bool receipt = false, script = false, payload = false, cut_short = false, lock = false;
  for (const std::string& name : names) {
    receipt |= SameName(f, name, kReceiptName);
    script |= IsLaunchScript(f, name);
    payload |= IsPayloadFolder(f, name);
    cut_short |= SameName(f, name, kJournalName) || SameName(f, name, ".staging") ||
                 SameName(f, name, ".replaced");
    lock |= SameName(f, name, ".installer.lock");
    if (!IsOwnedName(f, name)) s.kept.push_back(name);
  }
  std::sort(s.kept.begin(), s.kept.end());
  // Our lock beside anything else: a run of ours that did not finish (its
  // cache kept for the next).
  if (receipt || (script && payload) || cut_short || (lock && names.size() > 1)) {
    s.kind = FolderKind::kInstallation;
    return s;
  }
  s.kept.clear();
  if (names.empty() || lock) return s;
  s.kind = FolderKind::kForeign;
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) {
    if (RunTouches(f, name)) {
      s.clash = name;
      break;
    }
  }
  return s;
}

Result<Survey> SurveyFolder(const std::string& dir) {
  VELK_ASSIGN_OR_RETURN(sys::FileType type, sys::TypeOf(dir));
  // A file in the way is for the folder's creation to report.
  if (type != sys::FileType::kDirectory) return Survey{};
  VELK_ASSIGN_OR_RETURN(std::vector<std::string> names, sys::ListDir(dir));
  return SurveyNames(path::kNative, names);
}

Status CheckOwnership(const std::string& dir, const Survey& survey, Wipe wipe) {
  if (survey.kind != FolderKind::kForeign) return Ok();
  if (wipe == Wipe::kForce) {
    VELK_ASSIGN_OR_RETURN(std::string abs, sys::AbsPath(dir));
    return Error::Wrap("remove " + dir,
                       Error("refusing to wipe " + abs + ": it is not a Velk installation"));
  }
  if (survey.clash.empty()) return Ok();
  return Error(path::Join({dir, survey.clash}) +
               " exists and is not part of a Velk installation: choose another folder");
}

std::string KeptLine(const std::vector<std::string>& kept) {
  if (kept.empty()) return "";
  std::string line = "  kept " + std::to_string(kept.size()) +
                     (kept.size() == 1 ? " entry" : " entries") + " the installer did not make: ";
  for (size_t i = 0; i < kept.size(); ++i) line.append(i ? ", " : "").append(kept[i]);
  return line + "\n";
}

}  // namespace velk::installer
