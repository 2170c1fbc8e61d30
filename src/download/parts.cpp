/*
 * Joins the wanted pieces into runs that touch, asks for each run with one Range request, checks
 * that the answer names exactly those bytes, and hands the pieces to the callback one by one. The
 * index `next` carries the position: Attempt advances it as pieces are handed over, and Run
 * repeats a failed attempt from where it stands, so a delivered piece is not fetched again. The
 * caller's pieces, callback and options are held by reference, which suits an object that lives
 * for one synchronous call.
 */
#include "download/parts.h"

#include <memory>
#include <utility>

#include "base/text.h"
#include "download/progress.h"
#include "download/transfer_internal.h"
#include "sys/http.h"
#include "sys/http_retry.h"
#include "sys/url.h"

namespace velk::download {
namespace {

constexpr size_t kChunk = 32 * 1024;

// Pieces that touch, fetched by one request.
struct Run {
  size_t first = 0;  // index of its first piece
  size_t end = 0;    // one past its last
};

// Pieces {0,10}, {10,5}, {20,5} (offset, length) give the runs [0,2) and [2,3). Only neighbours in
// the list are compared, hence the ascending order asked of the caller. An empty list gives no run
// and so no request.
std::vector<Run> Runs(const std::vector<Piece>& pieces) {
  std::vector<Run> runs;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!runs.empty() && pieces[i - 1].offset + pieces[i - 1].length == pieces[i].offset) {
      runs.back().end = i + 1;
    } else {
      runs.push_back({i, i + 1});
    }
  }
  return runs;
}

Error NotParts(const std::string& shown, const std::string& what) {
  return Error("GET " + shown + ": " + what, ErrorKind::kFormat);
}

class PartsFetch {
 public:
  PartsFetch(const std::string& url, uint64_t file_size, const std::vector<Piece>& pieces,
             const std::string& label, const PieceFn& take, const Options& options)
      : url_(url),
        shown_(sys::RedactUrl(url)),
        size_(file_size),
        pieces_(pieces),
        label_(label),
        take_(take),
        options_(options) {
    for (const Piece& p : pieces) total_ += p.length;
  }

  Status Run() {
    for (const Piece& p : pieces_) {
      // The last test catches a sum that wraps: offset 2^64-1 with length 2 gives 1, which the
      // size test alone would let through.
      if (p.length == 0 || p.offset + p.length > size_ || p.offset + p.length < p.offset) {
        return Error("parts of " + shown_ + " outside the file");
      }
    }
    sys::RetryPolicy policy = options_.retry;
    if (!policy.cancel) policy.cancel = options_.cancel;
    for (const auto& run : Runs(pieces_)) {
      // Made anew for each run, so that attempts spent on one run do not count against the next.
      sys::Retrier retrier(policy, label_, options_.progress.note);
      size_t next = run.first;  // the first piece not handed over
      for (;;) {
        std::optional<Error> transient;
        VELK_TRY(Attempt(next, run.end, transient));
        if (!transient) break;
        if (!retrier.Again(*transient, retry_after_)) return *transient;
      }
    }
    return Ok();
  }

 private:
  // One request for pieces [next, end). Sets `transient` to a failure worth
  // another attempt; any other failure is returned.
  Status Attempt(size_t& next, size_t end, std::optional<Error>& transient) {
    // A wait that an earlier response asked for must not be applied to a later failure that names
    // none.
    retry_after_.clear();
    if (sys::IsSet(options_.cancel)) {
      return Cancelled();
    }
    const uint64_t first = pieces_[next].offset;
    // The end of a Range is inclusive: pieces {100,50} and {150,50} ask for bytes=100-199.
    const uint64_t last = pieces_[end - 1].offset + pieces_[end - 1].length - 1;
    sys::HttpOptions http;
    http.stall_timeout = options_.stall_timeout;
    http.cancel = options_.cancel;
    http.headers = {
        {"Range", text::Printf("bytes=%llu-%llu", static_cast<unsigned long long>(first),
                               static_cast<unsigned long long>(last))}};
    Result<sys::HttpResponse> got = options_.get(url_, http);
    if (!got.ok()) {
      // Decided before the error is moved into the wrapped one.
      const bool again = sys::IsTransient(got.error());
      Error e = Error::Wrap("GET " + shown_, std::move(got).error());
      if (again) transient = std::move(e);
      return again ? Ok() : Status(std::move(e));
    }
    sys::HttpResponse response = std::move(got).value();
    if (response.status == 200) {
      return NotParts(shown_, "the server sends the whole file, not the parts asked for");
    }
    if (response.status != 206) {
      Error e(text::Printf("GET %s returned %d", shown_.c_str(), response.status));
      if (!sys::IsTransientStatus(response.status)) return e;
      retry_after_ = response.retry_after;
      transient = std::move(e);
      return Ok();
    }
    std::optional<sys::ContentRange> range = sys::ParseContentRange(response.content_range);
    // A negative content_length is let through, and Content-Range alone decides; a given one must
    // match, 100 for bytes 100-199.
    if (!range || range->first != static_cast<int64_t>(first) ||
        range->last != static_cast<int64_t>(last) ||
        range->complete != static_cast<int64_t>(size_) ||
        (response.content_length >= 0 &&
         response.content_length != static_cast<int64_t>(last - first + 1))) {
      return NotParts(shown_, "the server answers with other bytes than those asked for (" +
                                  (response.content_range.empty()
                                       ? std::string("no Content-Range")
                                       : "Content-Range: " + response.content_range) +
                                  ")");
    }

    // Both counts span all runs, so a later request continues the line where the last one left it.
    // `done_` holds whole pieces only: the bytes of a piece cut off midway leave the count when it
    // is fetched again.
    ProgressReader progress(
        *response.body,
        LineFor(options_, label_, static_cast<int64_t>(total_), static_cast<int64_t>(done_)));

    auto buf = std::make_unique<char[]>(kChunk);
    // Local to the attempt: a half-received piece is dropped on failure, and the next request
    // starts at its first byte.
    std::string piece;
    while (next < end) {
      // Never reads past the current piece, so the buffer holds bytes of one piece only: a piece
      // of 70 KiB takes reads of at most 32, 32 and 6 KiB.
      const uint64_t want = pieces_[next].length - piece.size();
      if (sys::IsSet(options_.cancel)) {
        return Cancelled();
      }
      Result<size_t> n = progress.Read(
          std::span<char>(buf.get(), static_cast<size_t>(std::min<uint64_t>(want, kChunk))));
      if (!n.ok() || *n == 0) {
        Error e = n.ok() ? Error("the body ended early", ErrorKind::kUnexpectedEnd)
                         : std::move(n).error();
        e = Error::Wrap("download " + shown_, std::move(e));
        if (!sys::IsTransient(e)) return e;
        progress.EndLine();
        transient = std::move(e);
        return Ok();
      }
      piece.append(buf.get(), *n);
      if (piece.size() == pieces_[next].length) {
        done_ += piece.size();
        // A failure of the callback returns from here without setting `transient`, so it ends the
        // whole fetch and is not retried.
        VELK_TRY(take_(next, std::move(piece)));
        // The moved-from string has an unspecified value; the next `want` is computed from its
        // size, which must be zero.
        piece.clear();
        ++next;
      }
    }
    progress.Finish();
    return Ok();
  }

  const std::string url_;
  const std::string shown_;
  const uint64_t size_;
  const std::vector<Piece>& pieces_;
  const std::string label_;
  const PieceFn& take_;
  const Options& options_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  std::string retry_after_;
};

}  // namespace

Status Parts(const std::string& url, uint64_t file_size, const std::vector<Piece>& pieces,
             const std::string& label, const PieceFn& take, const Options& options) {
  return PartsFetch(url, file_size, pieces, label, take, options).Run();
}

}  // namespace velk::download
