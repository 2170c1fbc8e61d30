#include "installer/stages.h"

#include <functional>
#include <memory>
#include <thread>

#include "base/path.h"
#include "base/text.h"
#include "download/board.h"
#include "download/download.h"
#include "installer/driver.h"
#include "installer/extract_line.h"
#include "installer/listing.h"
#include "installer/ownership.h"
#include "installer/receipt.h"
#include "installer/sources.h"
#include "installer/space.h"
#include "installer/stream_extract.h"
#include "installer/test_point.h"
#include "launcher/launcher.h"
#include "platform/layout.h"
#include "sys/console.h"
#include "sys/fs.h"

namespace velk::installer {
namespace {

// True when the cache already holds this archive with the expected digest
// (left by a run that failed later). Anything else there is deleted, so
// that the download starts afresh.
bool VerifiedInCache(const DownloadEntry& d) {
  auto type = sys::TypeOf(d.archive);
  if (!type.ok() || *type == sys::FileType::kNone) return false;
  if (*type == sys::FileType::kFile) {
    Result<std::string> digest = download::FileSha256(d.archive);
    if (digest.ok() && text::EqualFoldAscii(*digest, d.digest)) return true;
  }
  (void)sys::RemoveAll(d.archive);
  return false;
}

// How payload `i`'s unpacking failed by itself (not stopped because
// another payload failed), with its context.
std::optional<Error> OwnExtractFailure(const Plans& plans,
                                       const std::vector<std::unique_ptr<StreamedExtraction>>& s,
                                       size_t i) {
  if (!s[i]) return std::nullopt;
  std::optional<Error> failed = s[i]->OwnFailure();
  if (!failed) return std::nullopt;
  return Error::Wrap("extract " + plans.extractions[i].label, *failed);
}

// A file of the new installation, written into staging: flushed, since
// the switch's commit is only worth as much as what it commits.
Status WriteStaged(const std::string& path, const std::string& text) {
  VELK_ASSIGN_OR_RETURN(auto file, sys::OpenFile(path, sys::OpenMode::kWriteCreateTruncate));
  VELK_TRY(file->Write(text));
  VELK_TRY(file->Sync());
  return file->Close();
}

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

// Downloads every payload that the cache does not hold yet, side by side,
// each unpacked into its staging folder as it streams in; then unpacks
// those the cache held. Every payload ends in staging, or the first
// failure in payload order comes back, with its context.
Status StageAll(const Plans& plans, const std::vector<bool>& reused,
                const sys::RetryPolicy& retry, const StopRequest& stop) {
  const size_t n = plans.downloads.size();
  std::vector<std::unique_ptr<StreamedExtraction>> streams(n);
  std::vector<Status> got(n, Ok());
  download::Cancel& cancel = stop.cancel;
  download::Board board(n, BoardMode(), sys::Err);
  // The first failure, of a download or of an unpacking, stops the rest.
  auto stop_all = [&] {
    cancel.Set();
    for (auto& s : streams) {
      if (s) s->Abandon();
    }
  };
  for (size_t i = 0; i < n; ++i) {
    if (!reused[i]) {
      streams[i] = std::make_unique<StreamedExtraction>(plans.extractions[i].staging_dir, stop_all);
    }
  }
  // On the way out every unpacking is stopped before any is waited for:
  // one that fails meanwhile would reach for the others.
  struct StopOnExit {
    std::function<void()> stop;
    std::vector<std::unique_ptr<StreamedExtraction>>& streams;
    ~StopOnExit() {
      stop();
      for (auto& s : streams) {
        if (s) s->Join();
      }
    }
  } stop_on_exit{stop_all, streams};
  {
    // One thread, and one connection, per archive. A failure stops the
    // others at their next read; their unpacking stops with them.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < n; ++i) {
      if (reused[i]) {
        board.Done(i);
        continue;
      }
      threads.emplace_back([&, i] {
        const DownloadEntry& d = plans.downloads[i];
        download::Options options;
        options.retry = retry;
        options.err = board.Writer(i);
        options.sink = streams[i].get();
        options.cancel = &cancel;
        if (d.size) options.expected_size = static_cast<int64_t>(*d.size);
        Status status = download::File(d.url, d.archive, d.digest, d.label, options);
        if (!status.ok() && status.error().kind() != ErrorKind::kCancelled) stop_all();
        got[i] = std::move(status);
        board.Done(i);
      });
    }
  }
  board.Flush();
  // The first failure that was not a stop caused by another one.
  for (size_t i = 0; i < n; ++i) {
    if (std::optional<Error> failed = OwnExtractFailure(plans, streams, i)) return *failed;
    if (!got[i].ok() && got[i].error().kind() != ErrorKind::kCancelled) {
      return Error::Wrap("download " + plans.downloads[i].label, got[i].error());
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (!got[i].ok()) return Error::Wrap("download " + plans.downloads[i].label, got[i].error());
  }

  // What remains of each unpacking, in payload order.
  for (size_t i = 0; i < n; ++i) {
    const ExtractEntry& e = plans.extractions[i];
    if (stop.watch.interrupted()) return sys::Interrupted();
    sys::Out("\xe2\x80\xa2 Extracting " + e.label + "\n");
    extract::Listing from_file;
    const bool streamed = streams[i] && !streams[i]->Deferred();
    Status unpacked = streamed ? WaitShowingProgress(e.label, *streams[i])
                               : ExtractIntoStaging(e.label, e.archive, e.staging_dir, &from_file);
    if (unpacked.ok()) {
      extract::Listing& listing = streamed ? streams[i]->listing() : from_file;
      unpacked = listing.WriteTo(path::Join({path::Dir(e.staging_dir), e.listing}));
      if (unpacked.ok()) continue;
      return Error::Wrap("extract " + e.label, unpacked.error());
    }
    if (unpacked.error().kind() == ErrorKind::kCancelled) {
      // Stopped because another payload's unpacking failed meanwhile (its
      // failure is recorded before it stops the others): that one is the
      // error to report.
      for (size_t j = 0; j < n; ++j) {
        if (std::optional<Error> failed = OwnExtractFailure(plans, streams, j)) return *failed;
      }
    }
    return Error::Wrap("extract " + e.label, unpacked.error());
  }
  return Ok();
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

int InstallStages(const Layout& layout, const manifest::Manifest& m,
                  const manifest::PlatformManifest& platform_entry, const std::string& mode,
                  const std::string& api_key, Replace replace,
                  const std::string& manifest_url, const sys::RetryPolicy& retry,
                  const StopRequest& stop) {
  const std::string& install_dir = layout.dir;
  const Plans all = MakePlans(install_dir, m, platform_entry);

  // The payloads are programs that the launcher runs: one the manifest
  // gives no digest for would be installed unchecked, so none is fetched.
  for (const DownloadEntry& d : all.downloads) {
    if (d.digest.empty()) {
      return Fail(Error::Wrap("download " + d.label,
                              Error("the manifest gives no SHA-256 digest for it; refusing to "
                                    "install an unverified payload")));
    }
  }

  // The cache is ours: anything but a folder standing in its place is
  // removed rather than failing every run.
  if (auto type = sys::TypeOf(all.cache);
      type.ok() && *type != sys::FileType::kNone && *type != sys::FileType::kDirectory) {
    (void)sys::RemoveAll(all.cache);
  }
  if (Status made = sys::MakeDirs(all.cache, 0755); !made.ok()) {
    return Fail(Error::Wrap("create cache dir", made.error()));
  }

  // A payload that is installed from the same archive and intact is kept
  // as it is: updates cost what changed, and a rerun repairs. -force
  // installs everything afresh.
  const Installed installed = ReadReceipt(install_dir);
  std::vector<bool> keep;
  std::vector<bool> reused;
  for (size_t i = 0; i < all.downloads.size(); ++i) {
    const DownloadEntry& d = all.downloads[i];
    keep.push_back(replace == Replace::kInstalled &&
                   Unchanged(layout, installed, i, d, all.extractions[i]));
    if (keep.back()) {
      sys::Out("\xe2\x80\xa2 Keeping " + d.label + " (unchanged)\n");
      continue;
    }
    sys::Out("\xe2\x80\xa2 Downloading " + d.label + "\n");
    reused.push_back(VerifiedInCache(d));
    if (reused.back()) {
      sys::Out("  " + d.label + ": using the archive verified by an earlier run\n");
    }
  }
  const Plans plans = Without(all, keep);
  if (Status room = CheckFreeSpace(install_dir, plans, reused); !room.ok()) {
    return Fail(room.error());
  }

  // Until the switch nothing in use has changed: a failure only has to
  // free the staging space. The verified archives stay for the next run.
  if (Status staged = StageAll(plans, reused, retry, stop); !staged.ok()) {
    (void)sys::RemoveAll(layout.staging);
    // Downloads stopped by the request keep their partial files for the
    // next run.
    return Fail(stop.watch.interrupted() ? sys::Interrupted() : staged.error());
  }
  TestPoint("staged");
  // Nothing in use has changed yet. From here the switch is not cut short:
  // a request to end waits for it to complete or roll back.
  if (stop.watch.interrupted()) {
    (void)sys::RemoveAll(layout.staging);
    return Fail(sys::Interrupted());
  }

  // The rest of the new installation joins the payloads in staging.
  sys::Out("\xe2\x80\xa2 Creating launcher\n");
  Status staged = sys::MakeDirs(layout.staging, 0755);
  if (staged.ok()) staged = launcher::WriteScript(layout.staging, mode, api_key);
  if (staged.ok()) staged = launcher::WriteUninstaller(layout.staging, mode, OwnedNames());
  if (!staged.ok()) staged = Error::Wrap("launcher", staged.error());
  if (staged.ok()) {
    staged = WriteStaged(path::Join({layout.staging, kReceiptName}),
                         ReceiptText(m, platform_entry, manifest_url,
                                     std::chrono::system_clock::now()));
    if (!staged.ok()) staged = Error::Wrap("write receipt", staged.error());
  }
  if (!staged.ok()) {
    (void)sys::RemoveAll(layout.staging);
    return Fail(staged.error());
  }

  // Committed when this returns; a failure, or a request to end that came
  // before the commit, has put the previous installation back.
  if (Status switched = Switch(layout, SwitchNames(plans, replace),
                               [&] { return stop.watch.interrupted(); });
      !switched.ok()) {
    (void)sys::RemoveAll(layout.staging);
    return Fail(switched.error());
  }
  // What was moved aside, like the cache, only costs disk space if it
  // cannot be deleted now; the next run deletes it.
  (void)FinishSwitch(layout);
  (void)sys::RemoveAll(plans.cache);

  (void)launcher::MakeShortcuts(install_dir, mode);

  sys::Out("\nInstalled.\n");
  return 0;
}

}  // namespace velk::installer
