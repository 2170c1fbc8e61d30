#include "installer/staging.h"

#include <algorithm>
#include <span>

#include "base/path.h"
#include "installer/extract_line.h"
#include "installer/test_point.h"
#include "platform/layout.h"
#include "sys/fs.h"
#include "sys/install_dir.h"

namespace velk::installer {
namespace {

// The installer's own entries in the install directory.
constexpr char kLockName[] = ".installer.lock";
constexpr char kStagingName[] = ".staging";
constexpr char kReplacedName[] = ".replaced";
constexpr char kJournalName[] = ".switch";
constexpr char kJournalTempSuffix[] = ".tmp";

constexpr char kSwitching[] = "switching\n";
constexpr char kCommitted[] = "committed\n";

enum class JournalState { kNone, kSwitching, kCommitted };

bool Exists(const std::string& p) {
  auto type = sys::TypeOf(p);
  return !type.ok() || *type != sys::FileType::kNone;
}

bool IsPayload(const std::vector<std::string>& payloads, const std::string& name) {
  return std::find(payloads.begin(), payloads.end(), name) != payloads.end();
}

// Written beside and renamed into place: a reader never sees half a state.
Status WriteJournal(const Layout& l, const char* state) {
  const std::string temp = l.journal + kJournalTempSuffix;
  VELK_ASSIGN_OR_RETURN(auto file, sys::OpenFile(temp, sys::OpenMode::kWriteCreateTruncate));
  VELK_TRY(file->Write(std::span<const char>(state, std::char_traits<char>::length(state))));
  VELK_TRY(file->Close());
  return sys::Rename(temp, l.journal);
}

Result<JournalState> ReadJournal(const Layout& l) {
  if (!Exists(l.journal)) return JournalState::kNone;
  VELK_ASSIGN_OR_RETURN(std::string text, sys::ReadFile(l.journal));
  // Anything but a committed switch is undone: undoing is always safe,
  // because nothing of the previous installation is deleted before the
  // journal says "committed".
  return text == kCommitted ? JournalState::kCommitted : JournalState::kSwitching;
}

// A move inside the install directory, with a folder that a running
// program holds reported as such.
Status MoveEntry(const Layout& l, const std::string& from, const std::string& to,
                 const std::string& name) {
  Status moved = sys::Move(from, to);
  if (!moved.ok() && sys::IsInUse(moved.error())) return InUse(path::Join({l.dir, name}));
  return moved;
}

// The undo of an interrupted switch, from any point of it: each payload
// whose staging folder is gone was switched in, so it goes back to
// staging; then everything moved aside returns. Entries moved aside that
// stand again in the folder were written after the switch (the launcher):
// they make way for the previous ones.
Status Undo(const Layout& l, const std::vector<std::string>& payloads) {
  for (auto it = payloads.rbegin(); it != payloads.rend(); ++it) {
    const std::string live = path::Join({l.dir, *it});
    const std::string staged = StagingDir(l, *it);
    if (!Exists(staged) && Exists(live)) {
      VELK_TRY(sys::MakeDirs(l.staging, 0755));
      VELK_TRY(MoveEntry(l, live, staged, *it));
    }
  }
  if (Exists(l.replaced)) {
    VELK_ASSIGN_OR_RETURN(std::vector<std::string> names, sys::ListDir(l.replaced));
    for (const std::string& name : names) {
      const std::string live = path::Join({l.dir, name});
      if (!IsPayload(payloads, name)) VELK_TRY(sys::RemoveAll(live));
      VELK_TRY(MoveEntry(l, path::Join({l.replaced, name}), live, name));
    }
  }
  return sys::RemoveAll(l.journal);
}

// Without a journal, the only entries moved aside are those of a
// movability check cut short: whatever is missing from its place goes back.
Status PutBackStray(const Layout& l) {
  if (!Exists(l.replaced)) return Ok();
  VELK_ASSIGN_OR_RETURN(std::vector<std::string> names, sys::ListDir(l.replaced));
  for (const std::string& name : names) {
    const std::string live = path::Join({l.dir, name});
    if (!Exists(live)) VELK_TRY(MoveEntry(l, path::Join({l.replaced, name}), live, name));
  }
  return Ok();
}

Status DropLeftovers(const Layout& l) {
  VELK_TRY(sys::RemoveAll(l.replaced));
  VELK_TRY(sys::RemoveAll(l.staging));
  return sys::RemoveAll(l.journal + kJournalTempSuffix);
}

// Once the journal says "committed": what was moved aside goes before the
// journal does, so that a run cut short here is finished by the next.
Status DeletePrevious(const Layout& l) {
  VELK_TRY(sys::RemoveAll(l.replaced));
  VELK_TRY(sys::Remove(l.journal));
  return DropLeftovers(l);
}

}  // namespace

Layout MakeLayout(const std::string& install_dir) {
  return Layout{install_dir, path::Join({install_dir, kLockName}),
                path::Join({install_dir, kStagingName}), path::Join({install_dir, kReplacedName}),
                path::Join({install_dir, kJournalName})};
}

bool IsBookkeeping(const std::string& name) {
  return name == kLockName || name == kStagingName || name == kReplacedName ||
         name == kJournalName || name == std::string(kJournalName) + kJournalTempSuffix;
}

Error InUse(const std::string& path) {
  return Error(path + " is in use (is Velk running?): close Velk and run the installer again",
               ErrorKind::kAccessDenied);
}

Status RepairInterrupted(const Layout& l, const std::vector<std::string>& payloads) {
  VELK_ASSIGN_OR_RETURN(JournalState state, ReadJournal(l));
  switch (state) {
    case JournalState::kSwitching:
      VELK_TRY(Undo(l, payloads));
      break;
    case JournalState::kCommitted:
      // The new installation is whole; only the deletion of the previous
      // one was cut short.
      return DeletePrevious(l);
    case JournalState::kNone:
      VELK_TRY(PutBackStray(l));
      break;
  }
  return DropLeftovers(l);
}

Result<std::vector<std::string>> EntriesToReplace(const Layout& l,
                                                  const std::vector<std::string>& payloads,
                                                  Replace what) {
  std::vector<std::string> entries;
  if (what == Replace::kEverything) {
    VELK_ASSIGN_OR_RETURN(std::vector<std::string> names, sys::ListDir(l.dir));
    for (std::string& name : names) {
      if (name != platform::kCacheFolder && !IsBookkeeping(name) && !IsPayload(payloads, name)) {
        entries.push_back(std::move(name));
      }
    }
    std::sort(entries.begin(), entries.end());
  }
  for (const std::string& name : payloads) {
    if (Exists(path::Join({l.dir, name}))) entries.push_back(name);
  }
  return entries;
}

Status CheckMovable(const Layout& l, const std::vector<std::string>& payloads, Replace what) {
  VELK_ASSIGN_OR_RETURN(std::vector<std::string> entries, EntriesToReplace(l, payloads, what));
  if (entries.empty()) return Ok();
  VELK_TRY(sys::MakeDirs(l.replaced, 0755));
  auto probe = [&]() -> Status {
    for (const std::string& name : entries) {
      const std::string live = path::Join({l.dir, name});
      const std::string aside = path::Join({l.replaced, name});
      VELK_TRY(MoveEntry(l, live, aside, name));
      // Cut short here, the next run's repair puts it back.
      VELK_TRY(MoveEntry(l, aside, live, name));
    }
    return Ok();
  };
  Status movable = probe();
  // Empty unless a move back failed; then it stays for the repair.
  (void)sys::Remove(l.replaced);
  return movable;
}

std::string StagingDir(const Layout& l, const std::string& payload) {
  return path::Join({l.staging, payload});
}

Status ExtractIntoStaging(const std::string& label, const std::string& archive,
                          const std::string& staging_dir) {
  VELK_TRY(sys::RemoveAll(staging_dir));
  return ExtractShowingProgress(label, archive, staging_dir);
}

Status SwitchStagedIn(const Layout& l, const std::vector<std::string>& payloads,
                      const std::vector<std::string>& entries) {
  VELK_TRY(sys::MakeDirs(l.replaced, 0755));
  VELK_TRY(WriteJournal(l, kSwitching));
  TestPoint("switch:journal");
  auto step = [&]() -> Status {
    // Entries that are not payloads (only a forced run moves them) go
    // first, all together; then each payload folder, aside and in.
    for (const std::string& name : entries) {
      if (IsPayload(payloads, name)) continue;
      VELK_TRY(MoveEntry(l, path::Join({l.dir, name}), path::Join({l.replaced, name}), name));
    }
    for (const std::string& name : payloads) {
      const std::string live = path::Join({l.dir, name});
      if (std::find(entries.begin(), entries.end(), name) != entries.end()) {
        VELK_TRY(MoveEntry(l, live, path::Join({l.replaced, name}), name));
        TestPoint("switch:" + name + "-aside");
      }
      VELK_TRY(MoveEntry(l, StagingDir(l, name), live, name));
      TestPoint("switch:" + name + "-in");
    }
    return Ok();
  };
  Status switched = step();
  if (!switched.ok()) (void)SwitchBack(l, payloads);
  return switched;
}

Status SwitchBack(const Layout& l, const std::vector<std::string>& payloads) {
  VELK_TRY(Undo(l, payloads));
  return DropLeftovers(l);
}

Status FinishSwitch(const Layout& l) {
  VELK_TRY(WriteJournal(l, kCommitted));
  TestPoint("switch:committed");
  return DeletePrevious(l);
}

}  // namespace velk::installer
