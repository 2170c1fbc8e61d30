/*
 * Builds the table of owned names from the layout's constants and answers lookups against it, so a
 * payload added to kPayloads gets its folder, update and listing rows without a change here.
 * FindOwned hands out pointers into that table, which stay valid because the table is const and
 * lives until the process exits.
 */
#include "platform/owned_names.h"

#include <algorithm>

#include "base/text.h"
#include "sys/fs.h"

namespace velk::platform {

std::string ListingName(const Payload& payload) {
  return std::string("installed-") + payload.folder + ".list";
}

const std::vector<OwnedName>& OwnedNames() {
  // Filled on the first call; C++ runs this initialization once even when several threads arrive
  // together.
  static const std::vector<OwnedName> table = [] {
    std::vector<OwnedName> t;
    for (const Payload& p : kPayloads) {
      t.push_back({p.folder, OwnedKind::kPayloadFolder});
      // Each payload gets this row, so "python.new" and "libs.new" are owned as well as "app.new".
      t.push_back({std::string(p.folder) + kUpdateSuffix, OwnedKind::kAppUpdate});
      t.push_back({ListingName(p), OwnedKind::kListing});
    }
    for (const char* name : {kLaunchScript.windows, kLaunchScript.posix}) {
      t.push_back({name, OwnedKind::kLaunchScript});
    }
    for (const char* name : {kUninstallScript.windows, kUninstallScript.posix}) {
      t.push_back({name, OwnedKind::kUninstallScript});
    }
    t.push_back({kReceiptName, OwnedKind::kReceipt});
    t.push_back({kCacheFolder, OwnedKind::kCache});
    t.push_back({kLockName, OwnedKind::kLock});
    t.push_back({kStagingFolder, OwnedKind::kStaging});
    t.push_back({kReplacedFolder, OwnedKind::kReplaced});
    t.push_back({kSwitchJournal, OwnedKind::kJournal});
    // The files written atomically straight into the install directory.
    for (const char* name : {kSwitchJournal, kReceiptName}) {
      t.push_back({std::string(name) + sys::kWriteTempSuffix, OwnedKind::kTemporary});
    }
    t.push_back({kUninstallCheck, OwnedKind::kUninstallCheck});
    return t;
  }();
  return table;
}

const OwnedName* FindOwned(path::Flavor f, std::string_view name) {
  const std::vector<OwnedName>& table = OwnedNames();
  auto it = std::find_if(table.begin(), table.end(), [&](const OwnedName& row) {
    // For kWindows "APP" finds the row "app"; for the other flavor only "app" does.
    return f == path::Flavor::kWindows ? text::EqualFoldAscii(row.name, name) : row.name == name;
  });
  return it == table.end() ? nullptr : &*it;
}

bool IsBookkeeping(OwnedKind kind) {
  switch (kind) {
    case OwnedKind::kLock:
    case OwnedKind::kStaging:
    case OwnedKind::kReplaced:
    case OwnedKind::kJournal:
    case OwnedKind::kTemporary:
      return true;
    // The receipt, listings and cache land here, and so does a new kind until it is given a case
    // above.
    default:
      return false;
  }
}

}  // namespace velk::platform
