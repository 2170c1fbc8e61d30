// What one extraction put into its destination, entry by entry, gathered
// while the entries are written so that knowing it costs no walk over the
// tree afterwards. The installer keeps it as the record of what it owns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "base/unix_time.h"

namespace velk::extract {

enum class EntryType : char { kFile = 'f', kDirectory = 'd', kSymlink = 'l' };

struct ListedEntry {
  std::string path;  // relative to the destination, elements joined by '/'
  EntryType type = EntryType::kFile;
  uint64_t size = 0;              // bytes written (files only)
  std::optional<UnixTime> mtime;  // as set from the archive; none if it gave none
  std::string link_target;        // symbolic links only
};

// The listing's text: a header line, then one line per entry with its
// type, size, time ("<seconds>.<nanoseconds>" or "-"), path and link
// target, separated by tabs; the four bytes the format uses (backslash,
// tab, line feed, carriage return) are escaped in paths and targets. A
// text format of our own, which reads back fast for the tens of thousands
// of files of a runtime.
std::string EncodeListing(const std::vector<ListedEntry>& entries);
// Fails with ErrorKind::kFormat, saying what is wrong on which line, on
// anything EncodeListing does not write, and on a listing that names what
// could not stand below a folder of `flavor`'s systems: a path that is
// empty, absolute, on a drive or a share, with an empty, "." or ".."
// element, a NUL byte, an element over 255 bytes or more than 4096 bytes
// in all, and on Windows a backslash or a name Windows does not take as it
// stands. Entries come sorted as EncodeListing writes them, each path once.
Result<std::vector<ListedEntry>> DecodeListing(std::string_view text, path::Flavor flavor);

// Collects the entries as they are written, each as its line of the text:
// a runtime's listing costs its few MB of text, not a record per entry.
class Listing {
 public:
  // Starts a listing afresh for an extraction into the clean destination
  // `base`, which every recorded target lies below.
  void Begin(std::string base);

  // Makes room for `lines` lines of `bytes` in all, when they are known
  // beforehand: a runtime's listing then grows without being copied.
  void Reserve(size_t bytes, size_t lines);

  // Records the entry written at `target` (a path below the base).
  void Add(std::string_view target, EntryType type, uint64_t size, std::optional<UnixTime> mtime,
           std::string_view link_target = {});

  // Adds what `other` recorded, as if added here after what this holds;
  // `other` is empty afterwards. Both must have begun with the same base.
  void Append(Listing&& other);

  // The listing's text, sorted by path, each path once: where an archive
  // wrote one name twice, the later entry is what stands on disk. The
  // listing is empty afterwards.
  std::string TakeText();
  // The same, decoded.
  std::vector<ListedEntry> Take();
  // The same, written to a new file at `path` and flushed to the disk.
  Status WriteTo(const std::string& path);

 private:
  // Hands the text to `sink` piece by piece and empties the listing.
  void Emit(const std::function<void(std::string_view)>& sink);

  // A listing is read back with a bound far below 4 GiB.
  struct Line {
    uint32_t start;  // in text_
    uint32_t path;   // where its path starts in text_, escaped
    uint32_t path_size;
  };
  std::string base_;
  std::string text_;
  std::vector<Line> lines_;
};

}  // namespace velk::extract
