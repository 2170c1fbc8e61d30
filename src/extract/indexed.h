// Unpacking an indexed archive (archive/tar_index.h) segment by segment on
// a pool of workers: each segment is checked against its digest, inflated
// on its own and its entries written by one worker, while the others do
// the same with other segments. A segment too large to hold (one large
// file) is unpacked as its pieces arrive and checked at its end. The result on disk, and the listing, are
// those of TarGz over the same archive.
//
// What may be written where is decided from the index in archive order, by
// the same screen TarGz uses and with the same errors, on a thread of its
// own that runs ahead of the workers: a worker makes an entry only once it
// is decided, and a refused entry fails the unpacking. Each worker checks
// that the entries its segment holds are the ones the index names (path,
// type, size, link). Symbolic links
// and hard links are made in a final pass once every segment is written,
// so no worker ever writes through a link the archive made, and a hard
// link may name a file of any segment. An index that names one path twice
// is refused: which of two workers wins would be chance.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "archive/tar_index.h"
#include "base/error.h"
#include "extract/extract.h"
#include "extract/listing.h"
#include "extract/selection.h"

namespace velk::extract {

struct IndexedOptions {
  unsigned workers = 1;
  // Told the running totals, from the workers' threads: it must be quick
  // and safe to call from any thread.
  Observer observe = {};
  Listing* listing = nullptr;
  // A repair: only these entries are written (see TarGz); only the
  // segments that SegmentsFor names need to be added.
  const Selection* only = nullptr;
};

class IndexedTarGz {
 public:
  // Checks that the index's entries lie in its segments in order, creates
  // `dest`, and starts the screen of every entry of `index` (which must
  // outlive the unpacking) and the workers. An entry that TarGz would refuse
  // fails Finish with TarGz's error; nothing is made at or past it.
  static Result<std::unique_ptr<IndexedTarGz>> Start(const archive::TarIndex& index,
                                                     std::string dest, IndexedOptions options);
  // Abandons what is still running and waits for the workers.
  ~IndexedTarGz();
  IndexedTarGz(const IndexedTarGz&) = delete;
  IndexedTarGz& operator=(const IndexedTarGz&) = delete;

  // Hands over the compressed bytes of segment `segment`, in any order;
  // waits while the segments held, waiting or in work, would come to more
  // than a few MiB with these, so memory stays bounded. A worker checks
  // them against the segment's digest (a mismatch fails with
  // ErrorKind::kDigest), inflates them and writes their entries. False once the unpacking has been abandoned, or has failed in
  // an earlier segment (whose failure is the one reported: a later segment
  // is not worth unpacking, an earlier one still is): the bytes are dropped.
  // A segment the index does not have, or one added twice, is false too,
  // and fails Finish.
  bool Add(size_t segment, std::string bytes);

  // Whether segment `segment` is better handed over in pieces than whole:
  // it is too large to be held in memory (it holds one large file).
  bool Piped(size_t segment) const;
  // Hands over the next piece of segment `segment`'s compressed bytes,
  // which it then has in full once all its length has come; segments may
  // come in any order, but the pieces of one in theirs. Waits while the
  // worker that unpacks the segment as its pieces come is behind. The
  // segment is checked against its digest at its end: whatever its earlier
  // bytes wrote counts only once Finish succeeds. False as for Add, and
  // for more bytes than the segment has. Any segment may come in pieces;
  // Piped says which are worth it.
  bool AddPiece(size_t segment, std::span<const char> piece);

  // Once every segment wanted has been added (all of them, or for a
  // repair those SegmentsFor names): waits for the workers, then makes the
  // links, copies the hard links and sets the directories' modes and times.
  // The failure reported is the one of the earliest segment in the
  // archive, or of the final pass; a segment that was never added fails.
  Status Finish();

  // From any thread: stops; waiting segments are dropped and each worker
  // stops at its next entry. Finish then fails with ErrorKind::kCancelled.
  void Abandon();

  // The segments that hold an entry `only` selects, ascending.
  static std::vector<size_t> SegmentsFor(const archive::TarIndex& index, const Selection& only);

 private:
  IndexedTarGz() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velk::extract
