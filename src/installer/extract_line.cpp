#include "installer/extract_line.h"

#include "download/progress.h"
#include "extract/extract.h"
#include "sys/clock.h"
#include "sys/console.h"

namespace velk::installer {

Status ExtractShowingProgress(const std::string& label, const std::string& archive,
                              const std::string& dest, extract::Listing* listing,
                              const extract::Selection* only) {
  download::ExtractLine line(label, sys::Now, sys::Err, sys::ErrColumns);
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
