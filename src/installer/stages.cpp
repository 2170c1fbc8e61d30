#include "installer/stages.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>

#include "base/path.h"
#include "base/text.h"
#include "download/board.h"
#include "installer/indexed_unpack.h"
#include "installer/listing.h"
#include "installer/ownership.h"
#include "installer/payload_jobs.h"
#include "installer/receipt.h"
#include "installer/repair.h"
#include "installer/space.h"
#include "installer/test_point.h"
#include "launcher/launcher.h"
#include "platform/layout.h"
#include "sys/console.h"
#include "sys/fs.h"
#include "sys/interrupt.h"

namespace velk::installer {
namespace {

// The entries the switch exchanges, in the order it takes them: the
// scripts first, so that the launch script which refuses to start a half
// switched installation is in place before any payload moves; then the
// payload folders and their listings; the receipt last. -force also moves
// aside what the installer made that this run does not write: the other
// system's scripts, and updates the application staged for itself.
std::vector<std::string> SwitchNames(const Plans& plans, Replace replace) {
  const path::Flavor other =
      path::kNative == path::Flavor::kWindows ? path::Flavor::kPosix : path::Flavor::kWindows;
  std::vector<std::string> names = {platform::kLaunchScript.For(path::kNative),
                                    platform::kUninstallScript.For(path::kNative)};
  if (replace == Replace::kAllOwned) {
    names.push_back(platform::kLaunchScript.For(other));
    names.push_back(platform::kUninstallScript.For(other));
    for (const platform::Payload& p : platform::kPayloads) {
      names.push_back(std::string(p.folder) + platform::kUpdateSuffix);
    }
  }
  for (const ExtractEntry& e : plans.extractions) names.push_back(e.folder);
  for (const ExtractEntry& e : plans.extractions) names.push_back(e.listing);
  names.push_back(kReceiptName);
  return names;
}

// What a run does with an installed payload.
enum class Verdict { kInstall, kKeep, kRepair };

// A payload the receipt says is installed from this very archive, but
// whose record or folder cannot be trusted to tell what is damaged: it is
// installed whole, and the user learns why its download is not skipped.
Verdict InstallWhole(const std::string& label, const std::string& why) {
  sys::Out("  " + label + ": " + why + ", installing it whole\n");
  return Verdict::kInstall;
}

std::string CannotBeUsed(const std::string& what, const Error& cause) {
  return what + " cannot be used (" + cause.root().text() + ")";
}

// What a payload's listing records, and which of its entries no longer
// stand as it recorded them; or why the listing cannot tell (`why`, empty
// for an installation made before listings, which has none).
struct ListingCheck {
  std::optional<std::vector<extract::ListedEntry>> listing;
  std::vector<size_t> changed;
  std::string why;
};

ListingCheck CheckListing(const ExtractEntry& e) {
  ListingCheck out;
  auto listing = ReadListing(path::Join({path::Dir(e.payload_dir), e.listing}));
  if (!listing.ok()) {
    if (listing.error().kind() != ErrorKind::kNotFound) {
      out.why = CannotBeUsed(e.listing, listing.error());
    }
    return out;
  }
  // A folder that is gone, or is something else, cannot be trusted: a
  // link there would lead a repair's renames, or a patch's reads, out of
  // the installation.
  auto folder = sys::Stat(e.payload_dir);
  if (!folder.ok()) {
    out.why = CannotBeUsed(e.folder, folder.error());
  } else if (folder->type == sys::FileType::kNone) {
    out.why = e.folder + " is missing";
  } else if (folder->type != sys::FileType::kDirectory) {
    out.why = e.folder + " is not a folder";
  } else if (auto changed = ChangedEntries(e.payload_dir, *listing); !changed.ok()) {
    out.why = "its entries cannot be checked (" + changed.error().root().text() + ")";
  } else {
    out.changed = std::move(changed).value();
    out.listing = std::move(listing).value();
  }
  return out;
}

// An update from the installed release: where the manifest names a patch
// that starts from the installed archive, the new payload is built from
// the installed files, provided they are still as the listing recorded
// them. Anything else fetches the whole archive, as before patches.
void ChoosePatch(const Installed& installed, size_t i, const DownloadEntry& d, ExtractEntry& e) {
  const std::string& from = installed.digests[i];
  if (from.empty() || !d.index) return;
  const auto patch = std::find_if(d.patches.begin(), d.patches.end(), [&](const PatchRef& p) {
    return text::EqualFoldAscii(p.from, from);
  });
  if (patch == d.patches.end()) return;
  auto whole = [&](const std::string& why) {
    sys::Out("  " + d.label + ": " + why + "; fetching the whole archive\n");
  };
  ListingCheck check = CheckListing(e);
  if (!check.listing) {
    if (!check.why.empty()) whole(check.why);
    return;
  }
  if (!check.changed.empty()) {
    whole(text::Printf("%llu installed %s missing or changed",
                       static_cast<unsigned long long>(check.changed.size()),
                       check.changed.size() == 1 ? "entry is" : "entries are"));
    return;
  }
  e.patch = std::make_shared<const PatchChoice>(
      PatchChoice{*patch, installed.version, std::move(*check.listing)});
}

// Whether payload `i` stays as it is: installed from the very archive the
// manifest names now, and every entry its listing records still as it was
// written. A damaged one is repaired in place: `e` is limited to what has
// to be written again, with a word for the user. Anything else is
// installed whole.
Verdict Judge(const Installed& installed, size_t i, const DownloadEntry& d, ExtractEntry& e) {
  if (installed.digests[i].empty() || !text::EqualFoldAscii(installed.digests[i], d.digest)) {
    ChoosePatch(installed, i, d, e);
    return Verdict::kInstall;
  }
  const ListingCheck check = CheckListing(e);
  // An installation made before listings is installed whole once, as a
  // matter of course.
  if (!check.listing) {
    return check.why.empty() ? Verdict::kInstall : InstallWhole(d.label, check.why);
  }
  const std::vector<size_t>& changed = check.changed;
  if (changed.empty()) return Verdict::kKeep;
  sys::Out(text::Printf("  %s: %llu %s missing or changed, reinstalling\n", d.label.c_str(),
                        static_cast<unsigned long long>(changed.size()),
                        changed.size() == 1 ? "entry" : "entries"));
  e.only = std::make_shared<const extract::Selection>(DamagedPaths(*check.listing, changed),
                                                      e.payload_dir);
  return Verdict::kRepair;
}

// The plans of the payloads whose verdict is one of `wanted`.
Plans Only(const Plans& plans, const std::vector<Verdict>& verdicts,
           std::initializer_list<Verdict> wanted) {
  Plans out;
  out.cache = plans.cache;
  for (size_t i = 0; i < verdicts.size(); ++i) {
    if (std::find(wanted.begin(), wanted.end(), verdicts[i]) == wanted.end()) continue;
    out.downloads.push_back(plans.downloads[i]);
    out.extractions.push_back(plans.extractions[i]);
    // A repair unpacks next to nothing.
    if (verdicts[i] == Verdict::kRepair) out.downloads.back().unpacked_size = 0;
  }
  return out;
}

download::Board::Mode BoardMode() {
  const bool console = sys::ErrColumns().has_value();
  return console && sys::TakesCursorMovement(sys::Stream::kStderr)
             ? download::Board::Mode::kRows
             : download::Board::Mode::kInOrder;
}

// The payloads are programs that the launcher runs: one the manifest
// gives no digest for would be installed unchecked, so none is fetched.
Status RefuseUnverified(const Plans& plans) {
  for (const DownloadEntry& d : plans.downloads) {
    if (d.digest.empty()) {
      return Error::Wrap("download " + d.label,
                         Error("the manifest gives no SHA-256 digest for it; refusing to "
                               "install an unverified payload"));
    }
  }
  return Ok();
}

// The cache is ours: anything but a folder standing in its place is
// removed rather than failing every run.
Status MakeCache(const std::string& cache) {
  if (auto type = sys::TypeOf(cache);
      type.ok() && *type != sys::FileType::kNone && *type != sys::FileType::kDirectory) {
    (void)sys::RemoveAll(cache);
  }
  if (Status made = sys::MakeDirs(cache, 0755); !made.ok()) {
    return Error::Wrap("create cache dir", made.error());
  }
  return Ok();
}

// A payload that is installed from the same archive and intact is kept as
// it is, and a damaged one has only its damage staged (the verdicts
// returned): updates cost what changed, and a rerun repairs; -force
// installs everything afresh. The others are staged, from the archives an
// earlier run verified or downloaded side by side, once the volume is
// known to have room.
Result<std::vector<Verdict>> StagePayloads(const RunContext& run, Plans& all) {
  const Installed installed = ReadReceipt(run.layout.dir);
  std::vector<Verdict> verdicts;
  std::vector<bool> reused;
  PayloadJobs jobs(run.stop);
  // Each index comes first: one that does not match its digest stops the
  // run before any archive is fetched.
  download::Cancel index_cancel;
  EndRequest::Link index_stop(run.stop, index_cancel);
  download::Options index_options;
  index_options.retry = run.retry;
  index_options.cancel = &index_cancel;
  for (size_t i = 0; i < all.downloads.size(); ++i) {
    const DownloadEntry& d = all.downloads[i];
    verdicts.push_back(run.replace == Replace::kInstalled
                           ? Judge(installed, i, d, all.extractions[i])
                           : Verdict::kInstall);
    if (verdicts.back() == Verdict::kKeep) {
      sys::Out("\xe2\x80\xa2 Keeping " + d.label + " (unchanged)\n");
      continue;
    }
    const ExtractEntry& e = all.extractions[i];
    sys::Out("\xe2\x80\xa2 Downloading " + d.label +
             (e.patch && !e.patch->from_version.empty()
                  ? " (update from " + e.patch->from_version + ")"
                  : std::string()) +
             "\n");
    if (d.index) {
      auto index = FetchIndex(*d.index, d.label + " index", index_options);
      if (!index.ok()) {
        return run.stop.IsSet() ? sys::Interrupted()
                                : Error::Wrap("download " + d.label + " index", index.error());
      }
      all.extractions[i].index = std::move(index).value();
    }
    reused.push_back(jobs.Add(d, all.extractions[i]).CheckCache());
    if (reused.back()) {
      sys::Out("  " + d.label + ": using the archive verified by an earlier run\n");
    }
  }
  VELK_TRY(CheckFreeSpace(run.layout.dir,
                          Only(all, verdicts, {Verdict::kInstall, Verdict::kRepair}), reused));
  StageOptions options;
  options.download.retry = run.retry;
  options.board = BoardMode();
  options.interrupted = [&run] { return run.stop.IsSet(); };
  VELK_TRY(jobs.Run(options));
  return verdicts;
}

// A listing that names what the verified archive does not hold cannot
// guide a repair: the payload's archive is unpacked whole into staging
// instead, with its own listing, and goes in with the switch.
Status StageWhole(ExtractEntry& e, const Error& why) {
  (void)InstallWhole(e.label, CannotBeUsed(e.listing, why));
  e.only = nullptr;
  extract::Listing listing;
  Status staged =
      ExtractIntoStaging(e.label, e.archive, e.staging_dir, &listing, nullptr, e.index.get());
  if (staged.ok()) staged = listing.WriteTo(path::Join({path::Dir(e.staging_dir), e.listing}));
  if (!staged.ok()) return Error::Wrap("extract " + e.label, staged.error());
  return Ok();
}

// A damaged payload of the installed version is mended where it stands:
// nothing there waits for the switch, and a repair cut short leaves
// damage that the next run mends. One whose listing proves wrong joins
// the switch whole.
Status MendDamaged(Plans& all, std::vector<Verdict>& verdicts) {
  for (size_t i = 0; i < verdicts.size(); ++i) {
    if (verdicts[i] != Verdict::kRepair) continue;
    ExtractEntry& e = all.extractions[i];
    Status mended = PutInPlace(e.staging_dir, e.payload_dir, e.only->paths());
    if (!mended.ok() && ListingNamesWhatTheArchiveLacks(mended.error())) {
      VELK_TRY(StageWhole(e, mended.error()));
      verdicts[i] = Verdict::kInstall;
      continue;
    }
    if (!mended.ok()) return Error::Wrap("repair " + e.label, mended.error());
  }
  return Ok();
}

// The rest of the new installation joins the payloads in staging.
Status StageLauncherAndReceipt(const RunContext& run) {
  const std::string& staging = run.layout.staging;
  sys::Out("\xe2\x80\xa2 Creating launcher\n");
  Status staged = sys::MakeDirs(staging, 0755);
  if (staged.ok()) staged = launcher::WriteScript(staging, run.edition, run.api_key);
  if (staged.ok()) staged = launcher::WriteUninstaller(staging, run.edition, OwnedNames());
  if (!staged.ok()) return Error::Wrap("launcher", staged.error());
  // Flushed: the switch's commit is only worth as much as what it commits.
  staged = sys::WriteFile(path::Join({staging, kReceiptName}),
                          ReceiptText(run.manifest, run.platform_entry, run.manifest_url,
                                      std::chrono::system_clock::now()),
                          {.mode = sys::WriteMode::kSynced});
  if (!staged.ok()) return Error::Wrap("write receipt", staged.error());
  return Ok();
}

}  // namespace

StagingGuard::~StagingGuard() {
  if (!released_) (void)sys::RemoveAll(staging_);
}

bool ListingNamesWhatTheArchiveLacks(const Error& repair_failure) {
  // PutInPlace's one failure of its own kind; the others are the system's.
  return repair_failure.root().kind() == ErrorKind::kFormat;
}

Status InstallStages(const RunContext& run) {
  Plans all = MakePlans(run.layout.dir, run.manifest, run.platform_entry);
  VELK_TRY(RefuseUnverified(all));
  VELK_TRY(MakeCache(all.cache));

  // Until the switch nothing in use has changed: a failure only has to
  // free the staging space. The verified archives stay for the next run.
  StagingGuard staging(run.layout.staging);
  auto verdicts = StagePayloads(run, all);
  if (!verdicts.ok()) {
    // Downloads stopped by the request keep their partial files for the
    // next run.
    return run.stop.IsSet() ? sys::Interrupted() : verdicts.error();
  }
  TestPoint("staged");
  // Nothing in use has changed yet. From here the switch is not cut short:
  // a request to end waits for it to complete or roll back.
  if (run.stop.IsSet()) return sys::Interrupted();
  VELK_TRY(MendDamaged(all, *verdicts));
  VELK_TRY(StageLauncherAndReceipt(run));

  const Plans plans = Only(all, *verdicts, {Verdict::kInstall});
  // Only now does -force begin to replace what the installer made.
  if (run.replace == Replace::kAllOwned) sys::Out("\xe2\x80\xa2 Removing existing install...\n");
  // Committed when this returns; a failure, or a request to end that came
  // before the commit, has put the previous installation back.
  VELK_TRY(Switch(run.layout, SwitchNames(plans, run.replace), [&] { return run.stop.IsSet(); }));
  staging.Release();
  // The journal goes with the commit, or the run has not installed: the
  // launch script refuses while it stands. What was moved aside, like the
  // cache, only costs disk space if it cannot be deleted now (a warning
  // says so); the next run deletes it.
  VELK_TRY(FinishSwitch(run.layout));
  (void)sys::RemoveAll(plans.cache);

  (void)launcher::MakeShortcuts(run.layout.dir, run.edition);

  sys::Out("\nInstalled.\n");
  return Ok();
}

}  // namespace velk::installer
