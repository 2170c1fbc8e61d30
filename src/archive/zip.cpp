#include "archive/zip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace velk::archive {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kLocatorSize = 20;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxComment = 0xffff;
constexpr size_t kInputSize = 128 * 1024;

Error FormatError(std::string text) { return Error("zip: " + text, ErrorKind::kFormat); }

// Little-endian fields read from a bounded span; reading past its end
// leaves `ok` false instead of touching memory outside it.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  uint64_t Le(size_t n) {
    if (pos_ + n > data_.size()) {
      ok_ = false;
      pos_ = data_.size();
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
      v |= uint64_t{static_cast<unsigned char>(data_[pos_ + i])} << (8 * i);
    pos_ += n;
    return v;
  }
  uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Le(4)); }
  uint64_t U64() { return Le(8); }
  std::string_view Bytes(size_t n) {
    if (pos_ + n > data_.size()) {
      ok_ = false;
      pos_ = data_.size();
      return {};
    }
    std::string_view v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  bool ok() const { return ok_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Reads exactly out.size() bytes at offset or fails.
Status ReadExact(RandomAccess& file, uint64_t offset, std::span<char> out) {
  size_t got = 0;
  while (got < out.size()) {
    VELK_ASSIGN_OR_RETURN(size_t n, file.ReadAt(offset + got, out.subspan(got)));
    if (n == 0) return Error("zip: unexpected end of file", ErrorKind::kUnexpectedEnd);
    got += n;
  }
  return Ok();
}

struct EndRecord {
  uint64_t entries = 0;
  uint64_t cd_size = 0;
  uint64_t cd_offset = 0;
  uint64_t cd_limit = 0;  // where the central directory must end by
};

Result<EndRecord> FindEnd(RandomAccess& file) {
  const uint64_t size = file.Size();
  if (size < kEndSize) return FormatError("not a zip file (no end of central directory)");
  size_t tail_size = static_cast<size_t>(std::min<uint64_t>(size, kEndSize + kMaxComment));
  std::string tail(tail_size, '\0');
  const uint64_t tail_start = size - tail_size;
  VELK_TRY(ReadExact(file, tail_start, tail));

  // The end record is the last one whose comment fits in the file.
  size_t at = std::string::npos;
  for (size_t i = tail_size - kEndSize + 1; i-- > 0;) {
    Cursor c(std::string_view(tail).substr(i));
    if (c.U32() != kEndSig) continue;
    c.Bytes(16);
    if (i + kEndSize + c.U16() <= tail_size) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return FormatError("not a zip file (no end of central directory)");

  Cursor c(std::string_view(tail).substr(at));
  c.U32();
  uint16_t disk = c.U16(), cd_disk = c.U16();
  uint16_t disk_entries = c.U16(), entries = c.U16();
  EndRecord end;
  end.entries = entries;
  end.cd_size = c.U32();
  end.cd_offset = c.U32();
  uint64_t end_offset = tail_start + at;
  end.cd_limit = end_offset;

  // A Zip64 locator sits right before the end record when the archive has
  // one; its record then holds the real counts and offsets.
  if (end_offset >= kLocatorSize) {
    char loc[kLocatorSize];
    VELK_TRY(ReadExact(file, end_offset - kLocatorSize, loc));
    Cursor l(std::string_view(loc, kLocatorSize));
    if (l.U32() == kZip64LocatorSig) {
      uint32_t record_disk = l.U32();
      uint64_t record_offset = l.U64();
      if (record_disk != 0 || record_offset > end_offset - kLocatorSize ||
          end_offset - kLocatorSize - record_offset < kZip64EndSize)
        return FormatError("invalid zip64 end of central directory");
      char rec[kZip64EndSize];
      VELK_TRY(ReadExact(file, record_offset, rec));
      Cursor r(std::string_view(rec, kZip64EndSize));
      if (r.U32() != kZip64EndSig) return FormatError("invalid zip64 end of central directory");
      r.U64();  // record size
      r.U16();  // version made by
      r.U16();  // version needed
      uint32_t disk64 = r.U32(), cd_disk64 = r.U32();
      uint64_t disk_entries64 = r.U64();
      end.entries = r.U64();
      end.cd_size = r.U64();
      end.cd_offset = r.U64();
      end.cd_limit = record_offset;
      if (disk64 != 0 || cd_disk64 != 0 || disk_entries64 != end.entries)
        return FormatError("multi-volume archives are not supported");
      return end;
    }
  }
  if (disk != 0 || cd_disk != 0 || disk_entries != entries)
    return FormatError("multi-volume archives are not supported");
  return end;
}

// The body of the first extra field with this id.
std::optional<std::string_view> FindExtra(std::string_view extra, uint16_t wanted) {
  Cursor c(extra);
  while (c.ok()) {
    uint16_t id = c.U16();
    uint16_t len = c.U16();
    std::string_view body = c.Bytes(len);
    if (!c.ok()) break;
    if (id == wanted) return body;
  }
  return std::nullopt;
}

// Fills, from the Zip64 extra field (id 1), the fields that hold
// 0xffffffff as read from the fixed part, in the order the format fixes.
Status ApplyZip64(std::string_view extra, ZipEntry& e) {
  // Without the extra field a 0xffffffff stands as it is: an entry of that
  // exact size is possible.
  std::optional<std::string_view> body = FindExtra(extra, 0x0001);
  if (!body) return Ok();
  Cursor b(*body);
  for (uint64_t* field : {&e.uncompressed_size, &e.compressed_size, &e.local_header_offset}) {
    if (*field == 0xffffffff) *field = b.U64();
  }
  if (!b.ok()) return FormatError("invalid zip64 extra field");
  return Ok();
}

// The modification time of the extended-timestamp extra field (id 0x5455).
// In the central directory it holds a flags byte and, when bit 0 is set,
// the time as 32 bits, read unsigned as most readers do (up to 2106). A
// field too short for what its flags announce is passed over.
std::optional<int64_t> ExtendedTimestamp(std::string_view extra) {
  std::optional<std::string_view> body = FindExtra(extra, 0x5455);
  if (!body) return std::nullopt;
  Cursor b(*body);
  const uint64_t flags = b.Le(1);
  const uint32_t mtime = b.U32();
  if (!b.ok() || !(flags & 0x01)) return std::nullopt;
  return int64_t{mtime};
}

// One entry's data, read through the archive, inflated when needed, with
// its size and CRC-32 checked at the end.
class EntrySource final : public ByteSource {
 public:
  EntrySource(RandomAccess& file, const ZipEntry& entry, uint64_t data_offset)
      : file_(file), entry_(entry), offset_(data_offset), left_(entry.compressed_size) {}
  EntrySource(const EntrySource&) = delete;
  EntrySource& operator=(const EntrySource&) = delete;
  ~EntrySource() override {
    if (inflating_) inflateEnd(&z_);
  }

  Status Start() {
    if (entry_.method == 8) {
      input_.reset(new char[kInputSize]);
      if (inflateInit2(&z_, -15) != Z_OK) return Error("zip: cannot start the decompressor");
      inflating_ = true;
    }
    return Ok();
  }

  Result<size_t> Read(std::span<char> out) override {
    if (failed_) return *failed_;
    if (out.empty()) return size_t{0};
    auto r = entry_.method == 8 ? Inflate(out) : Stored(out);
    if (!r.ok()) {
      failed_ = r.error();
      return r;
    }
    if (*r == 0 && !checked_) {
      Status s = Finish();
      checked_ = true;
      if (!s.ok()) {
        failed_ = s.error();
        return s.error();
      }
    }
    if (*r > 0) {
      produced_ += *r;
      if (produced_ > entry_.uncompressed_size) {
        failed_ = FormatError("entry data longer than its recorded size");
        return *failed_;
      }
      crc_ = static_cast<uint32_t>(
          crc32_z(crc_, reinterpret_cast<const Bytef*>(out.data()), *r));
    }
    return r;
  }

 private:
  Result<size_t> Stored(std::span<char> out) {
    if (left_ == 0) return size_t{0};
    size_t want = static_cast<size_t>(std::min<uint64_t>(left_, out.size()));
    VELK_ASSIGN_OR_RETURN(size_t n, file_.ReadAt(offset_, out.first(want)));
    if (n == 0) return Error("zip: unexpected end of file", ErrorKind::kUnexpectedEnd);
    offset_ += n;
    left_ -= n;
    return n;
  }

  Result<size_t> Inflate(std::span<char> out) {
    if (stream_end_) return size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
    const uInt wanted = z_.avail_out;
    while (z_.avail_out == wanted) {
      // Once all input is in, zlib may still hold output that did not fit
      // the last buffer: keep calling it until it ends the stream or can
      // make no progress at all.
      if (z_.avail_in == 0 && left_ > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left_, kInputSize));
        VELK_ASSIGN_OR_RETURN(size_t n, file_.ReadAt(offset_, {input_.get(), want}));
        if (n == 0) return Error("zip: unexpected end of file", ErrorKind::kUnexpectedEnd);
        offset_ += n;
        left_ -= n;
        z_.next_in = reinterpret_cast<Bytef*>(input_.get());
        z_.avail_in = static_cast<uInt>(n);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        stream_end_ = true;
        break;
      }
      if (rc == Z_BUF_ERROR && z_.avail_in == 0) {
        if (left_ == 0)
          return Error("zip: unexpected end of compressed data", ErrorKind::kUnexpectedEnd);
        continue;
      }
      if (rc != Z_OK) {
        if (rc == Z_MEM_ERROR) return Error("zip: out of memory");
        std::string text = "corrupt compressed data";
        if (z_.msg) text += std::string(": ") + z_.msg;
        return FormatError(std::move(text));
      }
    }
    return size_t{wanted - z_.avail_out};
  }

  // Runs once the data is exhausted: the size and the CRC-32 must agree.
  Status Finish() {
    if (produced_ != entry_.uncompressed_size)
      return FormatError("entry data shorter than its recorded size");
    if (entry_.flags & 0x08) {
      // The descriptor follows the compressed data: an optional signature,
      // then the CRC-32 (the sizes after it are not needed: the central
      // directory has them).
      uint64_t at = offset_ + left_;
      char buf[8];
      VELK_TRY(ReadExact(file_, at, buf));
      Cursor c(std::string_view(buf, sizeof buf));
      uint32_t first = c.U32(), second = c.U32();
      uint32_t descriptor_crc = first == kDescriptorSig ? second : first;
      // A descriptor whose CRC happens to equal the signature is read as
      // unsigned; both readings are tried before calling it a mismatch.
      bool descriptor_ok = descriptor_crc == crc_ || first == crc_;
      if (!descriptor_ok || entry_.crc32 != crc_) return FormatError("checksum error");
    } else if (entry_.crc32 != 0 && entry_.crc32 != crc_) {
      return FormatError("checksum error");
    }
    return Ok();
  }

  RandomAccess& file_;
  const ZipEntry entry_;
  uint64_t offset_;  // where the next compressed byte is
  uint64_t left_;    // compressed bytes not yet read
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  z_stream z_{};
  std::unique_ptr<char[]> input_;
  bool inflating_ = false;
  bool stream_end_ = false;
  bool checked_ = false;
  std::optional<Error> failed_;
};

}  // namespace

ZipMode DeriveMode(const ZipEntry& entry) {
  ZipMode m;
  const uint32_t attr = entry.external_attributes;
  switch (entry.creator_system) {
    case 0:
    case 11:
    case 14:  // MS-DOS attributes
      if (attr & 0x10) {
        m.type = ZipMode::Type::kDirectory;
        m.perm = 0777;
      } else {
        m.type = ZipMode::Type::kFile;
        m.perm = 0666;
      }
      if (attr & 0x01) m.perm &= ~0222u;
      break;
    case 3:
    case 19: {  // Unix mode in the upper half
      const uint32_t mode = attr >> 16;
      m.perm = mode & 0777;
      switch (mode & 0xf000) {
        case 0x4000: m.type = ZipMode::Type::kDirectory; break;
        case 0xa000: m.type = ZipMode::Type::kSymlink; break;
        case 0x1000: m.type = ZipMode::Type::kPipe; break;
        case 0x2000: m.type = ZipMode::Type::kCharDevice; break;
        case 0x6000: m.type = ZipMode::Type::kBlockDevice; break;
        case 0xc000: m.type = ZipMode::Type::kSocket; break;
        default: m.type = ZipMode::Type::kFile; break;
      }
      m.setuid = mode & 0x800;
      m.setgid = mode & 0x400;
      m.sticky = mode & 0x200;
      break;
    }
    default:
      break;
  }
  if (!entry.name.empty() && entry.name.back() == '/') m.type = ZipMode::Type::kDirectory;
  return m;
}

Result<std::unique_ptr<ZipReader>> ZipReader::Open(RandomAccess& file) {
  VELK_ASSIGN_OR_RETURN(EndRecord end, FindEnd(file));
  // Every count and offset is checked against the file before anything is
  // allocated from it: a central entry takes at least 46 bytes.
  if (end.cd_offset > end.cd_limit || end.cd_size > end.cd_limit - end.cd_offset ||
      end.entries > end.cd_size / kCentralSize)
    return FormatError("invalid central directory");

  std::string cd(static_cast<size_t>(end.cd_size), '\0');
  VELK_TRY(ReadExact(file, end.cd_offset, cd));
  Cursor c(cd);
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<size_t>(end.entries));
  for (uint64_t i = 0; i < end.entries; ++i) {
    ZipEntry e;
    if (c.U32() != kCentralSig) return FormatError("invalid central directory");
    uint16_t made_by = c.U16();
    e.creator_system = static_cast<uint8_t>(made_by >> 8);
    c.U16();  // version needed
    e.flags = c.U16();
    e.method = c.U16();
    e.dos_time = c.U16();
    e.dos_date = c.U16();
    e.crc32 = c.U32();
    uint32_t csize = c.U32(), usize = c.U32();
    uint16_t name_len = c.U16(), extra_len = c.U16(), comment_len = c.U16();
    c.U16();  // disk
    c.U16();  // internal attributes
    e.external_attributes = c.U32();
    uint32_t offset = c.U32();
    e.name = c.Bytes(name_len);
    std::string_view extra = c.Bytes(extra_len);
    c.Bytes(comment_len);
    if (!c.ok()) return FormatError("invalid central directory");
    // The system would cut the name at a NUL, after the extractor has
    // judged the whole text.
    if (e.name.find('\0') != std::string::npos)
      return FormatError("entry name contains a NUL byte");
    e.compressed_size = csize;
    e.uncompressed_size = usize;
    e.local_header_offset = offset;
    VELK_TRY(ApplyZip64(extra, e));
    e.unix_mtime = ExtendedTimestamp(extra);
    entries.push_back(std::move(e));
  }
  return std::unique_ptr<ZipReader>(new ZipReader(file, std::move(entries)));
}

Result<std::unique_ptr<ByteSource>> ZipReader::OpenEntry(const ZipEntry& entry) {
  if (entry.method != 0 && entry.method != 8)
    return FormatError("unsupported compression method " + std::to_string(entry.method));
  if (entry.flags & 0x01) return FormatError("encrypted entries are not supported");

  char local[kLocalSize];
  const uint64_t size = file_.Size();
  if (entry.local_header_offset > size || size - entry.local_header_offset < kLocalSize)
    return FormatError("invalid local header");
  VELK_TRY(ReadExact(file_, entry.local_header_offset, local));
  Cursor c(std::string_view(local, kLocalSize));
  if (c.U32() != kLocalSig) return FormatError("invalid local header");
  c.Bytes(22);
  uint64_t name_len = c.U16(), extra_len = c.U16();
  uint64_t data_offset = entry.local_header_offset + kLocalSize + name_len + extra_len;
  if (data_offset > size || size - data_offset < entry.compressed_size)
    return FormatError("entry data lies beyond the end of the file");

  auto source = std::make_unique<EntrySource>(file_, entry, data_offset);
  VELK_TRY(source->Start());
  return std::unique_ptr<ByteSource>(std::move(source));
}

}  // namespace velk::archive
