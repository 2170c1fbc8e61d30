#include "installer/stages.h"

#include "base/path.h"
#include "base/text.h"
#include "download/board.h"
#include "installer/listing.h"
#include "installer/ownership.h"
#include "installer/payload_job.h"
#include "installer/receipt.h"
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

// Whether payload `i` stays as it is: installed from the very archive the
// manifest names now, and every entry its listing records still as it was
// written. Anything else is installed, with a word where the reason is
// damage the user may want to know of.
bool Unchanged(const Layout& layout, const Installed& installed, size_t i,
               const DownloadEntry& d, const ExtractEntry& e) {
  if (installed.digests[i].empty() || !text::EqualFoldAscii(installed.digests[i], d.digest)) {
    return false;
  }
  // An installation made before listings is installed whole once.
  auto listing = ReadListing(path::Join({layout.dir, e.listing}));
  if (!listing.ok()) return false;
  auto changed = CountChanged(e.payload_dir, *listing);
  if (!changed.ok()) return false;
  if (*changed == 0) return true;
  sys::Out(text::Printf("  %s: %llu %s missing or changed, reinstalling\n", d.label.c_str(),
                        static_cast<unsigned long long>(*changed),
                        *changed == 1 ? "entry" : "entries"));
  return false;
}

// The plans without the payloads that stay.
Plans Without(const Plans& plans, const std::vector<bool>& keep) {
  Plans out;
  out.cache = plans.cache;
  for (size_t i = 0; i < keep.size(); ++i) {
    if (keep[i]) continue;
    out.downloads.push_back(plans.downloads[i]);
    out.extractions.push_back(plans.extractions[i]);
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
// it is (`keep`): updates cost what changed, and a rerun repairs; -force
// installs everything afresh. The others are staged, from the archives an
// earlier run verified or downloaded side by side, once the volume is
// known to have room.
Status StagePayloads(const Layout& layout, const Plans& all, Replace replace,
                     const sys::RetryPolicy& retry, const StopRequest& stop,
                     std::vector<bool>& keep) {
  const Installed installed = ReadReceipt(layout.dir);
  std::vector<bool> reused;
  Scheduler jobs(stop.cancel);
  for (size_t i = 0; i < all.downloads.size(); ++i) {
    const DownloadEntry& d = all.downloads[i];
    keep.push_back(replace == Replace::kInstalled &&
                   Unchanged(layout, installed, i, d, all.extractions[i]));
    if (keep.back()) {
      sys::Out("\xe2\x80\xa2 Keeping " + d.label + " (unchanged)\n");
      continue;
    }
    sys::Out("\xe2\x80\xa2 Downloading " + d.label + "\n");
    reused.push_back(jobs.Add(d, all.extractions[i]).CheckCache());
    if (reused.back()) {
      sys::Out("  " + d.label + ": using the archive verified by an earlier run\n");
    }
  }
  VELK_TRY(CheckFreeSpace(layout.dir, Without(all, keep), reused));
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
                     const manifest::PlatformManifest& platform_entry, const std::string& mode,
                     const std::string& api_key, Replace replace, const std::string& manifest_url,
                     const sys::RetryPolicy& retry, const StopRequest& stop) {
  const std::string& install_dir = layout.dir;
  const Plans all = MakePlans(install_dir, m, platform_entry);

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
  std::vector<bool> keep;
  Status staged = StagePayloads(layout, all, replace, retry, stop, keep);
  if (!staged.ok()) {
    (void)sys::RemoveAll(layout.staging);
    // Downloads stopped by the request keep their partial files for the
    // next run.
    return stop.watch.interrupted() ? sys::Interrupted() : staged;
  }
  const Plans plans = Without(all, keep);
  TestPoint("staged");
  // Nothing in use has changed yet. From here the switch is not cut short:
  // a request to end waits for it to complete or roll back.
  if (stop.watch.interrupted()) {
    (void)sys::RemoveAll(layout.staging);
    return sys::Interrupted();
  }

  // The rest of the new installation joins the payloads in staging.
  sys::Out("\xe2\x80\xa2 Creating launcher\n");
  staged = sys::MakeDirs(layout.staging, 0755);
  if (staged.ok()) staged = launcher::WriteScript(layout.staging, mode, api_key);
  if (staged.ok()) staged = launcher::WriteUninstaller(layout.staging, mode, OwnedNames());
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
  (void)FinishSwitch(layout);
  (void)sys::RemoveAll(plans.cache);

  (void)launcher::MakeShortcuts(install_dir, mode);

  sys::Out("\nInstalled.\n");
  return Ok();
}

}  // namespace velk::installer
