// A payload unpacked into its staging folder while its archive streams in:
// the download hands every byte to a pipe, and a thread of its own unpacks
// from the other end.
//
// Until the download has verified the bytes, a failure of the unpacking
// says nothing about the archive: the transfer may have been cut or
// corrupted, and a retry may mend it. So the unpacking only stops (its
// staging folder freed, later bytes dropped) and the download goes on; a
// download that starts over from zero starts the unpacking over with it.
// Once the bytes are verified, a failure is the archive's own.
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

#include "archive/tar_index.h"
#include "base/error.h"
#include "download/download.h"
#include "extract/byte_pipe.h"
#include "extract/extract.h"
#include "extract/indexed.h"

namespace velk::installer {

class StreamedExtraction final : public download::BodySink {
 public:
  // `on_failure` is called once, on whichever thread learns it, when the
  // unpacking has failed on bytes that the download verified: the archive
  // itself is bad, and the whole run has failed.
  // `only`, when given, limits what is written (extract::Selection) and
  // must outlive the extraction.
  StreamedExtraction(std::string staging_dir, std::function<void()> on_failure,
                     const extract::Selection* only = nullptr);
  // Stops the unpacking if it still runs, and waits for its thread.
  ~StreamedExtraction() override;
  StreamedExtraction(const StreamedExtraction&) = delete;
  StreamedExtraction& operator=(const StreamedExtraction&) = delete;

  // Before the download: the archive has this index (verified), so it is
  // unpacked segment by segment on `workers` threads, each segment as soon
  // as its bytes have arrived, instead of as one stream.
  void UseIndex(std::shared_ptr<const archive::TarIndex> index, unsigned workers);

  // From the download's thread. Begin empties the staging folder and starts
  // a fresh unpacking; Take hands bytes on, and drops them once the
  // unpacking has ended (at the archive's end, or failed); End says that
  // the bytes taken are the verified archive.
  void Begin() override;
  void Take(std::span<const char> bytes) override;
  void End() override;

  // From any thread: the run is failing, the unpacking stops at its next
  // read and no new one begins.
  void Abandon();

  // Once the download has ended well: waits for the unpacking to finish,
  // calling `tick` with the totals so far every `every` meanwhile.
  Status Wait(const std::function<void(const extract::Written&)>& tick,
              std::chrono::milliseconds every);

  // The unpacking's failure on the verified archive: nothing before End,
  // nor for a stop by Abandon.
  std::optional<Error> Failure();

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
  // Records how the unpacking of `generation` ended; true when it failed
  // by itself before the bytes were verified, so that its staging folder
  // is to be freed.
  bool Finish(uint64_t generation, Status status);
  // Decides the format from head_, with mu_ held: either the held bytes are
  // to go into the pipe, or the unpacking is dropped for later.
  void Sniff();
  // With mu_ held: the unpacking failed by itself on verified bytes.
  bool FailedVerified() const;
  // Begin and Take with an index: segments go to the workers as they
  // complete, and a thread of ours waits for the last one to finish.
  void BeginIndexed(uint64_t generation);
  void TakeIndexed(std::span<const char> bytes);

  const std::string dir_;
  const std::function<void()> on_failure_;
  const extract::Selection* const only_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::shared_ptr<extract::BytePipe> pipe_;
  std::optional<Status> result_;
  // The unpacking's own failure, not a stop by Abandon.
  std::optional<Error> own_failure_;
  bool abandoned_ = false;
  // End has come: the bytes taken since Begin are verified.
  bool verified_ = false;
  // The first bytes of this Begin's stream, held back until they tell the
  // format; whether they have, and whether it was other than gzip.
  std::string head_;
  bool sniffed_ = false;
  bool deferred_ = false;
  // Which Begin the running unpacking belongs to: one that a restart
  // stopped has nothing to say.
  uint64_t generation_ = 0;
  extract::Listing listing_;
  // With an index: the unpacking of the current Begin, the segment whose
  // bytes are arriving and what of it has, and whether the unpacking has
  // all it will get (every segment, or it failed or was stopped).
  std::shared_ptr<const archive::TarIndex> index_;
  unsigned workers_ = 1;
  std::shared_ptr<extract::IndexedTarGz> unpacking_;
  size_t segment_ = 0;
  std::string segment_bytes_;
  uint64_t segment_given_ = 0;  // of a piped segment
  bool fed_ = false;
  std::condition_variable fed_changed_;
  std::atomic<uint64_t> entries_{0};
  std::atomic<uint64_t> bytes_{0};
  // Started and joined by the download's thread, and by the owner's once
  // that has ended.
  std::thread thread_;
};

}  // namespace velk::installer
