// An update is prepared beside the installation in use and switched in by
// renames only once it is complete, so that a failed, interrupted or
// blocked update never leaves the user without a working installation.
//
// Inside the install directory, besides the payload folders:
//   .installer.lock  locked for the whole run, so one installer at a time
//   .staging/<name>  a payload folder while its archive is unpacked
//   .replaced/<name> what the switch moved aside, until the switch is done
//   .switch          the journal: "switching" while payload folders are
//                    being exchanged, "committed" once the new ones and the
//                    launcher are in place and only clean-up is left
// Every step is a rename inside one folder, so each payload folder is at
// any moment either wholly old or wholly new, and the journal with the
// folders themselves tells a later run which.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velk::installer {

struct Layout {
  std::string dir;  // the install directory, as typed
  std::string lock;
  std::string staging;
  std::string replaced;
  std::string journal;
};

Layout MakeLayout(const std::string& install_dir);

// The names of the installer's own bookkeeping entries above.
bool IsBookkeeping(const std::string& name);

// Brings the folder back to a plain installation after a run that ended
// midway: an interrupted switch is undone (the previous payload folders go
// back into place), a committed one has its clean-up finished, and what a
// run left in staging is deleted. Call it holding the lock.
Status RepairInterrupted(const Layout& l, const std::vector<std::string>& payloads);

// Whether the switch moves every entry of the install directory aside
// (-force), or only the payload folders.
enum class Replace { kPayloads, kEverything };

// What the switch will move aside: the payload folders that exist, and
// with kEverything every other entry too, but the cache and the bookkeeping.
Result<std::vector<std::string>> EntriesToReplace(const Layout& l,
                                                  const std::vector<std::string>& payloads,
                                                  Replace what);

// Moves each entry that the switch will move aside there and back, so that
// a folder that a running program holds (Windows) is reported before
// anything is downloaded.
Status CheckMovable(const Layout& l, const std::vector<std::string>& payloads, Replace what);

// The folder in staging where a payload is unpacked before the switch.
std::string StagingDir(const Layout& l, const std::string& payload);

// Unpacks `archive` into the payload's staging folder, replacing whatever a
// run before left there, with the live line under `label` on a console.
// Nothing in use changes.
Status ExtractIntoStaging(const std::string& label, const std::string& archive,
                          const std::string& staging_dir);

// The switch: records it in the journal, moves `entries` aside and renames
// each staged payload folder into its place. When a move fails, what was
// already switched is switched back and the failure returned.
Status SwitchStagedIn(const Layout& l, const std::vector<std::string>& payloads,
                      const std::vector<std::string>& entries);

// Undoes a switch that a later step (the launcher) could not complete: the
// previous entries return, the new payload folders are deleted.
Status SwitchBack(const Layout& l, const std::vector<std::string>& payloads);

// Commits the switch and deletes what it moved aside.
Status FinishSwitch(const Layout& l);

// The failure of a folder that a running program holds, as users need it.
Error InUse(const std::string& path);

}  // namespace velk::installer
