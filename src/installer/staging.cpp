#include "installer/staging.h"

#include <algorithm>
#include <span>

#include "base/path.h"
#include "installer/extract_line.h"
#include "installer/test_point.h"
#include "platform/layout.h"
#include "platform/owned_names.h"
#include "sys/fs.h"
#include "sys/install_dir.h"
#include "sys/interrupt.h"

namespace velk::installer {
namespace {

// The installer's own entries in the install directory.
using platform::kLockName;
constexpr const char* kStagingName = platform::kStagingFolder;
constexpr const char* kReplacedName = platform::kReplacedFolder;

constexpr char kSwitching[] = "switching";
constexpr char kCommitted[] = "committed";
constexpr char kChecking[] = "checking";

// The journal is a few names; anything larger was not written by us.
constexpr uint64_t kMaxJournalBytes = 64 * 1024;

struct Journal {
  enum class State { kNone, kSwitching, kCommitted, kChecking } state = State::kNone;
  std::vector<std::string> names;
};

bool Exists(const std::string& p) {
  auto type = sys::TypeOf(p);
  return !type.ok() || *type != sys::FileType::kNone;
}

// Written beside, flushed and renamed into place: a reader never sees half
// a state, and once this returns the state survives a power cut.
Status WriteJournal(const Layout& l, const std::string& state,
                    const std::vector<std::string>& names = {}) {
  std::string text = state + "\n";
  for (const std::string& name : names) text += name + "\n";
  return sys::WriteFile(l.journal, text, {.mode = sys::WriteMode::kAtomic});
}

Status RemoveJournal(const Layout& l) {
  VELK_TRY(sys::RemoveAll(l.journal));
  return sys::SyncDir(l.dir);
}

Result<Journal> ReadJournal(const Layout& l) {
  Journal j;
  VELK_ASSIGN_OR_RETURN(sys::FileType type, sys::TypeOf(l.journal));
  if (type == sys::FileType::kNone) return j;
  std::string text;
  if (type == sys::FileType::kFile) {
    VELK_ASSIGN_OR_RETURN(auto file, sys::OpenFile(l.journal, sys::OpenMode::kRead));
    text.resize(kMaxJournalBytes);
    VELK_ASSIGN_OR_RETURN(size_t n, file->ReadAt(0, text));
    text.resize(n);
  }
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // Anything but a committed switch or a check is undone: undoing is
  // always safe, because nothing of the previous installation is deleted
  // before the journal says "committed".
  j.state = Journal::State::kSwitching;
  if (!lines.empty() && lines[0] == kCommitted) j.state = Journal::State::kCommitted;
  if (!lines.empty() && lines[0] == kChecking) j.state = Journal::State::kChecking;
  if (lines.size() > 1) j.names.assign(lines.begin() + 1, lines.end());
  // Only a name of one element can be ours.
  std::erase_if(j.names, [](const std::string& n) {
    return n.empty() || n == "." || n == ".." || n.find_first_of("/\\") != std::string::npos;
  });
  return j;
}

// A move inside the install directory, with a folder that a running
// program holds reported as such.
Status MoveEntry(const Layout& l, const std::string& from, const std::string& to,
                 const std::string& name) {
  Status moved = sys::Move(from, to);
  if (!moved.ok() && sys::IsInUse(moved.error())) return InUse(path::Join({l.dir, name}));
  return moved;
}

// Sends a new entry back to staging, where the clean-up deletes it.
Status Unswitch(const Layout& l, const std::string& live, const std::string& name) {
  VELK_TRY(sys::MakeDirs(l.staging, 0755));
  return MoveEntry(l, live, StagingDir(l, name), name);
}

// The undo of an interrupted switch of `names`, from any point of it, last
// name first. What was set aside goes back into place (a file by one
// rename over whatever stands there); a new entry that took the place of
// nothing is sent back to staging.
Status Undo(const Layout& l, const std::vector<std::string>& names) {
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string& name = *it;
    const std::string live = path::Join({l.dir, name});
    const std::string staged = StagingDir(l, name);
    const std::string aside = path::Join({l.replaced, name});
    VELK_ASSIGN_OR_RETURN(sys::FileType aside_type, sys::TypeOf(aside));
    if (aside_type == sys::FileType::kNone) {
      if (Exists(live) && !Exists(staged)) VELK_TRY(Unswitch(l, live, name));
      continue;
    }
    if (aside_type != sys::FileType::kDirectory) {
      VELK_TRY(sys::Rename(aside, live));
      continue;
    }
    if (Exists(live)) {
      if (Exists(staged)) {
        return Error("cannot put " + aside + " back: " + live + " is in its place");
      }
      VELK_TRY(Unswitch(l, live, name));
    }
    VELK_TRY(MoveEntry(l, aside, live, name));
  }
  return Ok();
}

// What an installer from before the journal named its entries switched:
// the payload folders, and whatever it set aside.
Result<std::vector<std::string>> UnnamedSwitch(const Layout& l) {
  std::vector<std::string> names;
  for (const platform::Payload& p : platform::kPayloads) names.push_back(p.folder);
  if (Exists(l.replaced)) {
    VELK_ASSIGN_OR_RETURN(std::vector<std::string> aside, sys::ListDir(l.replaced));
    std::sort(aside.begin(), aside.end());
    for (std::string& name : aside) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

// Entries a check cut short left aside go back where nothing stands.
Status PutBack(const Layout& l, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string live = path::Join({l.dir, name});
    const std::string aside = path::Join({l.replaced, name});
    if (!Exists(live) && Exists(aside)) VELK_TRY(MoveEntry(l, aside, live, name));
  }
  return Ok();
}

Status DropLeftovers(const Layout& l) {
  VELK_TRY(sys::RemoveAll(l.replaced));
  VELK_TRY(sys::RemoveAll(l.staging));
  return sys::RemoveAll(l.journal + sys::kWriteTempSuffix);
}

// Once the journal says "committed": what was moved aside goes before the
// journal does, so that a run cut short here is finished by the next.
Status DeletePrevious(const Layout& l) {
  // What a payload's update replaced can be a whole runtime.
  VELK_TRY(sys::RemoveAllConcurrently(l.replaced));
  VELK_TRY(RemoveJournal(l));
  return DropLeftovers(l);
}

// One entry of the switch. A file that is replaced keeps its name the
// whole time: the old one is linked aside and the new one renamed over
// it, so the launch script is never missing. Where the file system has no
// hard links, the file is moved aside like a folder.
Status SwitchOne(const Layout& l, const std::string& name) {
  const std::string live = path::Join({l.dir, name});
  const std::string staged = StagingDir(l, name);
  const std::string aside = path::Join({l.replaced, name});
  VELK_ASSIGN_OR_RETURN(sys::FileType live_type, sys::TypeOf(live));
  VELK_ASSIGN_OR_RETURN(sys::FileType staged_type, sys::TypeOf(staged));
  if (live_type == sys::FileType::kFile && staged_type == sys::FileType::kFile &&
      sys::HardLink(live, aside).ok()) {
    TestPoint("switch:" + name + "-aside");
    VELK_TRY(sys::Rename(staged, live));
    TestPoint("switch:" + name + "-in");
    return Ok();
  }
  if (live_type != sys::FileType::kNone) {
    VELK_TRY(MoveEntry(l, live, aside, name));
    TestPoint("switch:" + name + "-aside");
  }
  if (staged_type != sys::FileType::kNone) {
    VELK_TRY(MoveEntry(l, staged, live, name));
    TestPoint("switch:" + name + "-in");
  }
  return Ok();
}

}  // namespace

Layout MakeLayout(const std::string& install_dir) {
  return Layout{install_dir, path::Join({install_dir, kLockName}),
                path::Join({install_dir, kStagingName}), path::Join({install_dir, kReplacedName}),
                path::Join({install_dir, kJournalName})};
}

bool IsBookkeeping(const std::string& name) {
  const platform::OwnedName* row = platform::FindOwned(path::kNative, name);
  return row && platform::IsBookkeeping(row->kind) && row->name == name;
}

Error InUse(const std::string& path) {
  return Error(path + " is in use (is Velk running?): close Velk and run the installer again",
               ErrorKind::kAccessDenied);
}

Status RepairInterrupted(const Layout& l) {
  VELK_ASSIGN_OR_RETURN(Journal journal, ReadJournal(l));
  switch (journal.state) {
    case Journal::State::kSwitching:
      if (journal.names.empty()) {
        VELK_ASSIGN_OR_RETURN(journal.names, UnnamedSwitch(l));
      }
      VELK_TRY(Undo(l, journal.names));
      VELK_TRY(RemoveJournal(l));
      break;
    case Journal::State::kCommitted:
      // The new installation is whole; only the deletion of the previous
      // one was cut short.
      return DeletePrevious(l);
    case Journal::State::kChecking:
      VELK_TRY(PutBack(l, journal.names));
      VELK_TRY(RemoveJournal(l));
      break;
    case Journal::State::kNone: {
      // An installer from before the journal named its check's entries.
      VELK_ASSIGN_OR_RETURN(std::vector<std::string> names, UnnamedSwitch(l));
      VELK_TRY(PutBack(l, names));
      break;
    }
  }
  return DropLeftovers(l);
}

Status CheckMovable(const Layout& l, const std::vector<std::string>& folders) {
  if (!sys::MovesCanBeRefused() || folders.empty()) return Ok();
  VELK_TRY(sys::MakeDirs(l.replaced, 0755));
  // While a folder is out of its place, the launch script waits for the
  // journal to go and a cut-short run's repair knows what to put back.
  VELK_TRY(WriteJournal(l, kChecking, folders));
  Status movable = [&]() -> Status {
    for (const std::string& name : folders) {
      const std::string live = path::Join({l.dir, name});
      const std::string aside = path::Join({l.replaced, name});
      VELK_TRY(MoveEntry(l, live, aside, name));
      VELK_TRY(MoveEntry(l, aside, live, name));
    }
    return Ok();
  }();
  Status back = PutBack(l, folders);
  if (movable.ok()) movable = back;
  if (!back.ok()) return movable;  // the journal stays for the repair
  (void)sys::Remove(l.replaced);
  Status removed = RemoveJournal(l);
  return movable.ok() ? removed : movable;
}

std::string StagingDir(const Layout& l, const std::string& name) {
  return path::Join({l.staging, name});
}

Status ExtractIntoStaging(const std::string& label, const std::string& archive,
                          const std::string& staging_dir, extract::Listing* listing,
                          const extract::Selection* only) {
  VELK_TRY(sys::RemoveAll(staging_dir));
  return ExtractShowingProgress(label, archive, staging_dir, listing, only);
}

Status Switch(const Layout& l, const std::vector<std::string>& names,
              const std::function<bool()>& abandon) {
  VELK_TRY(sys::MakeDirs(l.replaced, 0755));
  VELK_TRY(WriteJournal(l, kSwitching, names));
  TestPoint("switch:journal");
  Status switched = [&]() -> Status {
    for (const std::string& name : names) VELK_TRY(SwitchOne(l, name));
    // Every rename reaches the disk before the journal says they did.
    VELK_TRY(sys::SyncDir(l.dir));
    VELK_TRY(TestFault("switch:commit"));
    if (abandon && abandon()) return sys::Interrupted();
    return WriteJournal(l, kCommitted);
  }();
  if (switched.ok()) {
    TestPoint("switch:committed");
    return Ok();
  }
  if (Undo(l, names).ok() && RemoveJournal(l).ok()) (void)DropLeftovers(l);
  return switched;
}

Status FinishSwitch(const Layout& l) { return DeletePrevious(l); }

}  // namespace velk::installer
