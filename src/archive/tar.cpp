#include "archive/tar.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace velk::archive {
namespace {

constexpr size_t kBlock = 512;
// PAX and GNU long-name records are held in memory whole; real ones are a
// few hundred bytes, so anything near this is a broken or hostile archive.
constexpr int64_t kMaxMetaRecord = 1 << 20;
constexpr size_t kSkipBuffer = 64 * 1024;
constexpr uint64_t kInt64Max = std::numeric_limits<int64_t>::max();
// A sparse map is held in memory whole; a file that real tools made has a
// handful of segments.
constexpr int64_t kMaxSparseSegments = 1 << 16;

Error FormatError(std::string text) { return Error("tar: " + text, ErrorKind::kFormat); }
Error UnexpectedEnd() { return Error("tar: unexpected end of data", ErrorKind::kUnexpectedEnd); }

bool AllZero(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

// A NUL-terminated text field (it may fill the field without a NUL).
std::string_view Field(const char* p, size_t width) {
  return {p, strnlen(p, width)};
}

// A numeric field: octal digits, optionally led by blanks and ended by a
// blank or NUL; or GNU base-256 (first byte 0x80 positive, 0xff negative).
Result<int64_t> Number(const char* p, size_t width, const char* what) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (u[0] & 0x80) {
    bool negative = u[0] & 0x40;
    // Two's complement over the field, with the marker bit taken off a
    // positive value's first byte.
    uint64_t v = negative ? ~uint64_t{0} : 0;
    for (size_t i = 0; i < width; ++i) {
      unsigned byte = i == 0 ? (negative ? u[0] : u[0] & 0x7f) : u[i];
      if (width - i > 8) {
        // Leading bytes beyond 64 bits must only extend the sign.
        if (byte != (negative ? 0xffu : 0u)) return FormatError(std::string("invalid ") + what);
        continue;
      }
      v = (v << 8) | byte;
    }
    auto s = static_cast<int64_t>(v);
    if (negative != (s < 0)) return FormatError(std::string("invalid ") + what);
    return s;
  }
  size_t i = 0;
  while (i < width && p[i] == ' ') ++i;
  // An all-blank field reads as zero, as other readers take it.
  int64_t v = 0;
  for (; i < width && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v > (std::numeric_limits<int64_t>::max() >> 3))
      return FormatError(std::string("invalid ") + what);
    v = v * 8 + (p[i] - '0');
  }
  for (; i < width; ++i)
    if (p[i] != ' ' && p[i] != 0) return FormatError(std::string("invalid ") + what);
  return v;
}

// Where a field lies in a header block.
struct FieldSpan {
  size_t offset;
  size_t width;
};

// The ustar layout; old GNU headers keep other data where ustar has its
// prefix (access and change times, then the first sparse segments).
constexpr FieldSpan kNameField{0, 100};
constexpr FieldSpan kModeField{100, 8};
constexpr FieldSpan kSizeField{124, 12};
constexpr FieldSpan kMtimeField{136, 12};
constexpr FieldSpan kChecksumField{148, 8};
constexpr FieldSpan kTypeFlagField{156, 1};
constexpr FieldSpan kLinkNameField{157, 100};
constexpr FieldSpan kMagicField{257, 6};         // "ustar\0" in POSIX headers
constexpr FieldSpan kGnuMagicField{257, 8};      // magic and version: "ustar  \0"
constexpr FieldSpan kPrefixField{345, 155};      // ustar only
constexpr FieldSpan kGnuSparseField{386, 4 * 24};  // four segments
constexpr FieldSpan kGnuIsExtendedField{482, 1};
constexpr FieldSpan kGnuRealSizeField{483, 12};

// A sparse segment as old GNU headers and their extension blocks keep it.
constexpr FieldSpan kSegmentOffsetField{0, 12};
constexpr FieldSpan kSegmentLengthField{12, 12};
constexpr size_t kSegmentWidth = 24;
// An extension block: 21 more segments, then its own "is extended" byte.
constexpr size_t kSegmentsPerExtension = 21;
constexpr FieldSpan kExtensionIsExtendedField{504, 1};

// One 512-byte header block, read by field name.
class HeaderView {
 public:
  explicit HeaderView(const char* block) : block_(block) {}

  std::string_view Raw(FieldSpan f) const { return {block_ + f.offset, f.width}; }
  // A NUL-terminated text field (it may fill the field without a NUL).
  std::string_view Text(FieldSpan f) const { return Field(block_ + f.offset, f.width); }
  Result<int64_t> Numeric(FieldSpan f, const char* what) const {
    return Number(block_ + f.offset, f.width, what);
  }

  std::string_view Name() const { return Text(kNameField); }
  std::string_view LinkName() const { return Text(kLinkNameField); }
  std::string_view Prefix() const { return Text(kPrefixField); }
  char TypeFlag() const { return block_[kTypeFlagField.offset]; }
  Result<int64_t> Mode() const { return Numeric(kModeField, "mode field"); }
  Result<int64_t> Size() const { return Numeric(kSizeField, "size field"); }
  Result<int64_t> ModTime() const { return Numeric(kMtimeField, "mtime field"); }
  bool IsUstar() const { return Raw(kMagicField) == std::string_view("ustar\0", 6); }
  bool IsGnu() const { return Raw(kGnuMagicField) == std::string_view("ustar  \0", 8); }
  const char* GnuSparse() const { return block_ + kGnuSparseField.offset; }
  bool GnuIsExtended() const { return block_[kGnuIsExtendedField.offset] != 0; }
  Result<int64_t> GnuRealSize() const { return Numeric(kGnuRealSizeField, "sparse size"); }

  bool ChecksumMatches() const {
    auto stored = Numeric(kChecksumField, "checksum");
    if (!stored.ok()) return false;
    // The sum is taken with the checksum field read as blanks. Old writers
    // summed signed chars; both sums are accepted.
    int64_t unsigned_sum = 0, signed_sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      const bool in_field =
          i >= kChecksumField.offset && i < kChecksumField.offset + kChecksumField.width;
      const char c = in_field ? ' ' : block_[i];
      unsigned_sum += static_cast<unsigned char>(c);
      signed_sum += static_cast<signed char>(c);
    }
    return *stored == unsigned_sum || *stored == signed_sum;
  }

 private:
  const char* block_;
};

// The type of an entry whose header says `flag` (PAX and long-name
// records are taken apart before this).
TarType TypeOf(char flag, std::string_view name) {
  switch (flag) {
    case '\0': return !name.empty() && name.back() == '/' ? TarType::kDirectory : TarType::kFile;
    case '0': return TarType::kFile;
    case '1': return TarType::kHardLink;
    case '2': return TarType::kSymlink;
    case '3': return TarType::kCharDevice;
    case '4': return TarType::kBlockDevice;
    case '5': return TarType::kDirectory;
    case '6': return TarType::kFifo;
    case '7': return TarType::kContiguous;
    case 'g': return TarType::kGlobalHeader;
    default: return TarType::kOther;
  }
}

// Parses "length key=value\n" records into the attributes this reader uses.
struct PaxAttributes {
  std::optional<std::string> path, linkpath;
  std::optional<int64_t> size;
  // GNU sparse records, kept as text until the entry's header says what
  // they apply to.
  std::unordered_map<std::string, std::string> sparse;
  std::vector<std::string> sparse_pairs;  // format 0.0: offset, numbytes, offset...
  std::optional<UnixTime> mtime;
};

// Decimal seconds with an optional sign and fraction ("1700000000.25",
// "-1.5"). Digits of the fraction beyond nanoseconds are dropped.
std::optional<UnixTime> ParsePaxTime(std::string_view v) {
  const bool negative = !v.empty() && v.front() == '-';
  if (negative) v.remove_prefix(1);
  const size_t dot = v.find('.');
  std::string_view whole = v.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : v.substr(dot + 1);
  if (whole.empty() || (dot != std::string_view::npos && fraction.empty())) return std::nullopt;
  const std::optional<uint64_t> whole_seconds = text::ParseDecimal(whole, kInt64Max);
  if (!whole_seconds || !std::all_of(fraction.begin(), fraction.end(), text::IsAsciiDigit))
    return std::nullopt;
  const auto seconds = static_cast<int64_t>(*whole_seconds);
  const std::string_view kept = fraction.substr(0, 9);
  uint32_t nanos = kept.empty() ? 0 : static_cast<uint32_t>(*text::ParseDecimal(kept));
  for (size_t i = kept.size(); i < 9; ++i) nanos *= 10;
  if (!negative) return UnixTime{seconds, nanos};
  // -1.25 is 0.75 s after -2.
  if (nanos == 0) return UnixTime{-seconds, 0};
  return UnixTime{-seconds - 1, 1'000'000'000 - nanos};
}

Status ParsePax(std::string_view data, PaxAttributes& attrs) {
  const Error bad = FormatError("invalid extended header");
  while (!data.empty()) {
    if (data.front() == 0) break;  // some writers pad the record block with NULs
    size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 12) return bad;
    const std::optional<uint64_t> length = text::ParseDecimal(data.substr(0, space));
    if (!length) return bad;
    const auto len = static_cast<size_t>(*length);
    if (len <= space + 1 || len > data.size() || data[len - 1] != '\n') return bad;
    std::string_view record = data.substr(space + 1, len - space - 2);
    data.remove_prefix(len);
    size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return bad;
    std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    // A name cannot hold a NUL: the system would cut it there, after the
    // extractor has judged the whole text.
    if ((key == "path" || key == "linkpath") && value.find('\0') != std::string_view::npos)
      return bad;
    // An empty value removes the attribute: the header field counts again.
    if (key == "path") {
      attrs.path = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "linkpath") {
      attrs.linkpath = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes") {
      // Format 0.0 repeats these two records, one pair per data segment.
      const bool offset_turn = attrs.sparse_pairs.size() % 2 == 0;
      if ((key == "GNU.sparse.offset") != offset_turn ||
          value.find(',') != std::string_view::npos)
        return bad;
      attrs.sparse_pairs.emplace_back(value);
    } else if (key.starts_with("GNU.sparse.")) {
      if (key == "GNU.sparse.name" && value.find('\0') != std::string_view::npos) return bad;
      attrs.sparse[std::string(key)] = value;
    } else if (key == "size") {
      if (value.empty()) {
        attrs.size.reset();
        continue;
      }
      const std::optional<uint64_t> v = text::ParseDecimal(value, kInt64Max);
      if (!v) return bad;
      attrs.size = static_cast<int64_t>(*v);
    } else if (key == "mtime") {
      // One that cannot be read leaves the header's field to count, as
      // an empty one does.
      attrs.mtime = ParsePaxTime(value);
    }
  }
  return Ok();
}

// The data segments of a sparse file, at their offsets in the file; the
// rest of the file is zeros.
struct Segment {
  int64_t offset = 0, length = 0;
};

Error BadSparseMap() { return FormatError("invalid sparse map"); }

// A decimal number as GNU tar writes them in sparse records: digits only,
// as GNU tar itself reads them back.
std::optional<int64_t> Decimal(std::string_view s) {
  const std::optional<uint64_t> v = text::ParseDecimal(s, kInt64Max);
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

// "offset,length,offset,length...", as the 0.x formats keep the map.
Result<std::vector<Segment>> ParseMapText(std::string_view text, int64_t count) {
  if (count > kMaxSparseSegments) return FormatError("sparse map too large");
  std::vector<int64_t> numbers;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::optional<int64_t> v = Decimal(text.substr(0, comma));
    if (!v || static_cast<int64_t>(numbers.size()) >= 2 * count) return BadSparseMap();
    numbers.push_back(*v);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return BadSparseMap();
  }
  if (static_cast<int64_t>(numbers.size()) != 2 * count) return BadSparseMap();
  std::vector<Segment> map;
  for (size_t i = 0; i < numbers.size(); i += 2) map.push_back({numbers[i], numbers[i + 1]});
  return map;
}

// The segments must come in order without overlapping, lie inside the
// file, and account for exactly the data that the archive stores. GNU tar
// reads each segment's data from a block boundary while other readers
// read it back to back; both agree, as on every archive GNU tar writes,
// only when each segment but the last with data fills whole blocks, so
// any other map is refused rather than read differently.
bool ValidMap(const std::vector<Segment>& map, int64_t size, int64_t stored) {
  int64_t end = 0, total = 0;
  bool unaligned = false;  // a segment with data that ends inside a block
  for (const Segment& s : map) {
    if (s.offset < end || s.length < 0 || s.offset > size || s.length > size - s.offset)
      return false;
    if (s.length > 0) {
      if (unaligned) return false;
      unaligned = s.length % static_cast<int64_t>(kBlock) != 0;
    }
    end = s.offset + s.length;
    total += s.length;
  }
  return total == stored;
}

}  // namespace

struct TarReader::State {
  State(ByteSource& s, TarEnd e) : stream(s), end(e) {}

  ByteSource& stream;
  const TarEnd end;
  int64_t remaining = 0;  // data bytes of the current entry not yet read
  int64_t padding = 0;    // zero bytes behind them, up to the block boundary
  bool done = false;
  std::optional<Error> failed;  // a reader that failed stays failed
  std::array<char, kBlock> header{};
  std::unique_ptr<char[]> skip;

  // Reads up to n bytes; fewer only at the end of the stream.
  Result<size_t> ReadFull(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      VELK_ASSIGN_OR_RETURN(size_t r, stream.Read({out + got, n - got}));
      if (r == 0) break;
      got += r;
    }
    return got;
  }
  // Discards n bytes; returns how many there were before the end.
  Result<int64_t> Skip(int64_t n) {
    if (!skip) skip.reset(new char[kSkipBuffer]);
    int64_t done_bytes = 0;
    while (done_bytes < n) {
      size_t want = static_cast<size_t>(std::min<int64_t>(n - done_bytes, kSkipBuffer));
      VELK_ASSIGN_OR_RETURN(size_t r, stream.Read({skip.get(), want}));
      if (r == 0) break;
      done_bytes += static_cast<int64_t>(r);
    }
    return done_bytes;
  }
  // The data of a metadata record (PAX, long name), with its padding.
  Result<std::string> ReadRecord(int64_t size) {
    if (size > kMaxMetaRecord) return FormatError("extended header too large");
    std::string data(static_cast<size_t>(size), '\0');
    VELK_ASSIGN_OR_RETURN(size_t got, ReadFull(data.data(), data.size()));
    if (got < data.size()) return UnexpectedEnd();
    int64_t pad = (kBlock - size % kBlock) % kBlock;
    VELK_ASSIGN_OR_RETURN(int64_t skipped, Skip(pad));
    if (skipped < pad) return UnexpectedEnd();
    return data;
  }

  // Reads the entry's stored data.
  Result<size_t> ReadData(std::span<char> out) {
    if (remaining == 0) return size_t{0};
    // Straight from the stream into the caller's buffer: no second copy.
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(out.size())));
    VELK_ASSIGN_OR_RETURN(size_t n, stream.Read(out.first(want)));
    if (n == 0) return UnexpectedEnd();
    remaining -= static_cast<int64_t>(n);
    return n;
  }

  // A sparse entry being read: its map and how far into the file we are.
  struct Sparse {
    std::vector<Segment> map;
    size_t next = 0;  // the first segment not yet behind `pos`
    int64_t pos = 0;
    int64_t size = 0;
  };
  std::optional<Sparse> sparse;

  Result<size_t> ReadSparse(std::span<char> out);
  Status StartOldGnuSparse(const HeaderView& h, TarEntry& entry);
  Status StartPaxSparse(const PaxAttributes& pax, TarEntry& entry);
  Result<std::vector<Segment>> ReadMapFromData();
  Result<std::optional<TarEntry>> Next();
};

// Holes come out as zeros, segments as the stored data that follows.
Result<size_t> TarReader::State::ReadSparse(std::span<char> out) {
  Sparse& sp = *sparse;
  while (sp.next < sp.map.size() && sp.map[sp.next].offset + sp.map[sp.next].length <= sp.pos)
    ++sp.next;
  if (sp.pos >= sp.size) return size_t{0};
  const Segment* seg = sp.next < sp.map.size() ? &sp.map[sp.next] : nullptr;
  size_t n = 0;
  if (seg && seg->offset <= sp.pos) {
    int64_t left = seg->offset + seg->length - sp.pos;
    VELK_ASSIGN_OR_RETURN(n, ReadData(out.first(static_cast<size_t>(
                                 std::min<int64_t>(left, static_cast<int64_t>(out.size()))))));
  } else {
    int64_t hole = (seg ? seg->offset : sp.size) - sp.pos;
    n = static_cast<size_t>(std::min<int64_t>(hole, static_cast<int64_t>(out.size())));
    std::memset(out.data(), 0, n);
  }
  sp.pos += static_cast<int64_t>(n);
  return n;
}

// Old GNU sparse ('S'): up to four segments in the header, then blocks of
// 21 more for as long as the "is extended" byte is set. Those blocks come
// before the data and are not counted in the header's size.
Status TarReader::State::StartOldGnuSparse(const HeaderView& h, TarEntry& entry) {
  if (!h.IsGnu()) return FormatError("sparse entry without a GNU header");
  std::vector<Segment> map;
  auto take = [&](const char* fields, size_t count) -> Status {
    for (size_t i = 0; i < count; ++i) {
      const char* f = fields + i * kSegmentWidth;
      if (f[0] == 0) break;  // where GNU tar stops reading a block, too
      VELK_ASSIGN_OR_RETURN(int64_t offset, Number(f + kSegmentOffsetField.offset,
                                                   kSegmentOffsetField.width, "sparse offset"));
      VELK_ASSIGN_OR_RETURN(int64_t length, Number(f + kSegmentLengthField.offset,
                                                   kSegmentLengthField.width, "sparse length"));
      if (static_cast<int64_t>(map.size()) >= kMaxSparseSegments)
        return FormatError("sparse map too large");
      map.push_back({offset, length});
    }
    return Ok();
  };
  VELK_TRY(take(h.GnuSparse(), kGnuSparseField.width / kSegmentWidth));
  VELK_ASSIGN_OR_RETURN(int64_t size, h.GnuRealSize());
  bool extended = h.GnuIsExtended();
  std::array<char, kBlock> block;
  while (extended) {
    VELK_ASSIGN_OR_RETURN(size_t got, ReadFull(block.data(), kBlock));
    if (got < kBlock) return UnexpectedEnd();
    VELK_TRY(take(block.data(), kSegmentsPerExtension));
    extended = block[kExtensionIsExtendedField.offset] != 0;
  }
  if (!ValidMap(map, size, remaining)) return BadSparseMap();
  entry.type = TarType::kFile;
  entry.size = size;
  sparse = Sparse{std::move(map), 0, 0, size};
  return Ok();
}

// Format 1.0 keeps the map at the start of the data, in whole blocks: the
// number of segments, then each offset and length, one per line.
Result<std::vector<Segment>> TarReader::State::ReadMapFromData() {
  std::vector<int64_t> numbers;
  int64_t wanted = 1;
  std::string token;
  std::array<char, kBlock> block;
  while (static_cast<int64_t>(numbers.size()) < wanted) {
    if (remaining < static_cast<int64_t>(kBlock)) return BadSparseMap();
    VELK_ASSIGN_OR_RETURN(size_t got, ReadFull(block.data(), kBlock));
    if (got < kBlock) return UnexpectedEnd();
    remaining -= static_cast<int64_t>(kBlock);
    for (char c : block) {
      if (static_cast<int64_t>(numbers.size()) == wanted) break;
      if (c != '\n') {
        if (token.size() > 20) return BadSparseMap();
        token += c;
        continue;
      }
      std::optional<int64_t> v = Decimal(token);
      if (!v) return BadSparseMap();
      token.clear();
      numbers.push_back(*v);
      if (numbers.size() == 1) {
        if (*v > kMaxSparseSegments) return FormatError("sparse map too large");
        wanted = 1 + 2 * *v;
      }
    }
  }
  std::vector<Segment> map;
  for (size_t i = 1; i < numbers.size(); i += 2) map.push_back({numbers[i], numbers[i + 1]});
  return map;
}

// GNU sparse files in PAX archives, formats 0.0 (offset and numbytes
// records), 0.1 (one map record) and 1.0 (the map in the data, the real
// name in a record of its own). A version this reader does not know is
// reported as kUnknownSparse, its data as stored, so that the entries after it
// are still read in step.
Status TarReader::State::StartPaxSparse(const PaxAttributes& pax, TarEntry& entry) {
  auto get = [&](const char* key) -> std::optional<std::string_view> {
    auto it = pax.sparse.find(key);
    if (it == pax.sparse.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  const std::optional<std::string_view> major = get("GNU.sparse.major");
  const std::optional<std::string_view> minor = get("GNU.sparse.minor");
  const std::optional<std::string_view> map_text = get("GNU.sparse.map");
  enum class Version { kMapInRecords, kMapInData, kUnknown } version = Version::kUnknown;
  if (!major && !minor) {
    // 0.0 and 0.1 wrote no version records.
    if (!map_text && pax.sparse_pairs.empty() && !get("GNU.sparse.numblocks") &&
        !get("GNU.sparse.size"))
      return Ok();  // not a sparse file after all
    version = Version::kMapInRecords;
  } else if (major == "0" && (minor == "0" || minor == "1")) {
    version = Version::kMapInRecords;
  } else if (major == "1" && minor == "0") {
    version = Version::kMapInData;
  }
  if (CarriesNoData(entry.type)) return FormatError("sparse map on an entry without data");
  if (std::optional<std::string_view> name = get("GNU.sparse.name"); name && !name->empty())
    entry.name = *name;
  if (version == Version::kUnknown) {
    entry.type = TarType::kUnknownSparse;
    return Ok();
  }

  int64_t size = entry.size;
  std::optional<std::string_view> size_text = get("GNU.sparse.size");
  if (!size_text) size_text = get("GNU.sparse.realsize");
  if (size_text) {
    std::optional<int64_t> v = Decimal(*size_text);
    if (!v) return BadSparseMap();
    size = *v;
  }
  std::vector<Segment> map;
  if (version == Version::kMapInData) {
    VELK_ASSIGN_OR_RETURN(map, ReadMapFromData());
  } else {
    std::optional<std::string_view> blocks = get("GNU.sparse.numblocks");
    std::optional<int64_t> count = blocks ? Decimal(*blocks) : std::nullopt;
    if (!count) return BadSparseMap();
    std::string joined;
    for (const std::string& v : pax.sparse_pairs) {
      if (!joined.empty()) joined += ',';
      joined += v;
    }
    VELK_ASSIGN_OR_RETURN(map, ParseMapText(pax.sparse_pairs.empty() && map_text ? *map_text
                                                                                 : joined,
                                            *count));
  }
  if (!ValidMap(map, size, remaining)) return BadSparseMap();
  entry.size = size;
  sparse = Sparse{std::move(map), 0, 0, size};
  return Ok();
}

Result<std::optional<TarEntry>> TarReader::State::Next() {
  sparse.reset();
  // What is left of the previous entry. Its data must all be there; the
  // stream may end in the padding behind it.
  if (remaining > 0) {
    VELK_ASSIGN_OR_RETURN(int64_t skipped, Skip(remaining));
    if (skipped < remaining) return UnexpectedEnd();
    remaining = 0;
  }
  if (padding > 0) {
    VELK_ASSIGN_OR_RETURN(int64_t skipped, Skip(padding));
    bool ended = skipped < padding;
    padding = 0;
    // A segment that stops short of its padding was cut: the next one
    // starts where this one's entry boundary should have been.
    if (ended && end == TarEnd::kSegment) return UnexpectedEnd();
    if (ended) {
      done = true;
      return std::optional<TarEntry>();
    }
  }

  PaxAttributes pax;
  std::optional<std::string> long_name, long_link;
  bool pending_meta = false;
  for (;;) {
    char* block = header.data();
    VELK_ASSIGN_OR_RETURN(size_t got, ReadFull(block, kBlock));
    if (got == 0) {
      if (pending_meta) return UnexpectedEnd();
      done = true;
      return std::optional<TarEntry>();
    }
    if (got < kBlock) return UnexpectedEnd();

    if (AllZero(block, kBlock)) {
      // The first of the two end blocks. The stream may stop here or
      // inside the second; a second block that holds anything is a broken
      // archive, not more entries.
      VELK_ASSIGN_OR_RETURN(size_t got2, ReadFull(block, kBlock));
      if (!AllZero(block, got2)) return FormatError("invalid header after an end-of-archive block");
      if (pending_meta) return FormatError("extended header without an entry");
      done = true;
      return std::optional<TarEntry>();
    }
    const HeaderView h(block);
    if (!h.ChecksumMatches()) return FormatError("invalid header checksum");

    const char type = h.TypeFlag();
    if (type == 'x' || type == 'L' || type == 'K') {
      VELK_ASSIGN_OR_RETURN(int64_t size, h.Size());
      if (size < 0) return FormatError("invalid size field");
      VELK_ASSIGN_OR_RETURN(std::string data, ReadRecord(size));
      if (type == 'x') {
        VELK_TRY(ParsePax(data, pax));
      } else {
        // GNU writes the name with a NUL at its end.
        data.resize(strnlen(data.data(), data.size()));
        (type == 'L' ? long_name : long_link) = std::move(data);
      }
      pending_meta = true;
      continue;
    }

    TarEntry entry;
    if (pax.path) {
      entry.name = std::move(*pax.path);
    } else if (long_name) {
      entry.name = std::move(*long_name);
    } else {
      // Only POSIX ustar has the prefix field; GNU keeps other data there.
      std::string_view prefix = h.IsUstar() ? h.Prefix() : std::string_view();
      if (!prefix.empty()) {
        entry.name = prefix;
        entry.name += '/';
      }
      entry.name += h.Name();
    }
    if (pax.linkpath)
      entry.link_name = std::move(*pax.linkpath);
    else if (long_link)
      entry.link_name = std::move(*long_link);
    else
      entry.link_name = h.LinkName();

    entry.type = TypeOf(type, entry.name);
    VELK_ASSIGN_OR_RETURN(entry.mode, h.Mode());
    if (pax.mtime) {
      entry.mtime = pax.mtime;
    } else if (auto seconds = h.ModTime(); seconds.ok()) {
      entry.mtime = UnixTime{*seconds, 0};
    }
    if (CarriesNoData(entry.type)) {
      entry.size = 0;  // links, devices, directories, FIFOs carry no data
    } else if (pax.size) {
      entry.size = *pax.size;
    } else {
      VELK_ASSIGN_OR_RETURN(entry.size, h.Size());
      if (entry.size < 0) return FormatError("invalid size field");
    }
    remaining = entry.size;
    padding = static_cast<int64_t>((kBlock - static_cast<size_t>(entry.size % kBlock)) % kBlock);
    if (type == 'S') {
      VELK_TRY(StartOldGnuSparse(h, entry));
    } else if (!pax.sparse.empty() || !pax.sparse_pairs.empty()) {
      VELK_TRY(StartPaxSparse(pax, entry));
    }
    return std::optional<TarEntry>(std::move(entry));
  }
}

bool CarriesNoData(TarType type) {
  switch (type) {
    case TarType::kHardLink:
    case TarType::kSymlink:
    case TarType::kCharDevice:
    case TarType::kBlockDevice:
    case TarType::kDirectory:
    case TarType::kFifo:
      return true;
    default:
      return false;
  }
}

TarReader::TarReader(ByteSource& stream, TarEnd end)
    : state_(std::make_unique<State>(stream, end)) {}

TarReader::~TarReader() = default;

Result<std::optional<TarEntry>> TarReader::Next() {
  State& s = *state_;
  if (s.failed) return *s.failed;
  if (s.done) return std::optional<TarEntry>();
  auto r = s.Next();
  if (!r.ok()) s.failed = r.error();
  return r;
}

Result<size_t> TarReader::Read(std::span<char> out) {
  State& s = *state_;
  if (s.failed) return *s.failed;
  if (out.empty()) return size_t{0};
  auto r = s.sparse ? s.ReadSparse(out) : s.ReadData(out);
  if (!r.ok()) s.failed = r.error();
  return r;
}

}  // namespace velk::archive
