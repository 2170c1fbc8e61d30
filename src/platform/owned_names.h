// Every name that the installer, its launch scripts or its uninstaller
// writes, replaces, swaps or deletes directly in the install directory, in
// one table. The ownership survey, -force, the journal, the uninstaller and
// the launch scripts' texts all take their names from here, so that a new
// bookkeeping file cannot be forgotten by one of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "platform/layout.h"

namespace velk::platform {

// What an entry of the install directory is to the installer.
enum class OwnedKind {
  kPayloadFolder,    // "python", "libs", "app"
  kAppUpdate,        // "app.new" and its kin: an update the application staged
  kListing,          // "installed-python.list", ...
  kLaunchScript,     // both systems' launch scripts
  kUninstallScript,  // both systems' uninstall scripts
  kReceipt,          // "installed.json"
  kCache,            // ".cache"
  kLock,             // ".installer.lock"
  kStaging,          // ".staging"
  kReplaced,         // ".replaced"
  kJournal,          // ".switch"
  kTemporary,        // a file written beside its name, then renamed over it
  kUninstallCheck,   // where the uninstaller moves a folder to see it can
};

struct OwnedName {
  std::string name;
  OwnedKind kind;
};

inline constexpr char kReceiptName[] = "installed.json";
inline constexpr char kLockName[] = ".installer.lock";
inline constexpr char kStagingFolder[] = ".staging";
inline constexpr char kReplacedFolder[] = ".replaced";
inline constexpr char kUninstallCheck[] = ".uninstall-check";

// "installed-python.list" for the payload folder "python".
std::string ListingName(const Payload& payload);

// The whole table, both systems' names included: a folder may have been
// installed into by the other build (a shared drive, Wine).
const std::vector<OwnedName>& OwnedNames();

// The row `name` is, if any; Windows compares without letter case.
const OwnedName* FindOwned(path::Flavor f, std::string_view name);

inline bool IsOwnedName(path::Flavor f, std::string_view name) {
  return FindOwned(f, name) != nullptr;
}

// Whether `kind` is one of the installer's bookkeeping entries: lock,
// staging, replaced, journal and the temporary files.
bool IsBookkeeping(OwnedKind kind);

}  // namespace velk::platform
