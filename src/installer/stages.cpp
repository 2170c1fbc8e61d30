#include "installer/stages.h"

#include <algorithm>
#include <initializer_list>
#include <memory>

#include "base/path.h"
#include "base/text.h"
#include "download/board.h"
#include "installer/listing.h"
#include "installer/ownership.h"
#include "installer/payload_job.h"
#include "installer/receipt.h"
#include "installer/repair.h"
#include "installer/scheduler.h"
#include "installer/sources.h"
#include "installer/space.h"
#include "installer/test_point.h"
#include "launcher/launcher.h"
#include "platform/layout.h"
#include "sys/console.h"
#include "sys/fs.h"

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

// Whether payload `i` stays as it is: installed from the very archive the
// manifest names now, and every entry its listing records still as it was
// written. A damaged one is repaired in place: `e` is limited to what has
// to be written again, with a word for the user. Anything else is
// installed whole.
Verdict Judge(const Installed& installed, size_t i, const DownloadEntry& d, ExtractEntry& e) {
  if (installed.digests[i].empty() || !text::EqualFoldAscii(installed.digests[i], d.digest)) {
    return Verdict::kInstall;
  }
  // An installation made before listings is installed whole once.
  auto listing = ReadListing(path::Join({path::Dir(e.payload_dir), e.listing}));
  if (!listing.ok()) return Verdict::kInstall;
  // A folder that is gone, or is something else, is installed whole: a
  // link there would lead the repair's renames out of the installation.
  auto folder = sys::Stat(e.payload_dir);
  if (!folder.ok() || folder->type != sys::FileType::kDirectory) return Verdict::kInstall;
  auto changed = ChangedEntries(e.payload_dir, *listing);
  if (!changed.ok()) return Verdict::kInstall;
  if (changed->empty()) return Verdict::kKeep;
  sys::Out(text::Printf("  %s: %llu %s missing or changed, reinstalling\n", d.label.c_str(),
                        static_cast<unsigned long long>(changed->size()),
                        changed->size() == 1 ? "entry" : "entries"));
  e.only = std::make_shared<const extract::Selection>(DamagedPaths(*listing, *changed),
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

// A payload that is installed from the same archive and intact is kept as
// it is, and a damaged one has only its damage staged (`verdicts`):
// updates cost what changed, and a rerun repairs; -force installs
// everything afresh. The others are staged, from the archives an earlier
// run verified or downloaded side by side, once the volume is known to
// have room.
Status StagePayloads(const Layout& layout, Plans& all, Replace replace,
                     const sys::RetryPolicy& retry, const StopRequest& stop,
                     std::vector<Verdict>& verdicts) {
  const Installed installed = ReadReceipt(layout.dir);
  std::vector<bool> reused;
  Scheduler jobs(stop.cancel);
  for (size_t i = 0; i < all.downloads.size(); ++i) {
    const DownloadEntry& d = all.downloads[i];
    verdicts.push_back(replace == Replace::kInstalled
                           ? Judge(installed, i, d, all.extractions[i])
                           : Verdict::kInstall);
    if (verdicts.back() == Verdict::kKeep) {
      sys::Out("\xe2\x80\xa2 Keeping " + d.label + " (unchanged)\n");
      continue;
    }
    sys::Out("\xe2\x80\xa2 Downloading " + d.label + "\n");
    reused.push_back(jobs.Add(d, all.extractions[i]).CheckCache());
    if (reused.back()) {
      sys::Out("  " + d.label + ": using the archive verified by an earlier run\n");
    }
  }
  VELK_TRY(CheckFreeSpace(layout.dir, Only(all, verdicts, {Verdict::kInstall, Verdict::kRepair}),
                          reused));
  StageOptions options;
  options.download.retry = retry;
  options.board = BoardMode();
  options.interrupted = [&stop] { return stop.watch.interrupted(); };
  return jobs.Run(options);
}

}  // namespace

const std::vector<std::string>& PayloadNames() {
  static const std::vector<std::string> names([] {
    std::vector<std::string> folders;
    for (const platform::Payload& p : platform::kPayloads) folders.push_back(p.folder);
    return folders;
  }());
  return names;
}

Plans MakePlans(const std::string& install_dir, const manifest::Manifest& m,
                const manifest::PlatformManifest& p) {
  Plans plans;
  plans.cache = path::Join({install_dir, platform::kCacheFolder});
  const Layout layout = MakeLayout(install_dir);
  const auto sources = Sources(m, p);
  for (size_t i = 0; i < platform::kPayloads.size(); ++i) {
    const platform::Payload& row = platform::kPayloads[i];
    std::string archive = path::Join({plans.cache, row.archive});
    plans.downloads.push_back({row.label, sources[i].url, sources[i].digest, archive,
                               sources[i].size, sources[i].unpacked_size});
    plans.extractions.push_back({row.label, archive, path::Join({install_dir, row.folder}),
                                 StagingDir(layout, row.folder), row.folder, ListingName(row)});
  }
  return plans;
}

Status InstallStages(const Layout& layout, const manifest::Manifest& m,
                     const manifest::PlatformManifest& platform_entry, platform::Edition edition,
                     const std::string& api_key, Replace replace, const std::string& manifest_url,
                     const sys::RetryPolicy& retry, const StopRequest& stop) {
  const std::string& install_dir = layout.dir;
  Plans all = MakePlans(install_dir, m, platform_entry);

  // The payloads are programs that the launcher runs: one the manifest
  // gives no digest for would be installed unchecked, so none is fetched.
  for (const DownloadEntry& d : all.downloads) {
    if (d.digest.empty()) {
      return Error::Wrap("download " + d.label,
                         Error("the manifest gives no SHA-256 digest for it; refusing to "
                               "install an unverified payload"));
    }
  }

  // The cache is ours: anything but a folder standing in its place is
  // removed rather than failing every run.
  if (auto type = sys::TypeOf(all.cache);
      type.ok() && *type != sys::FileType::kNone && *type != sys::FileType::kDirectory) {
    (void)sys::RemoveAll(all.cache);
  }
  if (Status made = sys::MakeDirs(all.cache, 0755); !made.ok()) {
    return Error::Wrap("create cache dir", made.error());
  }

  // Until the switch nothing in use has changed: a failure only has to
  // free the staging space. The verified archives stay for the next run.
  std::vector<Verdict> verdicts;
  Status staged = StagePayloads(layout, all, replace, retry, stop, verdicts);
  if (!staged.ok()) {
    (void)sys::RemoveAll(layout.staging);
    // Downloads stopped by the request keep their partial files for the
    // next run.
    return stop.watch.interrupted() ? sys::Interrupted() : staged;
  }
  const Plans plans = Only(all, verdicts, {Verdict::kInstall});
  TestPoint("staged");
  // Nothing in use has changed yet. From here the switch is not cut short:
  // a request to end waits for it to complete or roll back.
  if (stop.watch.interrupted()) {
    (void)sys::RemoveAll(layout.staging);
    return sys::Interrupted();
  }

  // A damaged payload of the installed version is mended where it stands:
  // nothing there waits for the switch, and a repair cut short leaves
  // damage that the next run mends.
  for (size_t i = 0; i < verdicts.size(); ++i) {
    if (verdicts[i] != Verdict::kRepair) continue;
    const ExtractEntry& e = all.extractions[i];
    Status mended = PutInPlace(e.staging_dir, e.payload_dir, e.only->paths());
    if (!mended.ok()) {
      (void)sys::RemoveAll(layout.staging);
      return Error::Wrap("repair " + e.label, mended.error());
    }
  }

  // The rest of the new installation joins the payloads in staging.
  sys::Out("\xe2\x80\xa2 Creating launcher\n");
  staged = sys::MakeDirs(layout.staging, 0755);
  if (staged.ok()) staged = launcher::WriteScript(layout.staging, edition, api_key);
  if (staged.ok()) staged = launcher::WriteUninstaller(layout.staging, edition, OwnedNames());
  if (!staged.ok()) staged = Error::Wrap("launcher", staged.error());
  if (staged.ok()) {
    // Flushed: the switch's commit is only worth as much as what it commits.
    staged = sys::WriteFile(
        path::Join({layout.staging, kReceiptName}),
        ReceiptText(m, platform_entry, manifest_url, std::chrono::system_clock::now()),
        {.mode = sys::WriteMode::kSynced});
    if (!staged.ok()) staged = Error::Wrap("write receipt", staged.error());
  }
  if (!staged.ok()) {
    (void)sys::RemoveAll(layout.staging);
    return staged;
  }

  // Committed when this returns; a failure, or a request to end that came
  // before the commit, has put the previous installation back.
  if (Status switched = Switch(layout, SwitchNames(plans, replace),
                               [&] { return stop.watch.interrupted(); });
      !switched.ok()) {
    (void)sys::RemoveAll(layout.staging);
    return switched;
  }
  // What was moved aside, like the cache, only costs disk space if it
  // cannot be deleted now; the next run deletes it.
  VELK_TRY(FinishSwitch(layout));
  (void)sys::RemoveAll(plans.cache);

  (void)launcher::MakeShortcuts(install_dir, edition);

  sys::Out("\nInstalled.\n");
  return Ok();
}

}  // namespace velk::installer
