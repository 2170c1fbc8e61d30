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
#include "installer/receipt.h"
#include "installer/sources.h"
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
    Status unpacked = streams[i] && !streams[i]->Deferred()
                          ? WaitShowingProgress(e.label, *streams[i])
                          : ExtractIntoStaging(e.label, e.archive, e.staging_dir);
    if (unpacked.ok()) continue;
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
    plans.downloads.push_back({row.label, sources[i].url, sources[i].digest, archive});
    plans.extractions.push_back({row.label, archive, path::Join({install_dir, row.folder}),
                                 StagingDir(layout, row.folder)});
  }
  return plans;
}

int InstallStages(const Layout& layout, const manifest::Manifest& m,
                  const manifest::PlatformManifest& platform_entry, const std::string& mode,
                  const std::string& api_key, Replace replace,
                  const std::string& manifest_url, const sys::RetryPolicy& retry,
                  const StopRequest& stop) {
  const std::string& install_dir = layout.dir;
  const Plans plans = MakePlans(install_dir, m, platform_entry);

  // The payloads are programs that the launcher runs: one the manifest
  // gives no digest for would be installed unchecked, so none is fetched.
  for (const DownloadEntry& d : plans.downloads) {
    if (d.digest.empty()) {
      return Fail(Error::Wrap("download " + d.label,
                              Error("the manifest gives no SHA-256 digest for it; refusing to "
                                    "install an unverified payload")));
    }
  }

  if (Status made = sys::MakeDirs(plans.cache, 0755); !made.ok()) {
    return Fail(Error::Wrap("create cache dir", made.error()));
  }

  std::vector<bool> reused;
  for (const DownloadEntry& d : plans.downloads) {
    sys::Out("\xe2\x80\xa2 Downloading " + d.label + "\n");
    reused.push_back(VerifiedInCache(d));
    if (reused.back()) {
      sys::Out("  " + d.label + ": using the archive verified by an earlier run\n");
    }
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

  auto entries = EntriesToReplace(layout, PayloadNames(), replace);
  if (!entries.ok()) {
    (void)sys::RemoveAll(layout.staging);
    return Fail(entries.error());
  }
  if (Status switched = SwitchStagedIn(layout, PayloadNames(), *entries); !switched.ok()) {
    (void)sys::RemoveAll(layout.staging);
    return Fail(switched.error());
  }
  if (stop.watch.interrupted()) {
    // The previous installation can still come back whole, as after a
    // launcher that fails.
    (void)SwitchBack(layout, PayloadNames());
    return Fail(sys::Interrupted());
  }

  sys::Out("\xe2\x80\xa2 Creating launcher\n");
  if (Status installed = launcher::Install(install_dir, mode, api_key); !installed.ok()) {
    // Without its launcher the new installation is not complete: the
    // previous one goes back into place.
    (void)SwitchBack(layout, PayloadNames());
    return Fail(Error::Wrap("launcher", installed.error()));
  }
  TestPoint("launcher");

  // The receipt belongs to the new installation: without it the next run
  // could not tell a downgrade, so the switch is undone like a launcher
  // failure.
  if (Status recorded = WriteReceipt(install_dir, m, platform_entry, manifest_url);
      !recorded.ok()) {
    (void)SwitchBack(layout, PayloadNames());
    return Fail(Error::Wrap("write receipt", recorded.error()));
  }

  // What was moved aside, like the cache, only costs disk space if it
  // cannot be deleted now; the next run deletes it.
  (void)FinishSwitch(layout);
  (void)sys::RemoveAll(plans.cache);

  sys::Out("\nInstalled.\n");
  return 0;
}

}  // namespace velk::installer
