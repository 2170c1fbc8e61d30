// A patch archive: how to make one payload's new release from the files of
// an earlier one that the installer put down, moving only what changed.
// scripts/publish writes one per payload and earlier release beside the new
// archive; the manifest names each with the earlier archive's digest.
//
// The file is a text part, then a data part of zstd frames. The text part
// is two lines and one zstd frame:
//
//   velk-patch 1
//   text<TAB><T><TAB><U>
//   <the frame>
//
// T: the bytes of the text part, these two lines and the frame included.
// U: the bytes the frame makes, which its header must say too (it is made
// without a reference). They are the lines
//
//   from<TAB><sha256 of the earlier archive>
//   to<TAB><sha256 of the archive this patch makes>
//   entries<TAB><count>
//   <op><TAB><perm><TAB><mtime><TAB><length><TAB><sha256 or -><TAB><path><TAB><source>
//   ...                                  (count lines)
//
// which errors number from 3 on, as though they followed the text line.
// Right after the text part, to the end of the file, comes the data part:
// the frames of the p and n entries, one after the other in entry order,
// with nothing between or after them. The lines are compressed because
// they are most of what a small update moves: a path and a digest for
// each file, changed or not.
//
// One entry line for each entry of the new archive's index
// (archive/tar_index.h), in the index's order, with the index's path. Ops:
//   d  a directory              (the index's d)
//   l  a symbolic link          (l; source: its link, as the index has it)
//   h  a hard link              (h; source: the path it names)
//   o  anything else            (o)
//   =  a file whose bytes are those of the earlier file at `source`
//   p  a file made by decompressing its frame with the earlier file at
//      `source` as the frame's reference prefix (zstd's --patch-from); the
//      sha256 field is the earlier file's SHA-256, checked before it is used
//   n  a file whose bytes are its frame decompressed (length 0: an empty
//      file, which has no frame)
// The new bytes of every file (=, p, n) are checked against the index's
// SHA-256 for the entry.
//
// perm: the tar header's mode, octal, at most 07777. mtime: the entry's
// modification time as the tar gives it, "<seconds>.<nanoseconds>" (nine
// digits, seconds may be negative) or "-" where it gives none. length: the
// frame's bytes for p and n, 0 for the others. sha256: 64 lower-case hex
// digits for p, "-" for the others. source: empty for d, o, n. Paths and
// sources escape backslash, tab, line feed and carriage return as in
// listings and indexes (base/text.h). Numbers are decimal without sign or
// leading zeros but for perm (octal) and mtime's seconds (a '-' sign).
// Every line ends with a line feed. The text line's first number counts
// its own digits; where two counts would both be right (the same part as
// 999 bytes with "999" or as 1000 with "1000"), the shorter one is
// written, so that each patch has one text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unix_time.h"

namespace velk::archive {

enum class PatchOp : char {
  kDirectory = 'd',
  kSymlink = 'l',
  kHardLink = 'h',
  kOther = 'o',
  kSame = '=',
  kPatched = 'p',
  kWhole = 'n',
};

struct PatchEntry {
  PatchOp op = PatchOp::kDirectory;
  unsigned perm = 0;  // the tar header's mode bits (at most 07777)
  std::optional<UnixTime> mtime;
  // p and n: where the entry's frame lies in the data part and its bytes;
  // offsets follow from the lengths, in entry order.
  uint64_t offset = 0;
  uint64_t length = 0;
  std::array<uint8_t, 32> source_sha256{};  // p only
  std::string path;
  std::string source;  // =, p: the earlier file's path; l, h: the link

  friend bool operator==(const PatchEntry&, const PatchEntry&) = default;
};

struct Patch {
  std::array<uint8_t, 32> from{};  // the earlier archive's SHA-256
  std::array<uint8_t, 32> to{};    // the new archive's SHA-256
  uint64_t text_size = 0;          // the data part starts here in the file
  uint64_t data_size = 0;          // the file's size less text_size
  std::vector<PatchEntry> entries;

  friend bool operator==(const Patch&, const Patch&) = default;
};

// Bounds: the text part and the lines it holds are read whole into
// memory, each at most kMaxPatchText bytes; frames are decompressed
// against a reference held in memory.
constexpr size_t kMaxPatchText = 256u << 20;
constexpr size_t kMaxPatchEntries = 1u << 21;
constexpr size_t kMaxPatchName = 16 * 1024;
// The longest earlier file a p entry may name, and the largest window a
// frame may ask for: what decompressing one file may cost in memory.
constexpr uint64_t kMaxPatchReference = 1ull << 30;
constexpr int kMaxPatchWindowLog = 31;

// The first two lines are never longer than this: what to read of a file
// (or all of a shorter one) for PatchTextSize.
constexpr size_t kMaxPatchHead = 38;

// How many bytes the text part takes, from the file's first bytes (at least
// its first two lines, or the whole file when it is shorter): what to read
// before DecodePatch. kFormat on anything but the two lines above, with
// sizes of at most kMaxPatchText (kTooLarge past it).
Result<uint64_t> PatchTextSize(std::string_view first_bytes);

// The patch whose text part is `text` (exactly text_size bytes) in a file
// of `file_size` bytes. Fails with ErrorKind::kFormat, saying which line
// is wrong and how, on anything the format above does not allow: a frame
// that is not one zstd frame making the bytes the text line says, a count
// other than the lines that follow, frames whose lengths do not add up to
// the data part, a length on an entry without a frame, an empty path or
// source where one is needed, a NUL in a path or source, a name over
// kMaxPatchName bytes. Past the bounds above: ErrorKind::kTooLarge.
Result<Patch> DecodePatch(std::string_view text, uint64_t file_size);

// What a patch is written from, for tests and fuzzing (scripts/publish
// writes the patches that are published; the installer compresses
// nothing): the lines of `patch` from "from" on, as its frame must make
// them (offsets and text_size as they follow from the entries), and the
// two first lines of a text part whose frame takes `frame_bytes` and
// makes `lines_bytes`. Their text part, for a file of text_size +
// data_size bytes, decodes to `patch` again.
std::string EncodePatchLines(const Patch& patch);
std::string PatchHead(uint64_t frame_bytes, uint64_t lines_bytes);

}  // namespace velk::archive
