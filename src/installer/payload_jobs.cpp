/*
 * Runs the payload jobs in two phases: the fetches side by side, then the staging one by one in
 * the order of Add. A failure in either phase goes through StopAll, which reaches the downloads by
 * cancel_ and the unpackings by Stop. Job threads may call it and walk jobs_, so every job has to
 * be added before Run starts.
 */
#include "installer/payload_jobs.h"

#include <thread>
#include <utility>

#include "sys/interrupt.h"

namespace velk::installer {

Status ChooseFailure(const std::vector<Status>& outcomes) {
  for (const Status& s : outcomes) {
    // If the first payload was cancelled and the second failed to extract, the second is reported.
    if (!s.ok() && s.error().kind() != ErrorKind::kCancelled) return s;
  }
  for (const Status& s : outcomes) {
    if (!s.ok()) return s;
  }
  return Ok();
}

PayloadJobs::~PayloadJobs() {
  // Every unpacking is stopped before any is waited for (as each job goes):
  // one that failed meanwhile would reach for the others.
  StopAll();
  jobs_.clear();
}

PayloadJob& PayloadJobs::Add(DownloadEntry download, ExtractEntry extraction) {
  jobs_.push_back(std::make_unique<PayloadJob>(std::move(download), std::move(extraction),
                                               [this] { StopAll(); }));
  return *jobs_.back();
}

void PayloadJobs::StopAll() {
  cancel_.Set();
  for (auto& job : jobs_) job->Stop();
}

Status PayloadJobs::Chosen() {
  std::vector<Status> outcomes;
  for (auto& job : jobs_) outcomes.push_back(job->Outcome());
  return ChooseFailure(outcomes);
}

Status PayloadJobs::Run(const StageOptions& options) {
  const size_t n = jobs_.size();
  download::Board board(n, options.board, options.err);
  {
    // Leaving this scope joins the threads, so every Fetch has ended before Chosen reads the
    // outcomes.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < n; ++i) {
      if (jobs_[i]->reused()) {
        board.Done(i);
        continue;
      }
      threads.emplace_back([&, i] {
        download::Options download = options.download;
        download.progress = board.Sink(i);
        download.cancel = &cancel_;
        if (!jobs_[i]->Fetch(std::move(download)).ok()) StopAll();
        board.Done(i);
      });
    }
  }
  board.Flush();
  VELK_TRY(Chosen());
  for (auto& job : jobs_) {
    if (options.interrupted && options.interrupted()) return sys::Interrupted();
    // Stage may have been cancelled only because a later payload's unpacking failed, so the status
    // is chosen afresh from all jobs.
    if (!job->Stage(options.out).ok()) {
      StopAll();
      return Chosen();
    }
  }
  return Ok();
}

}  // namespace velk::installer
