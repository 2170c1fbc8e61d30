/*
 * Unpacks an archive while a progress line is drawn on standard error, by one of three routes: a
 * plain pass over the file, an indexed unpack on a background thread, or a wait on an extraction
 * that is already streaming. Each route feeds entry and byte counts to the line, finishes the line
 * only on success and hands the extraction's own status back unchanged.
 */
#include "installer/extract_line.h"

#include <atomic>
#include <future>

#include "download/progress.h"
#include "extract/extract.h"
#include "installer/indexed_unpack.h"
#include "sys/clock.h"
#include "sys/console.h"
#include "sys/cores.h"

namespace velk::installer {
namespace {

// The workers report from their own threads; the line is drawn from this
// one, as for an archive that streamed in.
Status IndexedShowingProgress(download::ExtractLine& line, const std::string& archive,
                              const archive::TarIndex& index, const std::string& dest,
                              extract::Listing* listing, const extract::Selection* only) {
  // The two counts are stored separately, so a redraw may pair entries from one report with bytes
  // from another; they only feed the display.
  std::atomic<uint64_t> entries{0};
  std::atomic<uint64_t> bytes{0};
  extract::IndexedOptions options;
  options.workers = sys::UsableCores();
  options.listing = listing;
  options.only = only;
  options.observe = [&](const extract::Written& w) {
    entries.store(w.entries, std::memory_order_relaxed);
    bytes.store(w.bytes, std::memory_order_relaxed);
  };
  // The launch policy matters: a deferred task would never report ready, and the loop below would
  // not end. The task borrows this frame's locals, so it must be over before they go.
  std::future<Status> done = std::async(std::launch::async, [&] {
    return UnpackIndexedFile(archive, index, dest, std::move(options));
  });
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    line.Update(entries.load(), bytes.load());
  }
  // One more draw picks up counts stored since the last tick, or all of them when the work ended
  // within 100 ms.
  line.Update(entries.load(), bytes.load());
  return done.get();
}

}  // namespace

Status ExtractShowingProgress(const std::string& label, const std::string& archive,
                              const std::string& dest, extract::Listing* listing,
                              const extract::Selection* only, const archive::TarIndex* index) {
  download::ExtractLine line(label, sys::Now, sys::Err, sys::ErrColumns);
  if (index) {
    Status status = IndexedShowingProgress(line, archive, *index, dest, listing, only);
    if (status.ok()) line.Finish();
    return status;
  }
  Status status = extract::Archive(archive, dest, [&line](const extract::Written& w) {
    line.Update(w.entries, w.bytes);
  }, listing, only);
  // After a failure the line only ends, so that the message that follows
  // starts a line of its own.
  if (status.ok()) line.Finish();
  return status;
}

Status WaitShowingProgress(const std::string& label, StreamedExtraction& stream) {
  download::ExtractLine line(label, sys::Now, sys::Err, sys::ErrColumns);
  Status status =
      stream.Wait([&line](const extract::Written& w) { line.Update(w.entries, w.bytes); },
                  std::chrono::milliseconds(100));
  if (status.ok()) line.Finish();
  return status;
}

}  // namespace velk::installer
