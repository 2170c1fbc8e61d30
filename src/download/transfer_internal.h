// What a whole download and a download of parts share: how a stop is
// worded, and the progress line of one response.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "download/download.h"
#include "download/progress.h"

namespace velk::download {

// A download stopped through its Cancel.
inline Error Cancelled() {
  return Error("stopped: another download failed", ErrorKind::kCancelled);
}

// The progress line of a response under `label`: `total` bytes in all
// (0 or less: unknown), of which `have` came before this response.
inline ProgressReader::Options LineFor(const Options& options, const std::string& label,
                                       int64_t total, int64_t have) {
  ProgressReader::Options line;
  line.label = label;
  line.total = total;
  line.read = have;
  line.resumed = have;
  line.started = options.clock();
  line.last_tick = options.clock();
  line.clock = options.clock;
  line.sink = options.progress;
  line.columns = options.columns;
  return line;
}

}  // namespace velk::download
