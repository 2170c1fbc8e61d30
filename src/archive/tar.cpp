#include "archive/tar.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

namespace velk::archive {
namespace {

constexpr size_t kBlock = 512;
// PAX and GNU long-name records are held in memory whole; real ones are a
// few hundred bytes, so anything near this is a broken or hostile archive.
constexpr int64_t kMaxMetaRecord = 1 << 20;
constexpr size_t kSkipBuffer = 64 * 1024;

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

bool ChecksumMatches(const char* block) {
  auto stored = Number(block + 148, 8, "checksum");
  if (!stored.ok()) return false;
  // Old writers summed signed chars; both sums are accepted.
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

// Parses "length key=value\n" records into the attributes this reader uses.
struct PaxAttributes {
  std::optional<std::string> path, linkpath;
  std::optional<int64_t> size;
};

Status ParsePax(std::string_view data, PaxAttributes& attrs) {
  const Error bad = FormatError("invalid extended header");
  while (!data.empty()) {
    if (data.front() == 0) break;  // some writers pad the record block with NULs
    size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 12) return bad;
    size_t len = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9') return bad;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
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
    } else if (key == "size") {
      if (value.empty()) {
        attrs.size.reset();
        continue;
      }
      int64_t v = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || v > (std::numeric_limits<int64_t>::max() - 9) / 10)
          return bad;
        v = v * 10 + (c - '0');
      }
      attrs.size = v;
    }
  }
  return Ok();
}

}  // namespace

struct TarReader::State {
  explicit State(ByteSource& s) : stream(s) {}

  ByteSource& stream;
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

  Result<std::optional<TarEntry>> Next();
};

Result<std::optional<TarEntry>> TarReader::State::Next() {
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
    if (ended) {
      done = true;
      return std::optional<TarEntry>();
    }
  }

  PaxAttributes pax;
  std::optional<std::string> long_name, long_link;
  bool pending_meta = false;
  for (;;) {
    char* h = header.data();
    VELK_ASSIGN_OR_RETURN(size_t got, ReadFull(h, kBlock));
    if (got == 0) {
      if (pending_meta) return UnexpectedEnd();
      done = true;
      return std::optional<TarEntry>();
    }
    if (got < kBlock) return UnexpectedEnd();

    if (AllZero(h, kBlock)) {
      // The first of the two end blocks. The stream may stop here or
      // inside the second; a second block that holds anything is a broken
      // archive, not more entries.
      VELK_ASSIGN_OR_RETURN(size_t got2, ReadFull(h, kBlock));
      if (!AllZero(h, got2)) return FormatError("invalid header after an end-of-archive block");
      if (pending_meta) return FormatError("extended header without an entry");
      done = true;
      return std::optional<TarEntry>();
    }
    if (!ChecksumMatches(h)) return FormatError("invalid header checksum");

    char type = h[156];
    if (type == 'x' || type == 'L' || type == 'K') {
      VELK_ASSIGN_OR_RETURN(int64_t size, Number(h + 124, 12, "size field"));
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
    entry.type = type;
    std::string_view magic(h + 257, 6);
    if (pax.path) {
      entry.name = std::move(*pax.path);
    } else if (long_name) {
      entry.name = std::move(*long_name);
    } else {
      // Only POSIX ustar has the prefix field; GNU keeps other data there.
      std::string_view prefix =
          magic == std::string_view("ustar\0", 6) ? Field(h + 345, 155) : std::string_view();
      if (!prefix.empty()) {
        entry.name = prefix;
        entry.name += '/';
      }
      entry.name += Field(h, 100);
    }
    if (pax.linkpath)
      entry.link_name = std::move(*pax.linkpath);
    else if (long_link)
      entry.link_name = std::move(*long_link);
    else
      entry.link_name = Field(h + 157, 100);

    if (type == '\0') entry.type = !entry.name.empty() && entry.name.back() == '/' ? '5' : '0';
    VELK_ASSIGN_OR_RETURN(entry.mode, Number(h + 100, 8, "mode field"));
    if (entry.type >= '1' && entry.type <= '6') {
      entry.size = 0;  // links, devices, directories, FIFOs carry no data
    } else if (pax.size) {
      entry.size = *pax.size;
    } else {
      VELK_ASSIGN_OR_RETURN(entry.size, Number(h + 124, 12, "size field"));
      if (entry.size < 0) return FormatError("invalid size field");
    }
    remaining = entry.size;
    padding = static_cast<int64_t>((kBlock - static_cast<size_t>(entry.size % kBlock)) % kBlock);
    return std::optional<TarEntry>(std::move(entry));
  }
}

TarReader::TarReader(ByteSource& stream) : state_(new State(stream)) {}

TarReader::~TarReader() { delete state_; }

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
  if (s.remaining == 0 || out.empty()) return size_t{0};
  // Straight from the stream into the caller's buffer: no second copy.
  size_t want = static_cast<size_t>(std::min<int64_t>(s.remaining, static_cast<int64_t>(out.size())));
  auto r = s.stream.Read(out.first(want));
  if (!r.ok()) {
    s.failed = r.error();
    return r;
  }
  if (*r == 0) {
    s.failed = UnexpectedEnd();
    return *s.failed;
  }
  s.remaining -= static_cast<int64_t>(*r);
  return r;
}

}  // namespace velk::archive
