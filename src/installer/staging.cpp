#include "installer/staging.h"

#include <algorithm>
#include <optional>
#include <span>

#include "base/path.h"
#include "installer/extract_line.h"
#include "installer/test_point.h"
#include "platform/layout.h"
#include "platform/owned_names.h"
#include "sys/console.h"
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

// How many garbage folders of earlier runs that could not be deleted
// staging may hold before a retired tree has no name left to go under.
constexpr int kMaxGarbage = 100;

struct Journal {
  enum class State { kNone, kSwitching, kCommitted, kChecking } state = State::kNone;
  std::vector<std::string> names;
  // Whether it named entries at all, even none that are the installer's:
  // only a journal that names none is one from before names were kept.
  bool named = false;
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

// Whether the journal may name `name`: an entry the installer switches,
// never one of the user's, nor bookkeeping the switch itself uses.
bool Switchable(const std::string& name) {
  const platform::OwnedName* row = platform::FindOwned(path::kNative, name);
  return row && row->name == name && !platform::IsBookkeeping(row->kind);
}

// What must stand at each of the installer's names, where a wrong type
// is worth removing before the run looks inside; nullopt where the switch
// replaces whatever stands there anyway.
std::optional<sys::FileType> ExpectedType(platform::OwnedKind kind) {
  switch (kind) {
    case platform::OwnedKind::kPayloadFolder:
    case platform::OwnedKind::kAppUpdate:
    case platform::OwnedKind::kCache:
    case platform::OwnedKind::kStaging:
    case platform::OwnedKind::kReplaced: return sys::FileType::kDirectory;
    case platform::OwnedKind::kJournal:
    case platform::OwnedKind::kTemporary: return sys::FileType::kFile;
    default: return std::nullopt;
  }
}

// A link (a junction, on Windows) or an entry of the wrong type at one of
// the installer's names goes as itself, before anything is read, moved or
// emptied through it: the user's folder a link points to stays untouched.
Status RemoveMisfits(const Layout& l) {
  for (const platform::OwnedName& row : platform::OwnedNames()) {
    const std::optional<sys::FileType> expected = ExpectedType(row.kind);
    if (!expected) continue;
    const std::string p = path::Join({l.dir, row.name});
    VELK_ASSIGN_OR_RETURN(sys::FileType type, sys::TypeOf(p));
    if (type != sys::FileType::kNone && type != *expected) VELK_TRY(sys::RemoveAll(p));
  }
  return Ok();
}

Result<Journal> ReadJournal(const Layout& l) {
  Journal j;
  VELK_ASSIGN_OR_RETURN(sys::FileType type, sys::TypeOf(l.journal));
  if (type == sys::FileType::kNone) return j;
  // Larger than any journal of ours: not one, so everything is undone.
  Result<std::string> read = sys::ReadFile(l.journal, sys::kRecordReadLimit);
  if (!read.ok() && read.error().kind() != ErrorKind::kTooLarge) return read.error();
  const std::string text = read.ok() ? *read : std::string();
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
  j.named = std::any_of(j.names.begin(), j.names.end(), [](auto& n) { return !n.empty(); });
  std::erase_if(j.names, [](const std::string& n) { return !Switchable(n); });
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
      if (Switchable(name) && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
      }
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

// Moves `.replaced` into staging under a name no garbage of an earlier
// run holds, so that it is only garbage from then on: nothing reads a tree
// inside staging, and the next run deletes staging whole.
Status Discard(const Layout& l) {
  if (!Exists(l.replaced)) return Ok();
  VELK_TRY(sys::MakeDirs(l.staging, 0755));
  for (int n = 1; n <= kMaxGarbage; ++n) {
    const std::string name =
        n == 1 ? std::string(kReplacedName) : std::string(kReplacedName) + "-" + std::to_string(n);
    const std::string bin = path::Join({l.staging, name});
    VELK_ASSIGN_OR_RETURN(sys::FileType type, sys::TypeOf(bin));
    if (type == sys::FileType::kNone) return sys::Move(l.replaced, bin);
  }
  return Error("discard " + l.replaced + ": " + l.staging + " holds too much that could not " +
               "be deleted");
}

// Whether a failure to delete is told to the user.
enum class Report { kQuiet, kWarn };

void Deleted(const std::string& p, const Status& removed, Report report) {
  if (removed.ok() || report == Report::kQuiet) return;
  sys::Err("WARN: could not delete " + p + ": " + removed.error().text() +
           "; the next run tries again\n");
}

// What no installation needs any more: deleted where it can be. What
// stays is only garbage, which the next run deletes again, so it never
// fails a run.
void DropLeftovers(const Layout& l, Report report) {
  Status discarded = Discard(l);
  // A tree that cannot move (a file held inside, on Windows) is deleted
  // where it is, as far as it goes.
  if (!discarded.ok()) Deleted(l.replaced, sys::RemoveAllConcurrently(l.replaced), report);
  // What a payload's update replaced can be a whole runtime.
  Status removed = TestFault("finish:delete");
  if (removed.ok()) removed = sys::RemoveAllConcurrently(l.staging);
  Deleted(l.staging, removed, report);
  const std::string temp = l.journal + sys::kWriteTempSuffix;
  Deleted(temp, sys::RemoveAll(temp), report);
}

// Once the journal says "committed", the commit ends with the journal's
// removal, and what was moved aside leaves `.replaced` first: a run that
// finds the journal gone must never find old entries to put back. A run
// cut short between the two steps is finished by the next, from the
// journal that still says "committed".
Status Retire(const Layout& l) {
  if (Status discarded = Discard(l); !discarded.ok()) {
    // Gone is as good as discarded.
    if (!sys::RemoveAllConcurrently(l.replaced).ok()) return discarded;
  }
  TestPoint("finish:discarded");
  VELK_TRY(TestFault("finish:journal"));
  return RemoveJournal(l);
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

bool IsJournalText(std::string_view text) {
  const std::string_view first = text.substr(0, text.find('\n'));
  return first == kSwitching || first == kCommitted || first == kChecking;
}

Result<std::unique_ptr<sys::FileLock>> TakeLock(const Layout& l) {
  VELK_ASSIGN_OR_RETURN(sys::FileType type, sys::TypeOf(l.lock));
  if (type != sys::FileType::kNone && type != sys::FileType::kFile) {
    VELK_TRY(sys::RemoveAll(l.lock));
  }
  return sys::TryLockFile(l.lock, kLockText);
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
  VELK_TRY(RemoveMisfits(l));
  VELK_ASSIGN_OR_RETURN(Journal journal, ReadJournal(l));
  switch (journal.state) {
    case Journal::State::kSwitching:
      if (!journal.named) {
        VELK_ASSIGN_OR_RETURN(journal.names, UnnamedSwitch(l));
      }
      VELK_TRY(Undo(l, journal.names));
      VELK_TRY(RemoveJournal(l));
      break;
    case Journal::State::kCommitted:
      // The new installation is whole; only the clean-up was cut short.
      VELK_TRY(Retire(l));
      break;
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
  DropLeftovers(l, Report::kWarn);
  return Ok();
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
                          const extract::Selection* only, const archive::TarIndex* index) {
  VELK_TRY(sys::RemoveAll(staging_dir));
  return ExtractShowingProgress(label, archive, staging_dir, listing, only, index);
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
  if (Undo(l, names).ok() && RemoveJournal(l).ok()) DropLeftovers(l, Report::kQuiet);
  return switched;
}

Status FinishSwitch(const Layout& l) {
  VELK_TRY(Retire(l));
  DropLeftovers(l, Report::kWarn);
  return Ok();
}

}  // namespace velk::installer
