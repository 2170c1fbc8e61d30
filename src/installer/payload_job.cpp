#include "installer/payload_job.h"

#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "installer/extract_line.h"
#include "installer/indexed_unpack.h"
#include "installer/patched_update.h"
#include "installer/staging.h"
#include "sys/cores.h"
#include "sys/fs.h"

namespace velk::installer {

// stream_ is built from the member extraction_, as the parameter has been moved from; this relies
// on extraction_ being declared before stream_.
PayloadJob::PayloadJob(DownloadEntry download, ExtractEntry extraction,
                       std::function<void()> on_failure)
    : download_(std::move(download)),
      extraction_(std::move(extraction)),
      stream_(extraction_.staging_dir, std::move(on_failure), extraction_.only.get()) {
  if (extraction_.index) stream_.UseIndex(extraction_.index, sys::UsableCores());
}

bool PayloadJob::CheckCache() {
  const DownloadEntry& d = download_;
  reused_ = false;
  auto type = sys::TypeOf(d.archive);
  if (!type.ok() || *type == sys::FileType::kNone) return false;
  // Only a file with the right digest is kept: one that cannot be hashed, or an entry of another
  // type, drops through to the removal.
  if (*type == sys::FileType::kFile) {
    Result<std::string> digest = download::FileSha256(d.archive);
    reused_ = digest.ok() && text::EqualFoldAscii(*digest, d.digest);
    if (reused_) return true;
  }
  (void)sys::RemoveAll(d.archive);
  return false;
}

Error PayloadJob::Record(Error e) {
  std::lock_guard lock(mu_);
  // The first failure stays as the job's outcome; a later one still goes back to its caller.
  if (!failure_) failure_ = e;
  return e;
}

Result<bool> PayloadJob::FetchParts(const download::Options& options) {
  const ExtractEntry& e = extraction_;
  // A listing that names what the index does not hold is for the whole
  // archive to judge.
  if (!e.index || !e.only || !IndexHolds(*e.index, *e.only)) return false;
  extract::IndexedOptions unpack;
  unpack.workers = sys::UsableCores();
  unpack.only = e.only.get();
  Status parts = FetchSegments(download_.url, download_.label, *e.index, e.staging_dir,
                               std::move(unpack), options);
  if (parts.ok()) return true;
  const ErrorKind kind = parts.error().root().kind();
  // Only a format or digest error falls back to the whole archive. Any other kind, a cancelled
  // download among them, ends the fetch here, so a stopped run does not start a second download.
  if (kind != ErrorKind::kFormat && kind != ErrorKind::kDigest) return parts.error();
  options.progress.note("  " + download_.label + ": " + parts.error().root().text() +
                        "; fetching the whole archive\n");
  return false;
}

Result<bool> PayloadJob::FetchPatch(const download::Options& options) {
  const ExtractEntry& e = extraction_;
  if (!e.patch || !e.index) return false;
  const PatchRef& patch = e.patch->patch;
  download::Options fetch = options;
  fetch.sink = nullptr;
  fetch.expected_size =
      patch.size ? std::optional<int64_t>(static_cast<int64_t>(*patch.size)) : std::nullopt;
  Status made = download::File(patch.url, patch.file, patch.digest, download_.label, fetch);
  if (!made.ok() &&
      (made.error().root().kind() == ErrorKind::kCancelled || sys::IsSet(options.cancel))) {
    return made.error();
  }
  if (made.ok()) {
    made = BuildFromPatch(patch.file, *e.patch, *e.index, download_.digest, e.payload_dir,
                          e.staging_dir, &patched_listing_);
  }
  // A patch is only ever a shortcut: whatever went wrong with it, the
  // whole archive still installs the release.
  (void)sys::RemoveAll(patch.file);
  if (made.ok()) return true;
  (void)sys::RemoveAll(e.staging_dir);
  options.progress.note("  " + download_.label + ": the update by patch cannot be used (" +
                        made.error().root().text() + "); fetching the whole archive\n");
  return false;
}

Status PayloadJob::Fetch(download::Options options) {
  if (reused_) return Ok();
  const DownloadEntry& d = download_;
  Result<bool> parts = FetchParts(options);
  if (!parts.ok()) return Record(Error::Wrap("download " + d.label, std::move(parts).error()));
  if (*parts) {
    ranged_ = true;
    return Ok();
  }
  Result<bool> patched = FetchPatch(options);
  if (!patched.ok()) return Record(Error::Wrap("download " + d.label, std::move(patched).error()));
  if (*patched) {
    patched_ = true;
    return Ok();
  }
  options.sink = &stream_;
  if (d.size) options.expected_size = static_cast<int64_t>(*d.size);
  if (Status got = download::File(d.url, d.archive, d.digest, d.label, options); !got.ok()) {
    // Whatever the unpacking met, it met on bytes that were never verified.
    stream_.Abandon();
    return Record(Error::Wrap("download " + d.label, got.error()));
  }
  if (std::optional<Error> bad = stream_.Failure()) {
    return Record(Error::Wrap("extract " + extraction_.label, *bad));
  }
  return Ok();
}

Status PayloadJob::Stage(const download::LineWriter& out) {
  const ExtractEntry& e = extraction_;
  out("\xe2\x80\xa2 Extracting " + e.label + "\n");
  // The parts a repair fetched were unpacked as they arrived.
  if (ranged_) return Ok();
  if (patched_) {
    Status listed = patched_listing_.WriteTo(path::Join({path::Dir(e.staging_dir), e.listing}));
    if (!listed.ok()) return Record(Error::Wrap("extract " + e.label, listed.error()));
    return Ok();
  }
  extract::Listing from_file;
  const bool streamed = !reused_ && !stream_.Deferred();
  Status unpacked = streamed ? WaitShowingProgress(e.label, stream_)
                             : ExtractIntoStaging(e.label, e.archive, e.staging_dir, &from_file,
                                                  e.only.get(), e.index.get());
  // A repair keeps the listing it mends.
  if (unpacked.ok() && !e.only) {
    extract::Listing& listing = streamed ? stream_.listing() : from_file;
    unpacked = listing.WriteTo(path::Join({path::Dir(e.staging_dir), e.listing}));
  }
  if (!unpacked.ok()) return Record(Error::Wrap("extract " + e.label, unpacked.error()));
  return Ok();
}

Status PayloadJob::Outcome() {
  {
    // What Fetch or Stage recorded goes first, so a failed download is not masked by the state of
    // the stream it abandoned.
    std::lock_guard lock(mu_);
    if (failure_) return *failure_;
  }
  if (std::optional<Error> bad = stream_.Failure()) {
    return Error::Wrap("extract " + extraction_.label, *bad);
  }
  return Ok();
}

}  // namespace velk::installer
