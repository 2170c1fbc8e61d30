/*
 * Decides whether the installer may write into a folder, going by what the folder holds.
 * SurveyFolder lists the entries and has each one tested on disk for a proof, SurveyEntries turns
 * names and proofs into a folder kind, and CheckOwnership turns that kind into leave or refusal.
 * The platform's table of owned names decides which entries are examined at all, so a file with an
 * unrelated name is never opened.
 */
#include "installer/ownership.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "installer/receipt.h"
#include "installer/staging.h"
#include "launcher/launcher.h"
#include "platform/layout.h"
#include "platform/owned_names.h"
#include "sys/fs.h"
#include "sys/install_dir.h"

namespace velk::installer {
namespace {

// The text of a regular file that may be one of our records; nothing for
// a link, a folder, or a file larger than a record of ours.
std::optional<std::string> RecordText(const std::string& p) {
  auto info = sys::Stat(p);
  if (!info.ok() || info->type != sys::FileType::kFile || info->size > sys::kRecordReadLimit) {
    return std::nullopt;
  }
  auto text = sys::ReadFile(p, sys::kRecordReadLimit);
  if (!text.ok()) return std::nullopt;
  return *text;
}

// The name is looked up before anything is read, and its row's kind picks the test. Owned kinds
// without a case here end in kNone: such an entry counts as ours by name but cannot make the
// folder an installation.
Proof ProofOf(const std::string& dir, const std::string& name) {
  const platform::OwnedName* row = platform::FindOwned(path::kNative, name);
  if (!row) return Proof::kNone;
  const std::string p = path::Join({dir, name});
  auto by_text = [&](auto is_ours, Proof proof) {
    const std::optional<std::string> text = RecordText(p);
    return text && is_ours(*text) ? proof : Proof::kNone;
  };
  switch (row->kind) {
    case platform::OwnedKind::kPayloadFolder: {
      auto type = sys::TypeOf(p);
      return type.ok() && *type == sys::FileType::kDirectory ? Proof::kPayloadFolder : Proof::kNone;
    }
    case platform::OwnedKind::kReceipt: return by_text(IsReceiptText, Proof::kRecord);
    case platform::OwnedKind::kJournal: return by_text(IsJournalText, Proof::kRecord);
    case platform::OwnedKind::kLock:
      return by_text([](std::string_view t) { return t == kLockText; }, Proof::kRecord);
    case platform::OwnedKind::kLaunchScript:
      return by_text(launcher::IsLaunchScriptText, Proof::kLaunchScript);
    default: return Proof::kNone;
  }
}

}  // namespace

std::vector<std::string> OwnedNames() {
  std::vector<std::string> names;
  for (const platform::OwnedName& row : platform::OwnedNames()) names.push_back(row.name);
  return names;
}

bool IsOwnedName(path::Flavor f, std::string_view name) { return platform::IsOwnedName(f, name); }

Survey SurveyEntries(path::Flavor f, const std::vector<Entry>& entries) {
  Survey s;
  bool record = false, script = false, payload = false;
  for (const Entry& e : entries) {
    record |= e.proof == Proof::kRecord;
    script |= e.proof == Proof::kLaunchScript;
    payload |= e.proof == Proof::kPayloadFolder;
  }
  // Our lock alone: a run of ours that left nothing else.
  const platform::OwnedName* only =
      entries.size() == 1 ? platform::FindOwned(f, entries[0].name) : nullptr;
  // A proven lock beside notes.txt makes two entries, so `only` is null and the folder becomes an
  // installation that keeps notes.txt. A lone lock file with other text has no kRecord proof and
  // falls through to kForeign, with itself as the clash.
  if (entries.empty() || (record && only && only->kind == platform::OwnedKind::kLock)) return s;
  if (record || (script && payload)) {
    s.kind = FolderKind::kInstallation;
    for (const Entry& e : entries) {
      if (!IsOwnedName(f, e.name)) s.kept.push_back(e.name);
    }
    std::sort(s.kept.begin(), s.kept.end());
    return s;
  }
  s.kind = FolderKind::kForeign;
  for (const Entry& e : entries) {
    // Keeping the smallest name makes the reported clash independent of the order in which the
    // entries were listed.
    if (IsOwnedName(f, e.name) && (s.clash.empty() || e.name < s.clash)) s.clash = e.name;
  }
  return s;
}

Result<Survey> SurveyFolder(const std::string& dir) {
  VELK_ASSIGN_OR_RETURN(sys::FileType type, sys::TypeOf(dir));
  // A file in the way is for the folder's creation to report.
  if (type != sys::FileType::kDirectory) return Survey{};
  VELK_ASSIGN_OR_RETURN(std::vector<std::string> names, sys::ListDir(dir));
  std::vector<Entry> entries;
  for (std::string& name : names) {
    // The proof needs the name, so it is taken before the name is moved into the entry.
    const Proof proof = ProofOf(dir, name);
    entries.push_back({std::move(name), proof});
  }
  return SurveyEntries(path::kNative, entries);
}

Status CheckOwnership(const std::string& dir, const Survey& survey, Wipe wipe) {
  if (survey.kind != FolderKind::kForeign) return Ok();
  if (wipe == Wipe::kForce) {
    VELK_ASSIGN_OR_RETURN(std::string abs, sys::AbsPath(dir));
    return Error::Wrap("remove " + dir,
                       Error("refusing to wipe " + abs + ": it is not a Velk installation"));
  }
  // Without force, a foreign folder is accepted as long as none of its names collide with the
  // installer's.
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
