#include "download/download.h"

#include <memory>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "download/resume_state.h"
#include "download/transfer_internal.h"
#include "sys/fs.h"
#include "sys/http.h"
#include "sys/sha256.h"
#include "sys/url.h"

namespace velk::download {
namespace {

// Each read asks for this much; it also sets how often the progress line
// looks at the clock.
constexpr size_t kChunk = 32 * 1024;

// What the .part file holds of the body: its first `have` bytes, as the
// response with `validator` gave them, and their hash when this run has
// computed it.
struct PartState {
  int64_t have = 0;
  std::string validator;
  std::unique_ptr<sys::Sha256> hash;
  // Some of the bytes came from an earlier response (an earlier attempt or
  // run), so a digest mismatch may be the seam's fault.
  bool stitched = false;
};

// The validator that If-Range may carry: a strong ETag, else the date.
std::string ValidatorOf(const sys::HttpResponse& r) {
  if (!r.etag.empty() && r.etag.rfind("W/", 0) != 0) return r.etag;
  return r.last_modified;
}

// Without its sidecar a .part is simply not resumed: no validator, or a
// write that failed (and so left none), costs only the resume.
void WriteSidecar(const std::string& path, const std::string& url,
                  const std::string& validator) {
  if (validator.empty()) {
    (void)sys::Remove(path);
    return;
  }
  (void)sys::WriteFile(path, ResumeSidecarText(url, validator));
}

// What an earlier run left at `p` is ours to write only as a plain file:
// anything else there (a folder, a link to somewhere else) would fail
// every later run or send the bytes elsewhere, so it goes.
void RemoveUnlessFile(const std::string& p) {
  Result<sys::FileType> type = sys::TypeOf(p);
  if (type.ok() && *type != sys::FileType::kNone && *type != sys::FileType::kFile) {
    (void)sys::RemoveAll(p);
  }
}

// What an earlier run left: resumable when the sidecar is ours, names this
// URL, and the .part holds bytes, no more than `expected_size`.
PartState LoadPart(const std::string& temp, const std::string& sidecar, const std::string& url,
                   std::optional<int64_t> expected_size) {
  PartState part;
  Result<sys::FileType> type = sys::TypeOf(sidecar);
  if (!type.ok() || *type != sys::FileType::kFile) return part;
  Result<std::string> text = sys::ReadFile(sidecar, kMaxResumeSidecar);
  if (!text.ok()) return part;
  std::optional<std::string> validator = ParseResumeSidecar(*text, url);
  if (!validator) return part;
  Result<std::unique_ptr<sys::File>> f = sys::OpenFile(temp, sys::OpenMode::kRead);
  if (!f.ok()) return part;
  Result<uint64_t> size = (*f)->Size();
  if (!size.ok() || *size == 0) return part;
  if (expected_size && *size > static_cast<uint64_t>(*expected_size)) return part;
  part.have = static_cast<int64_t>(*size);
  part.validator = std::move(*validator);
  part.stitched = true;
  return part;
}

Error LargerThanManifest(int64_t expected_size, std::string_view detail = {}) {
  return Error(text::Printf("body is larger than the manifest says (%lld bytes)",
                            static_cast<long long>(expected_size)) +
                   std::string(detail),
               ErrorKind::kTooLarge);
}

struct CopyFailure {
  enum class Where { kBody, kFile, kCancelled, kTooLarge };
  Error error;
  Where where;
};

// The first `n` bytes of `path` (the part of a resumed file that an earlier
// response gave, or a whole file) to `hash` and `sink`, each when not null.
std::optional<CopyFailure> Replay(const std::string& path, sys::File& f, int64_t n,
                                  sys::Sha256* hash, BodySink* sink) {
  auto buf = std::make_unique<char[]>(kChunk);
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(n, kChunk));
    Result<size_t> got = f.Read(std::span<char>(buf.get(), want));
    if (!got.ok()) return CopyFailure{std::move(got).error(), CopyFailure::Where::kFile};
    if (*got == 0) {
      return CopyFailure{Error("read " + path + ": the file is shorter than expected"),
                         CopyFailure::Where::kFile};
    }
    std::span<const char> chunk(buf.get(), *got);
    if (hash) hash->Update(chunk);
    if (sink) sink->Take(chunk);
    n -= static_cast<int64_t>(*got);
  }
  return std::nullopt;
}

// One pass over the body: every chunk goes to the file, then to the hash
// and the sink, as it arrives, and counts in `part`. A chunk that would take
// the file past `limit` is not written.
std::optional<CopyFailure> Copy(ProgressReader& from, sys::File& file, PartState& part,
                                BodySink* sink, const Cancel* cancel,
                                std::optional<int64_t> limit) {
  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    if (sys::IsSet(cancel)) return CopyFailure{Cancelled(), CopyFailure::Where::kCancelled};
    Result<size_t> n = from.Read(std::span<char>(buf.get(), kChunk));
    if (!n.ok()) return CopyFailure{std::move(n).error(), CopyFailure::Where::kBody};
    if (*n == 0) return std::nullopt;
    if (limit && static_cast<int64_t>(*n) > *limit - part.have) {
      return CopyFailure{LargerThanManifest(*limit), CopyFailure::Where::kTooLarge};
    }
    std::span<const char> chunk(buf.get(), *n);
    if (Status written = file.Write(chunk); !written.ok()) {
      return CopyFailure{written.error(), CopyFailure::Where::kFile};
    }
    part.hash->Update(chunk);
    part.have += static_cast<int64_t>(*n);
    if (sink) sink->Take(chunk);
  }
}

class Download {
 public:
  Download(const std::string& url, const std::string& destination,
           const std::string& expected_digest, const std::string& label, const Options& options)
      : url_(url),
        shown_(sys::RedactUrl(url)),
        destination_(destination),
        temp_(destination + ".part"),
        sidecar_(destination + ".part.resume"),
        expected_(expected_digest),
        label_(label),
        options_(options) {}

  Status Run();

 private:
  enum class Step { kDone, kAgain, kFailed };
  // What a failure does with the bytes received so far.
  enum class Received {
    kKeep,     // kept for a later run to resume, where the server allows it
    kDiscard,  // useless or wrong: the next run starts from zero
  };

  // One request and its transfer. kAgain: make the next request (after a
  // retry line, if this one failed); kFailed: `failure_` ends the call.
  Step Attempt(sys::Retrier& retrier);
  Step Retry(sys::Retrier& retrier, Error cause, std::string_view retry_after);
  // Forgets the .part and its sidecar: the next request starts from zero.
  void StartOver();
  // Ends the call with `e`.
  Step Fail(Error e, Received received);
  // Forgets the .part after `e`; true (with a line saying so) when the
  // file was put together from more than one response and has not had
  // its one second chance from zero yet: the seam may be at fault.
  bool RestartOnce(const Error& e);
  // Brings the sink to the bytes the .part holds, replaying them from the
  // file, and the hash too when this run has none yet.
  std::optional<CopyFailure> CatchUp();

  const std::string url_;
  const std::string shown_;
  const std::string destination_;
  const std::string temp_;
  const std::string sidecar_;
  const std::string expected_;
  const std::string label_;
  const Options& options_;
  PartState part_;
  std::optional<Error> failure_;
  // How much of the body the sink has taken; -1 before its Begin.
  int64_t sink_have_ = -1;
  // The one restart from zero of a stitched file has been used.
  bool restarted_ = false;
};

void Download::StartOver() {
  (void)sys::Remove(sidecar_);
  (void)sys::Remove(temp_);
  part_ = PartState();
  sink_have_ = -1;
}

bool Download::RestartOnce(const Error& e) {
  const bool stitched = part_.stitched;
  StartOver();
  if (!stitched || restarted_) return false;
  restarted_ = true;
  options_.progress.note("  retrying " + label_ + " from the start: " + e.text() + "\n");
  return true;
}

std::optional<CopyFailure> Download::CatchUp() {
  BodySink* sink = options_.sink;
  const bool sink_behind = sink && sink_have_ != part_.have;
  if (part_.hash && !sink_behind) return std::nullopt;
  if (sink_behind) sink->Begin();
  Result<std::unique_ptr<sys::File>> f = sys::OpenFile(temp_, sys::OpenMode::kRead);
  if (!f.ok()) return CopyFailure{std::move(f).error(), CopyFailure::Where::kFile};
  std::unique_ptr<sys::Sha256> hash = part_.hash ? nullptr : sys::Sha256::New();
  if (std::optional<CopyFailure> failed =
          Replay(temp_, **f, part_.have, hash.get(), sink_behind ? sink : nullptr)) {
    return failed;
  }
  if (hash) part_.hash = std::move(hash);
  if (sink) sink_have_ = part_.have;
  return std::nullopt;
}

Download::Step Download::Fail(Error e, Received received) {
  if (received == Received::kDiscard || part_.have == 0 || part_.validator.empty()) StartOver();
  failure_ = std::move(e);
  return Step::kFailed;
}

Download::Step Download::Retry(sys::Retrier& retrier, Error cause, std::string_view retry_after) {
  if (!retrier.Again(cause, retry_after)) return Fail(std::move(cause), Received::kKeep);
  return Step::kAgain;
}

Download::Step Download::Attempt(sys::Retrier& retrier) {
  if (sys::IsSet(options_.cancel)) return Fail(Cancelled(), Received::kKeep);
  sys::HttpOptions http;
  http.stall_timeout = options_.stall_timeout;
  const bool ranged = part_.have > 0 && !part_.validator.empty();
  if (ranged) {
    http.headers = {{"Range", "bytes=" + std::to_string(part_.have) + "-"},
                    {"If-Range", part_.validator}};
  }
  Result<sys::HttpResponse> got = options_.get(url_, http);
  if (!got.ok()) {
    const bool transient = sys::IsTransient(got.error());
    Error e = Error::Wrap("GET " + shown_, std::move(got).error());
    if (!transient) return Fail(std::move(e), Received::kDiscard);
    return Retry(retrier, std::move(e), "");
  }
  // Declared before the file, so that the body is closed last.
  sys::HttpResponse response = std::move(got).value();

  int64_t total = response.content_length;
  if (ranged && (response.status == 206 || response.status == 416)) {
    std::optional<sys::ContentRange> range = sys::ParseContentRange(response.content_range);
    if (response.status == 416 || !range || range->first != part_.have) {
      // Not the rest of our file: fetch it whole.
      StartOver();
      return Step::kAgain;
    }
    if (total >= 0) {
      total += part_.have;
    } else {
      total = range->complete;
    }
  } else if (response.status == 200) {
    StartOver();
    part_.validator = ValidatorOf(response);
    WriteSidecar(sidecar_, url_, part_.validator);
  } else {
    Error e(text::Printf("GET %s returned %d", shown_.c_str(), response.status));
    if (!sys::IsTransientStatus(response.status)) return Fail(std::move(e), Received::kDiscard);
    return Retry(retrier, std::move(e), response.retry_after);
  }
  if (const std::optional<int64_t>& limit = options_.expected_size; limit && total > *limit) {
    return Fail(LargerThanManifest(*limit, text::Printf(": the server announces %lld",
                                                        static_cast<long long>(total))),
                Received::kDiscard);
  }

  const bool resuming = part_.have > 0;
  if (resuming) {
    if (CatchUp()) {
      // What an earlier run left cannot be read back: fetch it whole.
      StartOver();
      return Step::kAgain;
    }
  } else {
    part_.hash = sys::Sha256::New();
    if (options_.sink && sink_have_ != 0) {
      options_.sink->Begin();
      sink_have_ = 0;
    }
  }
  part_.stitched = part_.stitched || resuming;
  Result<std::unique_ptr<sys::File>> opened =
      sys::OpenFile(temp_,
                    resuming ? sys::OpenMode::kAppendCreate
                             : sys::OpenMode::kReadWriteCreateTruncate,
                    0666);
  if (!opened.ok()) return Fail(std::move(opened).error(), Received::kDiscard);
  std::unique_ptr<sys::File> file = std::move(opened).value();

  ProgressReader progress(*response.body, LineFor(options_, label_, total, part_.have));

  std::optional<CopyFailure> failed =
      Copy(progress, *file, part_, options_.sink, options_.cancel, options_.expected_size);
  if (options_.sink) sink_have_ = part_.have;
  if (failed) {
    (void)file->Close();
    switch (failed->where) {
      case CopyFailure::Where::kCancelled: return Fail(std::move(failed->error), Received::kKeep);
      case CopyFailure::Where::kTooLarge: return Fail(std::move(failed->error), Received::kDiscard);
      default: break;
    }
    Error e = Error::Wrap("download " + shown_, std::move(failed->error));
    // A drawn line is ended (here or as `progress` goes), so that the
    // retry notice or the failure message starts a line of its own.
    const bool reading = failed->where == CopyFailure::Where::kBody;
    if (!reading || !sys::IsTransient(e)) return Fail(std::move(e), Received::kDiscard);
    // Without a validator the next response cannot be known to continue
    // this one.
    if (part_.validator.empty()) StartOver();
    progress.EndLine();
    return Retry(retrier, std::move(e), "");
  }
  progress.Finish();

  if (Status closed = file->Close(); !closed.ok()) return Fail(closed.error(), Received::kDiscard);
  return Step::kDone;
}

Status Download::Run() {
  RemoveUnlessFile(temp_);
  RemoveUnlessFile(sidecar_);
  part_ = LoadPart(temp_, sidecar_, url_, options_.expected_size);
  if (part_.have == 0) (void)sys::Remove(sidecar_);
  // A file put together from more than one response gets one more chance
  // from zero when its digest disagrees.
  sys::RetryPolicy policy = options_.retry;
  if (!policy.cancel) policy.cancel = options_.cancel;
  for (;;) {
    sys::Retrier retrier(policy, label_, options_.progress.note);
    Step step;
    while ((step = Attempt(retrier)) == Step::kAgain) {
    }
    if (step == Step::kFailed) return *failure_;

    const std::string digest = sys::HexDigest(part_.hash->Finish());
    if (expected_.empty() || text::EqualFoldAscii(digest, expected_)) break;
    Error mismatch(text::Printf("sha256 mismatch for %s: got %s, expected %s", label_.c_str(),
                                digest.c_str(), expected_.c_str()));
    if (!RestartOnce(mismatch)) return mismatch;
  }
  (void)sys::Remove(sidecar_);
  // A failed rename keeps the temporary file: it holds verified content.
  VELK_TRY(sys::Rename(temp_, destination_));
  if (options_.sink) options_.sink->End();
  return Ok();
}

}  // namespace

Result<std::string> FileSha256(const std::string& path) {
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<sys::File> f, sys::OpenFile(path, sys::OpenMode::kRead));
  VELK_ASSIGN_OR_RETURN(uint64_t size, f->Size());
  std::unique_ptr<sys::Sha256> hash = sys::Sha256::New();
  if (std::optional<CopyFailure> failed =
          Replay(path, *f, static_cast<int64_t>(size), hash.get(), nullptr)) {
    return failed->error;
  }
  return sys::HexDigest(hash->Finish());
}

Status File(const std::string& url, const std::string& destination,
            const std::string& expected_digest, const std::string& label,
            const Options& options) {
  VELK_TRY(sys::MakeDirs(path::Dir(destination), 0755));
  return Download(url, destination, expected_digest, label, options).Run();
}

}  // namespace velk::download
