// What in an install directory the installer made, and so may replace or
// move aside, told apart from what the user keeps there. Names alone never
// make a folder ours, contents do: a folder is an installation when it
// holds our receipt, journal or lock (each a regular file whose text is
// what the installer writes), or (made by an installer from before the
// receipt) a launch script whose text is ours beside a real payload
// folder. A user's file that merely bears one of these names proves
// nothing.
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

// What an entry of the folder proved by its content.
enum class Proof {
  kNone,
  kRecord,         // our receipt, journal or lock
  kLaunchScript,   // a launch script whose text the launcher writes
  kPayloadFolder,  // a payload folder that is a directory, not a link
};

struct Entry {
  std::string name;
  Proof proof = Proof::kNone;
};

struct Survey {
  FolderKind kind = FolderKind::kEmpty;
  // kInstallation: the entries the installer did not make, sorted.
  std::vector<std::string> kept;
  // kForeign: the first (sorted) entry bearing one of the installer's
  // names, which a run, its launch script or its uninstaller would write,
  // replace, swap or delete; empty when there is none.
  std::string clash;
};

// Classifies a folder by its entries and what they proved.
Survey SurveyEntries(path::Flavor f, const std::vector<Entry>& entries);

// Lists the folder, looks at the content of each entry that bears one of
// the installer's names (without following links, and reading no more than
// a record of ours can hold), and classifies it.
Result<Survey> SurveyFolder(const std::string& dir);

// Whether the run was asked (-force) to replace every entry the installer
// made, not only what it installs anew.
enum class Wipe { kNo, kForce };

// Before anything is written: a run may go into an empty folder or an
// installation. A foreign folder is refused when it holds an entry of one
// of the installer's names, and with Wipe::kForce always: forcing replaces
// the installer's own entries, and this folder has none.
Status CheckOwnership(const std::string& dir, const Survey& survey, Wipe wipe);

// "  kept 3 entries the installer did not make: a, b, c", or empty.
std::string KeptLine(const std::vector<std::string>& kept);

}  // namespace velk::installer
