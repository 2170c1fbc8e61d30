/*
 * Turns the index text into a TarIndex and back. Decoding walks the text line by line: the first
 * two lines are handled in the loop itself, and the rest go to a Decoder, which checks each line
 * against the running ends and the records already stored before adding to the index. The order is
 * therefore fixed: archive size, then segments, then entries, then a final check that the segments
 * reach the archive's end. The first failure ends decoding and no partial index is returned.
 * Encoding checks nothing, so its output decodes again only if the index already keeps these
 * rules.
 */
#include "archive/tar_index.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "archive/line_format_internal.h"
#include "base/text.h"

namespace velk::archive {
namespace {

constexpr std::string_view kHeader = "velk-archive-index 1";
// An entry without a link still has six fields, the last one empty, so one split serves both kinds
// of line.
constexpr size_t kFields = 6;  // of a segment's line and of an entry's
constexpr std::string_view kNoDigest = "-";

using line_format::AppendDigest;
using line_format::AtLine;
using line_format::Digest;
using line_format::Fields;
using line_format::Number;

Error TooLarge(std::string what) { return Error("archive index: " + what, ErrorKind::kTooLarge); }

Result<std::string> Name(size_t line, std::string_view field, const char* what) {
  return line_format::Name(line, field, what, kMaxIndexedName);
}

bool IsLink(IndexedType type) {
  return type == IndexedType::kSymlink || type == IndexedType::kHardLink;
}

// These letters are the enum's own values, which EncodeTarIndex writes by a cast, so a new type
// must be added here too. It cannot be 's', which DecodeTarIndex takes for a segment.
std::optional<IndexedType> TypeOf(std::string_view field) {
  if (field.size() != 1) return std::nullopt;
  switch (field[0]) {
    case 'f': return IndexedType::kFile;
    case 'd': return IndexedType::kDirectory;
    case 'l': return IndexedType::kSymlink;
    case 'h': return IndexedType::kHardLink;
    case 'o': return IndexedType::kOther;
    default: return std::nullopt;
  }
}

// Reads the lines after the size line, keeping what the checks of the
// next line need.
class Decoder {
 public:
  // The index is borrowed, and its archive_size must be set before the first call to Segment,
  // which measures against it.
  explicit Decoder(TarIndex& index) : index_(index) {}

  Status Segment(size_t line, const std::array<std::string_view, kFields>& f) {
    // Entries check their segment number against the segments read so far, so that list must be
    // complete before the first entry.
    if (!index_.entries.empty()) return AtLine(line, "a segment after the entries");
    if (index_.segments.size() == kMaxIndexSegments)
      return TooLarge("more than " + std::to_string(kMaxIndexSegments) + " segments");
    IndexSegment s;
    const std::optional<uint64_t> offset = Number(f[1]), length = Number(f[2]),
                                  tar_offset = Number(f[3]), tar_length = Number(f[4]);
    const std::optional<std::array<uint8_t, 32>> digest = Digest(f[5]);
    if (!offset || !length || !tar_offset || !tar_length || !digest)
      return AtLine(line, "not a segment");
    // Equality rules out gaps, overlaps and reordering at once. After segments of 60 and 30 bytes,
    // the next must start at 90.
    if (*offset != end_) {
      return AtLine(line, "the segment starts at " + std::to_string(*offset) +
                              ", not where the one before ends (" + std::to_string(end_) + ")");
    }
    if (*length == 0) return AtLine(line, "an empty segment");
    // The offset equals end_, which never exceeds archive_size, so the subtraction cannot wrap.
    // With 100 bytes and an offset of 60, a length of 40 passes and 41 fails.
    if (*length > index_.archive_size - *offset)
      return AtLine(line, "the segment runs past the end of the archive");
    if (*tar_offset != tar_end_) {
      return AtLine(line, "the segment's tar bytes start at " + std::to_string(*tar_offset) +
                              ", not where the ones before end (" + std::to_string(tar_end_) + ")");
    }
    // The text gives no total for the tar stream, so the only upper limit is that the sum below
    // must not wrap. A tar length of 0 is accepted.
    if (*tar_length > std::numeric_limits<uint64_t>::max() - *tar_offset)
      return AtLine(line, "the segment's tar bytes end beyond any size");
    s.offset = *offset;
    s.length = *length;
    s.tar_offset = *tar_offset;
    s.tar_length = *tar_length;
    s.sha256 = *digest;
    end_ = s.offset + s.length;
    tar_end_ = s.tar_offset + s.tar_length;
    last_segment_line_ = line;
    index_.segments.push_back(s);
    return Ok();
  }

  Status Entry(size_t line, const std::array<std::string_view, kFields>& f) {
    if (index_.entries.size() == kMaxIndexedEntries)
      return TooLarge("more than " + std::to_string(kMaxIndexedEntries) + " entries");
    if (index_.segments.empty()) return AtLine(line, "an entry before any segment");
    IndexedEntry e;
    const std::optional<IndexedType> type = TypeOf(f[0]);
    if (!type) return AtLine(line, "not a segment or an entry");
    e.type = *type;
    // The bound is the last valid segment number; the check for an empty list above keeps size() -
    // 1 from wrapping.
    const std::optional<uint64_t> segment = Number(f[1], index_.segments.size() - 1);
    if (!segment) return AtLine(line, "the entry's segment is not one of the index's");
    e.segment = static_cast<uint32_t>(*segment);
    // Equal numbers and jumps are allowed, since a segment may have no entry of its own: 0, 0, 2
    // passes, but a 1 after that fails.
    const uint32_t before = index_.entries.empty() ? 0 : index_.entries.back().segment;
    if (e.segment < before)
      return AtLine(line, "the entry's segment comes before the previous entry's");
    if (e.type == IndexedType::kFile) {
      // Capped at the signed 64-bit maximum, so the size also fits the int64_t that TarEntry uses.
      const std::optional<uint64_t> size =
          Number(f[2], static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
      const std::optional<std::array<uint8_t, 32>> digest = Digest(f[3]);
      if (!size || !digest) return AtLine(line, "a file without its size and digest");
      e.size = *size;
      e.sha256 = *digest;
    } else if (f[2] != "0" || f[3] != kNoDigest) {
      return AtLine(line, "a size or a digest on an entry that is no file");
    }
    VELK_ASSIGN_OR_RETURN(e.path, Name(line, f[4], "path"));
    if (e.path.empty()) return AtLine(line, "an empty path");
    if (e.path.back() == '/') return AtLine(line, "the path ends in '/'");
    VELK_ASSIGN_OR_RETURN(e.link, Name(line, f[5], "link"));
    if (IsLink(e.type) && e.link.empty()) return AtLine(line, "a link without its target");
    if (!IsLink(e.type) && !e.link.empty())
      return AtLine(line, "a link on an entry that is no link");
    index_.entries.push_back(std::move(e));
    return Ok();
  }

  // Once every line is read.
  Status Finish(size_t lines) {
    if (index_.segments.empty()) return AtLine(lines + 1, "the index ends before its segments");
    // Segment keeps end_ from passing archive_size, so a difference here means the segments stop
    // short. The last segment's line is named because that is where the tiling breaks off.
    if (end_ != index_.archive_size) {
      return AtLine(last_segment_line_, "the segments end at " + std::to_string(end_) +
                                            ", not at the end of the archive (" +
                                            std::to_string(index_.archive_size) + ")");
    }
    return Ok();
  }

 private:
  TarIndex& index_;
  uint64_t end_ = 0, tar_end_ = 0;
  size_t last_segment_line_ = 0;
};

}  // namespace

Result<TarIndex> DecodeTarIndex(std::string_view text) {
  if (text.size() > kMaxIndexBytes)
    return TooLarge("more than " + std::to_string(kMaxIndexBytes) + " bytes");
  TarIndex index;
  // A runtime's index holds tens of thousands of entries: growing the
  // vector by doubling would hold two copies at once.
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  // The count includes the header, size and segment lines, so it is slightly high; the minimum
  // keeps a text of mostly line feeds from reserving more than the entry limit.
  index.entries.reserve(std::min(lines, kMaxIndexedEntries));
  Decoder decoder(index);
  size_t line = 0;
  // nl lives outside the body so that the step can drop the line and its line feed, after a
  // `continue` as well.
  for (size_t nl = 0; !text.empty(); text.remove_prefix(nl + 1)) {
    ++line;
    nl = text.find('\n');
    if (nl == std::string_view::npos) return AtLine(line, "the line does not end");
    const std::string_view content = text.substr(0, nl);
    if (line == 1) {
      if (content != kHeader) return AtLine(line, "not an archive index of this version");
      continue;
    }
    if (line == 2) {
      const auto f = Fields<2>(content);
      const std::optional<uint64_t> size = f ? Number((*f)[1]) : std::nullopt;
      // A failed split leaves size empty, so the test stops before it dereferences f.
      if (!size || (*f)[0] != "size") return AtLine(line, "not the archive's size");
      index.archive_size = *size;
      continue;
    }
    const auto f = Fields<kFields>(content);
    if (!f) return AtLine(line, "not a segment or an entry");
    VELK_TRY((*f)[0] == "s" ? decoder.Segment(line, *f) : decoder.Entry(line, *f));
  }
  if (line < 2) return AtLine(line + 1, "the index ends before the archive's size");
  VELK_TRY(decoder.Finish(line));
  return index;
}

std::string EncodeTarIndex(const TarIndex& index) {
  std::string out(kHeader);
  out += "\nsize\t" + std::to_string(index.archive_size) + '\n';
  for (const IndexSegment& s : index.segments) {
    out += "s\t" + std::to_string(s.offset) + '\t' + std::to_string(s.length) + '\t' +
           std::to_string(s.tar_offset) + '\t' + std::to_string(s.tar_length) + '\t';
    AppendDigest(out, s.sha256);
    out += '\n';
  }
  for (const IndexedEntry& e : index.entries) {
    out += static_cast<char>(e.type);
    out += '\t' + std::to_string(e.segment) + '\t' + std::to_string(e.size) + '\t';
    if (e.type == IndexedType::kFile) {
      AppendDigest(out, e.sha256);
    } else {
      out += kNoDigest;
    }
    out += '\t';
    text::AppendEscaped(out, e.path);
    // Written even when the link is empty, or the line would have five fields and not decode.
    out += '\t';
    text::AppendEscaped(out, e.link);
    out += '\n';
  }
  return out;
}

}  // namespace velk::archive
