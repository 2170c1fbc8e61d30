// The payload jobs of a run, all started at once side by side, and the one
// rule that chooses which of their failures the run reports.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "download/board.h"
#include "download/download.h"
#include "installer/end_request.h"
#include "installer/payload_job.h"
#include "installer/plans.h"
#include "sys/console.h"

namespace velk::installer {

struct StageOptions {
  // What every download shares: the retry policy, the HTTP client, the
  // clock, the console's width. Each one's progress goes to its row of the
  // board.
  download::Options download;
  // Where the board draws, and how.
  download::LineWriter err = download::LineWriter(sys::Err);
  download::Board::Mode board = download::Board::Mode::kInOrder;
  // Where the stage lines ("• Extracting ...") go.
  download::LineWriter out = download::LineWriter(sys::Out);
  // Whether the user asked the run to end; asked before each payload is
  // staged. Empty: never.
  std::function<bool()> interrupted;
};

// The failure a run reports, from its jobs' outcomes in payload order: the
// first that is a job's own. A stop (ErrorKind::kCancelled) is a
// consequence of another failure and comes back only when there is no
// other. Ok when nothing failed.
Status ChooseFailure(const std::vector<Status>& outcomes);

class PayloadJobs {
 public:
  // The jobs stop together when one of them fails by itself, or when the
  // user asks the run to end; either way only these jobs stop, through a
  // Cancel of their own, and never the run.
  explicit PayloadJobs(EndRequest& stop) : stop_link_(stop, cancel_) {}
  // Stops whatever still runs, then waits for it.
  ~PayloadJobs();
  PayloadJobs(const PayloadJobs&) = delete;
  PayloadJobs& operator=(const PayloadJobs&) = delete;

  // The job of one more payload, after those added before.
  PayloadJob& Add(DownloadEntry download, ExtractEntry extraction);

  // Every job's archive taken from the cache or downloaded, one thread and
  // one connection each, unpacked into staging as it streams in; then each
  // job staged in payload order. A payload's own failure stops the others;
  // the failure returned is ChooseFailure's.
  Status Run(const StageOptions& options);

 private:
  void StopAll();
  Status Chosen();

  download::Cancel cancel_;
  EndRequest::Link stop_link_;  // after cancel_, which it reaches
  std::vector<std::unique_ptr<PayloadJob>> jobs_;
};

}  // namespace velk::installer
