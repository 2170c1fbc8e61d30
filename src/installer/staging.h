// An update is prepared beside the installation in use and switched in by
// renames only once it is complete, so that a failed, interrupted or
// blocked update never leaves the user without a working installation.
//
// Inside the install directory, besides what the installation is made of:
//   .installer.lock  locked for the whole run, so one installer at a time
//   .staging/<name>  the new version of an entry (a payload folder, its
//                    listing, the receipt, the launch script) until the
//                    switch renames it into place
//   .replaced/<name> what the switch moved aside, until the switch is done
//   .switch          the journal: "switching" and the names being switched
//                    while entries are exchanged, "committed" once the new
//                    ones are all in place and only clean-up is left,
//                    "checking" while the movability check has a folder
//                    out of its place
// Every step is a rename inside one folder, so each entry is at any moment
// either wholly old or wholly new, and the journal with the entries
// themselves tells a later run which. The launch script refuses to start
// the application while the journal exists, so a mix is never run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/tar_index.h"
#include "base/error.h"
#include "extract/listing.h"
#include "extract/selection.h"
#include "platform/layout.h"
#include "sys/install_dir.h"

namespace velk::installer {

struct Layout {
  std::string dir;  // the install directory, as typed
  std::string lock;
  std::string staging;
  std::string replaced;
  std::string journal;
};

Layout MakeLayout(const std::string& install_dir);

// The journal's name; the launch scripts look for it.
inline constexpr const char* kJournalName = platform::kSwitchJournal;

// The names of the installer's own bookkeeping entries above.
bool IsBookkeeping(const std::string& name);

// What the lock file holds while a run has it, and after: a leftover lock
// proves whose it is by this text, never by its name.
inline constexpr char kLockText[] = "velk-installer-lock 1\n";

// Whether `text` is a journal the installer wrote: its first line is one
// of the journal's states.
bool IsJournalText(std::string_view text);

// Locks the folder for the run (null when another run holds it), writing
// kLockText into the lock. A link or a folder at the lock's name is
// removed as itself first: the lock is never taken through a link.
Result<std::unique_ptr<sys::FileLock>> TakeLock(const Layout& l);

// Brings the folder back to a plain installation after a run that ended
// midway: an interrupted switch is undone (the previous entries go back
// into place), a committed one has its clean-up finished, and what a run
// left in staging is deleted. A link or an entry of the wrong type at one
// of the installer's names is removed as itself before anything is looked
// into; the journal's names that are not the installer's entries are never
// acted on. What cannot be deleted is a warning on standard error, for a
// later run to try again, not a failure. Call it holding the lock.
Status RepairInterrupted(const Layout& l);

// Moves each of `folders` (names of entries that exist) there and back,
// so that a folder that a running program holds (Windows) is reported
// before anything is downloaded. Nothing is done where no program can
// keep a folder from moving.
Status CheckMovable(const Layout& l, const std::vector<std::string>& folders);

// Where the new version of the entry `name` waits for the switch.
std::string StagingDir(const Layout& l, const std::string& name);

// Unpacks `archive` into the payload's staging folder, replacing whatever a
// run before left there, with the live line under `label` on a console;
// every entry written is recorded in `listing`; with `only`, only the
// entries it names are written; with `index`, the archive's segments are
// unpacked side by side. Nothing in use changes.
Status ExtractIntoStaging(const std::string& label, const std::string& archive,
                          const std::string& staging_dir, extract::Listing* listing,
                          const extract::Selection* only = nullptr,
                          const archive::TarIndex* index = nullptr);

// The switch. For each name, in order: what stands in the install
// directory under it goes aside (a file is copied aside and then replaced
// by one rename, so that it never goes missing), and the staged entry of
// that name, if there is one, takes its place; names with nothing staged
// are only moved aside. Then the journal says "committed", flushed to the
// disk. When any step fails, everything is put back and the failure
// returned: the installation is the previous one. So too when `abandon`
// says, right before the commit, that the user asked the run to end: a
// switch is never cut short, it completes or is undone.
Status Switch(const Layout& l, const std::vector<std::string>& names,
              const std::function<bool()>& abandon = {});

// Ends a committed switch: what it moved aside becomes garbage in staging
// and the journal goes, durably; a failure of that is the run's, since the
// launch script refuses while the journal stands. The garbage is then
// deleted where it can be: what cannot is a warning on standard error
// ("WARN: could not delete ..."), tried again by the next run.
Status FinishSwitch(const Layout& l);

// The failure of a folder that a running program holds, as users need it.
Error InUse(const std::string& path);

}  // namespace velk::installer
