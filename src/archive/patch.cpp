/*
 * Decodes the text part of a patch archive into a Patch and writes the lines and head of one.
 * DecodePatch gets the sizes from ReadHead, has DecompressFrame make the lines, and walks them
 * with Lines: three keyed lines, then one Entry for each counted line. A running offset ties the
 * entries to the data part: it starts at zero, grows by each entry's length and has to end at
 * data_size. The data part's own frames are not opened here. EncodePatchLines and PatchHead have
 * to keep to the field order and number texts that Entry and ReadHead accept.
 */
#include "archive/patch.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "archive/line_format_internal.h"
#include "archive/source.h"
#include "archive/zstd_frame.h"
#include "base/text.h"

namespace velk::archive {
namespace {

using line_format::AppendDigest;
using line_format::AtLine;
using line_format::Digest;
using line_format::Fields;
using line_format::Number;

constexpr std::string_view kHeader = "velk-patch 1";
// The tab belongs to the key, so its size is 5 and the first number starts right behind it.
constexpr std::string_view kTextKey = "text\t";
constexpr size_t kEntryFields = 7;
constexpr std::string_view kNone = "-";
constexpr unsigned kMaxPerm = 07777;

// Zero counts as one digit; 999 gives 3 and 1000 gives 4.
constexpr size_t Digits(uint64_t n) {
  size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// 12 + 1 + 5 + 9 + 1 + 9 + 1 = 38, with both sizes at nine digits. The next assertion ties that
// nine to kMaxPatchText, so a bound with another count of digits stops the build until
// kMaxPatchHead follows.
static_assert(kMaxPatchHead == kHeader.size() + 1 + kTextKey.size() + 9 + 1 + 9 + 1);
static_assert(Digits(kMaxPatchText) == 9);

Error TooLarge(std::string what) { return Error("patch archive: " + what, ErrorKind::kTooLarge); }

Error TextTooLarge() {
  return TooLarge("a text part of more than " + std::to_string(kMaxPatchText) + " bytes");
}

Error LinesTooLarge() {
  return TooLarge("lines of more than " + std::to_string(kMaxPatchText) + " bytes");
}

// The first two lines: the sizes they give and the bytes they take.
struct Head {
  uint64_t text = 0;
  uint64_t lines = 0;
  size_t bytes = 0;
};

// A number too long to be one the bound allows, even where the first
// bytes cut it, is too large rather than malformed.
bool TooLong(std::string_view field) {
  // The size test comes first and keeps field[0] off an empty field. A long field with a leading
  // zero is not counted as too large; Number refuses it as malformed.
  return field.size() > Digits(kMaxPatchText) && field[0] != '0' &&
         std::all_of(field.begin(), field.end(), text::IsAsciiDigit);
}

// Takes either the first bytes of a file or the whole text part, and looks at nothing behind the
// second line feed.
Result<Head> ReadHead(std::string_view first_bytes) {
  const size_t nl = first_bytes.find('\n');
  // Without a line feed substr(0, npos) is the whole input, so a bare header would compare equal:
  // the second test refuses it before nl is used below.
  if (first_bytes.substr(0, nl) != kHeader || nl == std::string_view::npos)
    return AtLine(1, "not a patch archive of this version");
  const std::string_view rest = first_bytes.substr(nl + 1);
  const size_t end = rest.find('\n');
  // With no line feed in `rest`, `end` is npos and the count stays huge; substr cuts it to what is
  // there. A line without the key leaves both fields empty.
  const std::string_view sizes =
      rest.starts_with(kTextKey) ? rest.substr(kTextKey.size(), end - kTextKey.size()) : "";
  const size_t tab = sizes.find('\t');
  const std::string_view text_field = sizes.substr(0, tab);
  const std::string_view lines_field =
      tab == std::string_view::npos ? std::string_view() : sizes.substr(tab + 1);
  // Must come before the test for the line's end: a number that is too long can push the line feed
  // past the bytes the caller read, and the error should still be kTooLarge.
  if (TooLong(text_field)) return TextTooLarge();
  if (TooLong(lines_field)) return LinesTooLarge();
  if (end == std::string_view::npos) return AtLine(2, "the line does not end");
  const std::optional<uint64_t> text = Number(text_field);
  const std::optional<uint64_t> lines = Number(lines_field);
  if (!text || !lines) return AtLine(2, "not the sizes of the text part and its lines");
  if (*text > kMaxPatchText) return TextTooLarge();
  if (*lines > kMaxPatchText) return LinesTooLarge();
  // For "velk-patch 1" and "text<TAB>999<TAB>500", nl and end are both 12, so the two lines take
  // 26 bytes. A text size below that would put the frame's start behind the text's end.
  const size_t bytes = nl + 1 + end + 1;
  if (*text < bytes) return AtLine(2, "the text part ends inside its first lines");
  return Head{*text, *lines, bytes};
}

// The frame of the lines, read from the text in memory.
class TextSource final : public ByteSource {
 public:
  // Holds a view only: the text has to outlive the source.
  explicit TextSource(std::string_view text) : rest_(text) {}
  // Hands out the next bytes in order, and 0 once the text is used up.
  Result<size_t> Read(std::span<char> out) override {
    const size_t n = std::min(out.size(), rest_.size());
    std::memcpy(out.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// The text's lines one by one, each without its line feed, numbered on
// from the two before the frame.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  bool done() const { return rest_.empty(); }
  size_t number() const { return number_; }  // of the line Next gave last
  // Counts line feeds, so a last line without one is left out; Next fails on such a line anyway.
  size_t remaining() const {
    return static_cast<size_t>(std::count(rest_.begin(), rest_.end(), '\n'));
  }

  Result<std::string_view> Next() {
    // Counted before the line is looked at, so that an error names the line being read. The first
    // call makes it 3.
    ++number_;
    const size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) return AtLine(number_, "the line does not end");
    const std::string_view line = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
    return line;
  }

 private:
  std::string_view rest_;
  size_t number_ = 2;
};

// "<key><TAB><value>" with the value read by `parse`; `what` names the line
// in the error.
template <class Parse>
auto Keyed(std::string_view content, std::string_view key, size_t line, std::string_view what,
           Parse parse) -> Result<typename decltype(parse(std::string_view()))::value_type> {
  // Two fields mean exactly one tab. A further tab, another key and a value that `parse` refuses
  // all end in the same error.
  const auto f = Fields<2>(content);
  if (f && (*f)[0] == key) {
    if (auto value = parse((*f)[1])) return std::move(*value);
  }
  return AtLine(line, "not " + std::string(what));
}

// The letters have to stay equal to PatchOp's values, since EncodePatchLines writes an op by
// casting it to char.
std::optional<PatchOp> OpOf(std::string_view field) {
  if (field.size() != 1) return std::nullopt;
  switch (field[0]) {
    case 'd': return PatchOp::kDirectory;
    case 'l': return PatchOp::kSymlink;
    case 'h': return PatchOp::kHardLink;
    case 'o': return PatchOp::kOther;
    case '=': return PatchOp::kSame;
    case 'p': return PatchOp::kPatched;
    case 'n': return PatchOp::kWhole;
    default: return std::nullopt;
  }
}

bool HasFrame(PatchOp op) { return op == PatchOp::kPatched || op == PatchOp::kWhole; }

bool HasSource(PatchOp op) {
  return op == PatchOp::kSymlink || op == PatchOp::kHardLink || op == PatchOp::kSame ||
         op == PatchOp::kPatched;
}

// Octal without leading zeros, at most kMaxPerm.
std::optional<unsigned> Perm(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so a long field cannot overflow `value`. "7777" gives 4095 and
    // passes; "10000" reaches 4096 and is refused.
    if (value > kMaxPerm) return std::nullopt;
  }
  return value;
}

// One entry line; `offset` is where its frame, if it has one, starts in a
// data part of `data_size` bytes.
Result<PatchEntry> Entry(size_t line, std::string_view content, uint64_t offset,
                         uint64_t data_size) {
  const auto f = Fields<kEntryFields>(content);
  if (!f) return AtLine(line, "not an entry");
  PatchEntry e;
  const std::optional<PatchOp> op = OpOf((*f)[0]);
  if (!op) return AtLine(line, "the entry's op is not one of d l h o = p n");
  e.op = *op;
  const std::optional<unsigned> perm = Perm((*f)[1]);
  if (!perm) return AtLine(line, "the entry's mode is not octal up to 7777");
  e.perm = *perm;
  if ((*f)[2] != kNone) {
    e.mtime = ParseUnixTime((*f)[2]);
    if (!e.mtime) return AtLine(line, "the entry's time is not <seconds>.<nanoseconds> or -");
  }
  const std::optional<uint64_t> length = Number((*f)[3]);
  if (!length) return AtLine(line, "the entry's length is not a number");
  if (HasFrame(e.op)) {
    // Subtracting avoids the overflow that offset + length could have. It cannot wrap, because
    // DecodePatch moves the offset only by lengths that passed this test. At offset 100 of 150
    // bytes, a length of 50 fits and 51 does not.
    if (*length > data_size - offset)
      return AtLine(line, "the frame runs past the end of the file");
    if (e.op == PatchOp::kPatched && *length == 0)
      return AtLine(line, "a patched file without its frame");
    // An empty n entry also gets the running offset, though it has no bytes there. Entries of the
    // other ops without a frame keep 0.
    e.offset = offset;
    e.length = *length;
  } else if (*length != 0) {
    return AtLine(line, "a length on an entry without a frame");
  }
  if (e.op == PatchOp::kPatched) {
    const std::optional<std::array<uint8_t, 32>> digest = Digest((*f)[4]);
    if (!digest) return AtLine(line, "a patched file without the earlier file's digest");
    e.source_sha256 = *digest;
  } else if ((*f)[4] != kNone) {
    return AtLine(line, "a digest on an entry that is not patched");
  }
  VELK_ASSIGN_OR_RETURN(e.path, line_format::Name(line, (*f)[5], "path", kMaxPatchName));
  if (e.path.empty()) return AtLine(line, "an empty path");
  if (e.path.back() == '/') return AtLine(line, "the path ends in '/'");
  VELK_ASSIGN_OR_RETURN(e.source, line_format::Name(line, (*f)[6], "source", kMaxPatchName));
  // Source and op are tested both ways, so a source that the op would ignore is an error and not
  // dropped.
  if (HasSource(e.op) && e.source.empty()) return AtLine(line, "the entry names no source");
  if (!HasSource(e.op) && !e.source.empty())
    return AtLine(line, "a source on an entry that takes none");
  return e;
}

}  // namespace

// Checks the head alone. DecodePatch reads it again and holds it against the real sizes.
Result<uint64_t> PatchTextSize(std::string_view first_bytes) {
  VELK_ASSIGN_OR_RETURN(const Head head, ReadHead(first_bytes));
  return head.text;
}

Result<Patch> DecodePatch(std::string_view text, uint64_t file_size) {
  if (text.size() > kMaxPatchText) return TextTooLarge();
  VELK_ASSIGN_OR_RETURN(const Head head, ReadHead(text));
  if (head.text != text.size()) {
    return AtLine(2, "the text part is " + std::to_string(text.size()) + " bytes, not the " +
                         std::to_string(head.text) + " it says");
  }
  // 1000 would be right, but so would 999 for the same part with one digit
  // fewer: the shorter is the one written (see PatchHead).
  if (Digits(head.text - 1) < Digits(head.text))
    return AtLine(2, "the text part's size is not written in its fewest digits");
  // Has to precede the subtraction for data_size, which would wrap around on a shorter file.
  if (file_size < head.text) return AtLine(2, "the file is shorter than its text part");
  Patch patch;
  patch.text_size = head.text;
  patch.data_size = file_size - head.text;

  std::string decompressed;
  // ReadHead made sure that head.bytes is at most head.text, which equals text.size() by now, so
  // the substr stays in range.
  TextSource frame(text.substr(head.bytes));
  const Status made = DecompressFrame(frame, {}, head.lines, [&](std::string_view piece) {
    decompressed += piece;
    return Ok();
  });
  if (!made.ok()) return Error::Wrap("the frame of the lines", made.error());

  // The lines are views into `decompressed`, which must not change from here on.
  Lines lines(decompressed);
  // Serves the three keyed lines, where `what` tells which one is missing. The entry loop has its
  // own message with the count reached.
  const auto line = [&](std::string_view what) -> Result<std::string_view> {
    if (lines.done())
      return AtLine(lines.number() + 1, "the lines end before " + std::string(what));
    return lines.Next();
  };
  VELK_ASSIGN_OR_RETURN(std::string_view from, line("the earlier archive's digest"));
  VELK_ASSIGN_OR_RETURN(patch.from, Keyed(from, "from", 3, "the earlier archive's digest", Digest));
  VELK_ASSIGN_OR_RETURN(std::string_view to, line("the new archive's digest"));
  VELK_ASSIGN_OR_RETURN(patch.to, Keyed(to, "to", 4, "the new archive's digest", Digest));
  VELK_ASSIGN_OR_RETURN(std::string_view count_line, line("the count of entries"));
  VELK_ASSIGN_OR_RETURN(const uint64_t count,
                        Keyed(count_line, "entries", 5, "the count of entries",
                              [](std::string_view s) { return Number(s); }));
  // Tested before the reserve and the loop, both of which depend on the count.
  if (count > kMaxPatchEntries)
    return TooLarge("more than " + std::to_string(kMaxPatchEntries) + " entries");
  // The count is only a claim: memory for the entries follows the lines
  // that are there.
  patch.entries.reserve(std::min<size_t>(count, lines.remaining()));

  uint64_t offset = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (lines.done()) {
      return AtLine(lines.number() + 1, "the lines end after " + std::to_string(i) + " of its " +
                                            std::to_string(count) + " entries");
    }
    VELK_ASSIGN_OR_RETURN(std::string_view content, lines.Next());
    VELK_ASSIGN_OR_RETURN(PatchEntry e, Entry(lines.number(), content, offset, patch.data_size));
    // Adds 0 for entries without a frame, so the next frame starts right where the last one ended.
    offset += e.length;
    patch.entries.push_back(std::move(e));
  }
  if (!lines.done()) {
    return AtLine(lines.number() + 1,
                  "a line after the " + std::to_string(count) + " entries that line 5 counts");
  }
  // Entry lets no frame run past the data part, so the sum can only fall short here. With no
  // entries the data part has to be empty.
  if (offset != patch.data_size) {
    return AtLine(lines.number(), "the frames end " + std::to_string(offset) +
                                      " bytes into the data part, before its end (" +
                                      std::to_string(patch.data_size) + ")");
  }
  return patch;
}

// Writes what it is given without checking it: an entry that Entry would refuse is still written.
// Offsets are left out, as decoding adds them up again from the lengths, and a digest is written
// for p alone.
std::string EncodePatchLines(const Patch& patch) {
  std::string lines = "from\t";
  AppendDigest(lines, patch.from);
  lines += "\nto\t";
  AppendDigest(lines, patch.to);
  lines += "\nentries\t" + std::to_string(patch.entries.size()) + '\n';
  for (const PatchEntry& e : patch.entries) {
    lines += static_cast<char>(e.op);
    lines += '\t' + text::Printf("%o", e.perm) + '\t';
    if (e.mtime) {
      AppendUnixTime(lines, *e.mtime);
    } else {
      lines += kNone;
    }
    lines += '\t' + std::to_string(e.length) + '\t';
    if (e.op == PatchOp::kPatched) {
      AppendDigest(lines, e.source_sha256);
    } else {
      lines += kNone;
    }
    lines += '\t';
    // Escaping keeps a tab or line feed in a name from splitting the field or the line.
    text::AppendEscaped(lines, e.path);
    lines += '\t';
    text::AppendEscaped(lines, e.source);
    lines += '\n';
  }
  return lines;
}

std::string PatchHead(uint64_t frame_bytes, uint64_t lines_bytes) {
  const std::string lines = std::to_string(lines_bytes);
  // The size counts its own digits: the fewest that make it true. Each digit
  // more adds one to the size, which needs at most one digit more for it,
  // so counting up from one meets the first count that is true.
  const uint64_t without =
      kHeader.size() + 1 + kTextKey.size() + 1 + lines.size() + 1 + frame_bytes;
  // With a 973-byte frame and 500 bytes of lines, `without` is 996. One and two digits give 997
  // and 998, which need three; three give 999, which is true, so the loop stops before 1000, which
  // would be true with four. A 974-byte frame skips from 1000 with three digits to 1001 with four.
  size_t digits = 1;
  while (Digits(without + digits) != digits) ++digits;
  std::string out(kHeader);
  out += '\n';
  out += kTextKey;
  // The number written is the whole text part, its own digits included, which DecodePatch compares
  // with text.size().
  out += std::to_string(without + digits) + '\t' + lines + '\n';
  return out;
}

}  // namespace velk::archive
