// What in an install directory the installer made, and so may replace or
// move aside, told apart from what the user keeps there. Names alone never
// make a folder ours: a folder is an installation when it holds the
// receipt, or (made by an installer from before the receipt) a launch
// script beside a payload folder, or when a run of ours did not finish in
// it (its journal, its staging folder, or its lock beside what it left).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/path.h"

namespace velk::installer {

// The entries of an install directory that the installer makes: the
// payload folders (and the application's own staged update), the launch
// and uninstall scripts, the receipt, the listings, the download cache and
// bookkeeping.
std::vector<std::string> OwnedNames();

// Whether `name` is one of them. Windows compares without letter case.
bool IsOwnedName(path::Flavor f, std::string_view name);

enum class FolderKind {
  kEmpty,         // missing, or holding nothing but our lock
  kInstallation,  // ours, whole or cut short
  kForeign,       // holds things, and no installation
};

struct Survey {
  FolderKind kind = FolderKind::kEmpty;
  // kInstallation: the entries the installer did not make, sorted.
  std::vector<std::string> kept;
  // kForeign: an entry that a run would write over or delete, if any.
  std::string clash;
};

// Classifies the names of a folder's entries.
Survey SurveyNames(path::Flavor f, const std::vector<std::string>& names);

// Lists the folder and classifies it.
Result<Survey> SurveyFolder(const std::string& dir);

// Whether the run was asked (-force) to replace every entry the installer
// made, not only what it installs anew.
enum class Wipe { kNo, kForce };

// Before anything is written: a run may go into an empty folder or an
// installation. A foreign folder is refused when a run would touch one of
// its entries, and with Wipe::kForce always: forcing replaces the
// installer's own entries, and this folder has none.
Status CheckOwnership(const std::string& dir, const Survey& survey, Wipe wipe);

// "  kept 3 entries the installer did not make: a, b, c", or empty.
std::string KeptLine(const std::vector<std::string>& kept);

}  // namespace velk::installer
