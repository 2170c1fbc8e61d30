// A payload unpacked into its staging folder while its archive streams in:
// the download hands every byte to a pipe, and a thread of its own unpacks
// from the other end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/error.h"
#include "download/download.h"
#include "extract/byte_pipe.h"
#include "extract/extract.h"

namespace velk::installer {

class StreamedExtraction final : public download::BodySink {
 public:
  // `on_own_failure` is called, on the unpacking's thread, when the
  // unpacking fails by itself: the whole run has failed.
  StreamedExtraction(std::string staging_dir, std::function<void()> on_own_failure);
  // Stops the unpacking if it still runs, and waits for its thread.
  ~StreamedExtraction() override;
  StreamedExtraction(const StreamedExtraction&) = delete;
  StreamedExtraction& operator=(const StreamedExtraction&) = delete;

  // From the download's thread. Begin empties the staging folder and starts
  // a fresh unpacking; Take fails once the unpacking has failed; bytes after
  // the archive's end are not needed and are dropped.
  Status Begin() override;
  Status Take(std::span<const char> bytes) override;
  void End() override;

  // From any thread: the run is failing, the unpacking stops at its next
  // read and no new one begins.
  void Abandon();

  // Once the download has ended well: waits for the unpacking to finish,
  // calling `tick` with the totals so far every `every` meanwhile.
  Status Wait(const std::function<void(const extract::Written&)>& tick,
              std::chrono::milliseconds every);

  // The unpacking's own failure, if it had one (not a stop by Abandon).
  std::optional<Error> OwnFailure();

  // Whether the archive turned out not to be gzip-compressed tar, which
  // cannot be unpacked as it streams in (a zip keeps its directory at the
  // end): it is then unpacked from the verified file once the download
  // has ended, with the same reader and the same messages as any archive.
  bool Deferred();

  // Waits for the unpacking's thread, once the download's has ended.
  void Join();

  // What the unpacking wrote, once Wait has returned success.
  extract::Listing& listing() { return listing_; }

 private:
  void Finish(uint64_t generation, Status status);
  // Decides the format from head_, with mu_ held: either the held bytes are
  // to go into the pipe, or the unpacking is dropped for later.
  void Sniff();

  const std::string dir_;
  const std::function<void()> on_own_failure_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::shared_ptr<extract::BytePipe> pipe_;
  std::optional<Status> result_;
  std::optional<Error> own_failure_;
  bool abandoned_ = false;
  // The first bytes of this Begin's stream, held back until they tell the
  // format; whether they have, and whether it was other than gzip.
  std::string head_;
  bool sniffed_ = false;
  bool deferred_ = false;
  // Which Begin the running unpacking belongs to: one that a restart
  // stopped has nothing to say.
  uint64_t generation_ = 0;
  extract::Listing listing_;
  std::atomic<uint64_t> entries_{0};
  std::atomic<uint64_t> bytes_{0};
  // Started and joined by the download's thread, and by the owner's once
  // that has ended.
  std::thread thread_;
};

}  // namespace velk::installer
