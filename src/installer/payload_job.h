// One payload's road to staging: the cache check, the download with the
// unpacking that follows it as it streams in (or the unpacking of the
// archive an earlier run verified), the staged folder and its listing.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "download/download.h"
#include "extract/listing.h"
#include "installer/plans.h"
#include "installer/stream_extract.h"

namespace velk::installer {

class PayloadJob {
 public:
  // `on_failure` is called when the unpacking fails on the verified
  // archive, on whichever thread learns it: the payload has failed by
  // itself, and the others have no reason to go on.
  PayloadJob(DownloadEntry download, ExtractEntry extraction, std::function<void()> on_failure);
  PayloadJob(const PayloadJob&) = delete;
  PayloadJob& operator=(const PayloadJob&) = delete;

  // Whether the cache holds the archive with the expected digest (left by
  // a run that failed later); the job then downloads nothing. Anything else
  // there is deleted, so that the download starts afresh.
  bool CheckCache();
  bool reused() const { return reused_; }

  // On a thread of its own, beside the other jobs: downloads the archive
  // with `options` (unless the cache holds it), unpacking it into staging
  // as it streams in. A failed download is the failure ("download
  // <label>: ..."), whatever the unpacking met on the way; after a verified
  // one, the unpacking's failure is ("extract <label>: ...").
  Status Fetch(download::Options options);

  // Whether the repair's damaged entries were fetched as parts of the
  // archive (Range requests over its index) rather than with the whole.
  bool ranged() const { return ranged_; }

  // In payload order, once every Fetch has succeeded: writes "• Extracting
  // <label>" to `out`, lets the streamed unpacking finish (or unpacks the
  // archive from the file), then writes the listing beside the staged
  // folder.
  Status Stage(const download::LineWriter& out);

  // From any thread: the run is failing; the unpacking stops. The download
  // stops through the Cancel in its options.
  void Stop() { stream_.Abandon(); }

  // This payload's failure so far, Ok while there is none: what Fetch or
  // Stage returned, or the unpacking's failure on the verified archive that
  // came after Fetch. A stop caused by another's failure is kCancelled.
  Status Outcome();

 private:
  Error Record(Error e);
  // A repair with an index: only the segments holding damaged entries are
  // fetched. False when that could not be done and the whole archive is to
  // be fetched instead (a line says why); a failure of the run otherwise.
  Result<bool> FetchParts(const download::Options& options);
  // An update with a patch: the patch is fetched instead of the archive
  // and the new payload built from it and the installed files. False when
  // that could not be done and the whole archive is to be fetched instead
  // (a line says why); a failure of the run otherwise.
  Result<bool> FetchPatch(const download::Options& options);

  const DownloadEntry download_;
  const ExtractEntry extraction_;
  bool reused_ = false;
  bool ranged_ = false;
  bool patched_ = false;
  extract::Listing patched_listing_;
  StreamedExtraction stream_;
  std::mutex mu_;
  std::optional<Error> failure_;
};

}  // namespace velk::installer
