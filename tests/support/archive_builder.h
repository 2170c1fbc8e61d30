// Builds small tar, gzip and zip archives in memory for tests, with every
// header field under the test's control (so that broken and unusual archives
// are as easy to make as good ones), and byte sources over strings.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/source.h"

namespace velk::test {

// ---------------------------------------------------------------- zlib

inline uint32_t Crc32(std::string_view data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uInt>(data.size())));
}

// windowBits: 15 + 16 for a gzip member, -15 for raw deflate.
inline std::string Deflate(std::string_view data, int window_bits, int level = 6) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// One gzip member.
inline std::string Gzip(std::string_view data, int level = 6) {
  return Deflate(data, 15 + 16, level);
}

// Raw deflate, as zip method 8 stores it.
inline std::string RawDeflate(std::string_view data, int level = 6) {
  return Deflate(data, -15, level);
}

// Each part as a gzip member of its own, back to back.
inline std::string GzipMembers(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += Gzip(p);
  return out;
}

// ---------------------------------------------------------------- tar

inline constexpr size_t kTarBlock = 512;

struct TarHeader {
  enum class Magic { kUstar, kGnu, kOld };
  enum class Checksum { kUnsigned, kSigned };

  std::string name = {};
  char type = '0';
  std::string link_name = {};
  int64_t mode = 0644;
  int64_t uid = 1000, gid = 1000;
  int64_t size = 0;
  int64_t mtime = 1700000000;
  std::string uname = "user", gname = "user";
  std::string prefix = {};  // written whatever the magic (readers differ)
  Magic magic = Magic::kUstar;
  bool size_base256 = false;           // size as GNU base-256 binary
  Checksum checksum_style = Checksum::kUnsigned;
  std::optional<uint32_t> checksum = std::nullopt;  // stored as is instead of computed
  // Old GNU sparse fields, from offset 386: map, is-extended byte, real size.
  std::string gnu_sparse = {};
};

namespace detail {

inline void PutString(char* field, size_t width, std::string_view s) {
  std::memcpy(field, s.data(), std::min(width, s.size()));
}

// Octal digits, NUL terminated, right aligned with leading zeros.
inline void PutOctal(char* field, size_t width, int64_t v) {
  std::string digits;
  auto u = static_cast<uint64_t>(v);
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (u & 7)));
    u >>= 3;
  } while (u);
  if (digits.size() < width - 1)
    digits.insert(0, width - 1 - digits.size(), '0');
  PutString(field, width, digits);
}

inline void PutBase256(char* field, size_t width, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (size_t i = width; i-- > 1;) {
    field[i] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  field[0] = static_cast<char>(0x80);
}

}  // namespace detail

// The 512-byte header block for `h`.
inline std::string TarHeaderBlock(const TarHeader& h) {
  std::string b(kTarBlock, '\0');
  char* p = b.data();
  detail::PutString(p + 0, 100, h.name);
  detail::PutOctal(p + 100, 8, h.mode);
  detail::PutOctal(p + 108, 8, h.uid);
  detail::PutOctal(p + 116, 8, h.gid);
  if (h.size_base256)
    detail::PutBase256(p + 124, 12, h.size);
  else
    detail::PutOctal(p + 124, 12, h.size);
  detail::PutOctal(p + 136, 12, h.mtime);
  p[156] = h.type;
  detail::PutString(p + 157, 100, h.link_name);
  switch (h.magic) {
    case TarHeader::Magic::kUstar:
      std::memcpy(p + 257, "ustar\0" "00", 8);
      break;
    case TarHeader::Magic::kGnu:
      std::memcpy(p + 257, "ustar  \0", 8);
      break;
    case TarHeader::Magic::kOld:
      break;
  }
  if (h.magic != TarHeader::Magic::kOld) {
    detail::PutString(p + 265, 32, h.uname);
    detail::PutString(p + 297, 32, h.gname);
  }
  detail::PutString(p + 345, 155, h.prefix);
  if (!h.gnu_sparse.empty()) detail::PutString(p + 386, 109, h.gnu_sparse);

  std::memset(p + 148, ' ', 8);
  uint32_t sum = 0;
  for (size_t i = 0; i < kTarBlock; ++i) {
    if (h.checksum_style == TarHeader::Checksum::kSigned)
      sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[i])));
    else
      sum += static_cast<unsigned char>(p[i]);
  }
  if (h.checksum) sum = *h.checksum;
  // Six octal digits, NUL, blank: the traditional layout.
  std::memset(p + 148, 0, 8);
  detail::PutOctal(p + 148, 7, sum & 0777777);
  p[155] = ' ';
  return b;
}

// One "length key=value\n" PAX record.
inline std::string PaxRecord(std::string_view key, std::string_view value) {
  size_t body = key.size() + value.size() + 3;  // blank, '=', '\n'
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  std::string r = std::to_string(len);
  r += ' ';
  r += key;
  r += '=';
  r += value;
  r += '\n';
  return r;
}

class TarBuilder {
 public:
  // A header followed by `data` and its padding; h.size is set from data
  // unless `keep_size` is given.
  TarBuilder& Entry(TarHeader h, std::string_view data = {}, bool keep_size = false) {
    if (!keep_size) h.size = static_cast<int64_t>(data.size());
    out_ += TarHeaderBlock(h);
    return Data(data);
  }
  TarBuilder& File(std::string name, std::string_view data, int64_t mode = 0644) {
    TarHeader h;
    h.name = std::move(name);
    h.mode = mode;
    return Entry(std::move(h), data);
  }
  TarBuilder& Dir(std::string name, int64_t mode = 0755) {
    TarHeader h;
    h.name = std::move(name);
    h.type = '5';
    h.mode = mode;
    return Entry(std::move(h));
  }
  TarBuilder& Link(char type, std::string name, std::string target) {
    TarHeader h;
    h.name = std::move(name);
    h.type = type;
    h.mode = 0777;
    h.link_name = std::move(target);
    return Entry(std::move(h));
  }
  TarBuilder& Symlink(std::string name, std::string target) {
    return Link('2', std::move(name), std::move(target));
  }
  TarBuilder& HardLink(std::string name, std::string target) {
    return Link('1', std::move(name), std::move(target));
  }
  // A PAX extended header ('x', or 'g' for a global one) made of records.
  TarBuilder& Pax(const std::vector<std::pair<std::string, std::string>>& records,
                  char type = 'x') {
    std::string body;
    for (const auto& [k, v] : records) body += PaxRecord(k, v);
    TarHeader h;
    h.name = "PaxHeader";
    h.type = type;
    return Entry(std::move(h), body);
  }
  // GNU long-name ('L') or long-link ('K') record; the text is NUL ended.
  TarBuilder& GnuLong(char type, std::string_view text) {
    TarHeader h;
    h.name = "././@LongLink";
    h.type = type;
    h.magic = TarHeader::Magic::kGnu;
    std::string body(text);
    body += '\0';
    return Entry(std::move(h), body);
  }
  // An old GNU sparse entry ('S') of a file of `real_size` bytes whose
  // segments are `map` (offset, length); `data` is the segments' bytes.
  // The map takes four slots in the header and 21 in each extension block.
  TarBuilder& GnuSparse(std::string name, const std::vector<std::pair<int64_t, int64_t>>& map,
                        int64_t real_size, std::string_view data) {
    auto slots = [&](size_t from, size_t count) {
      std::string s;
      for (size_t i = from; i < std::min(map.size(), from + count); ++i) {
        std::string f(24, '\0');
        detail::PutOctal(f.data(), 12, map[i].first);
        detail::PutOctal(f.data() + 12, 12, map[i].second);
        s += f;
      }
      s.resize(count * 24, '\0');
      return s;
    };
    TarHeader h;
    h.name = std::move(name);
    h.type = 'S';
    h.magic = TarHeader::Magic::kGnu;
    h.gnu_sparse = slots(0, 4) + std::string(1, map.size() > 4 ? 1 : 0);
    std::string real(12, '\0');
    detail::PutOctal(real.data(), 12, real_size);
    h.gnu_sparse += real;
    h.size = static_cast<int64_t>(data.size());
    out_ += TarHeaderBlock(h);
    for (size_t from = 4; from < map.size(); from += 21) {
      std::string block = slots(from, 21);
      block += static_cast<char>(from + 21 < map.size() ? 1 : 0);
      block.resize(kTarBlock, '\0');
      out_ += block;
    }
    return Data(data);
  }
  // Raw data padded to a whole block.
  TarBuilder& Data(std::string_view data) {
    out_ += data;
    return Pad();
  }
  TarBuilder& Pad() {
    if (size_t r = out_.size() % kTarBlock) out_.append(kTarBlock - r, '\0');
    return *this;
  }
  TarBuilder& ZeroBlocks(int n) {
    out_.append(static_cast<size_t>(n) * kTarBlock, '\0');
    return *this;
  }
  TarBuilder& End() { return ZeroBlocks(2); }
  TarBuilder& Raw(std::string_view bytes) {
    out_ += bytes;
    return *this;
  }

  const std::string& bytes() const { return out_; }
  std::string gz() const { return Gzip(out_); }

 private:
  std::string out_;
};

// ---------------------------------------------------------------- zip

struct ZipFile {
  std::string name = {};
  std::string data = {};                        // uncompressed content
  uint16_t method = 0;                     // 0 stored, 8 deflate, others raw
  uint8_t creator_system = 3;              // high byte of version-made-by
  uint32_t external_attributes = 0100644u << 16;
  uint16_t extra_flags = 0;                // or-ed into the flags
  bool descriptor = false;                 // flag 0x08 and a data descriptor
  bool descriptor_signature = true;
  bool zip64 = false;                      // sizes and offset in a Zip64 extra
  std::optional<uint32_t> crc = std::nullopt;  // stored CRC instead of the real one
  std::optional<uint32_t> descriptor_crc = std::nullopt;  // descriptor CRC instead of `crc`
  std::optional<uint64_t> size = std::nullopt;  // stored uncompressed size
  std::optional<std::string> payload = std::nullopt;  // stored bytes instead of compressing
  uint16_t dos_time = 0, dos_date = 0;     // modification time, MS-DOS form
  std::string central_extra = {};          // more extra fields, central header only
};

// An extended-timestamp extra field (0x5455) as a central header holds it.
inline std::string ZipExtendedTime(uint32_t mtime, uint8_t flags = 0x01) {
  std::string f("\x55\x54\x05\x00", 4);
  f += static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) f += static_cast<char>((mtime >> (8 * i)) & 0xff);
  return f;
}

struct ZipOptions {
  std::string comment = {};
  bool zip64_end = false;  // Zip64 end record and locator, 0xFFFF.. in EOCD
  std::string prefix = {};  // bytes before the first local header
};

namespace detail {
inline void Le(std::string& s, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
}  // namespace detail

inline std::string Zip(const std::vector<ZipFile>& files, const ZipOptions& opt = {}) {
  using detail::Le;
  std::string out = opt.prefix, central;
  for (const auto& f : files) {
    std::string payload = f.payload ? *f.payload
                        : f.method == 8 ? RawDeflate(f.data)
                                        : f.data;
    uint32_t crc = f.crc ? *f.crc : Crc32(f.data);
    uint64_t usize = f.size ? *f.size : f.data.size();
    uint64_t csize = payload.size();
    uint64_t offset = out.size();
    uint16_t flags = static_cast<uint16_t>(f.extra_flags | (f.descriptor ? 0x08 : 0));
    uint16_t needed = f.zip64 ? 45 : 20;

    std::string local_extra;
    if (f.zip64) {
      Le(local_extra, 0x0001, 2);
      Le(local_extra, 16, 2);
      Le(local_extra, f.descriptor ? 0 : usize, 8);
      Le(local_extra, f.descriptor ? 0 : csize, 8);
    }
    Le(out, 0x04034b50, 4);
    Le(out, needed, 2);
    Le(out, flags, 2);
    Le(out, f.method, 2);
    Le(out, f.dos_time, 2);
    Le(out, f.dos_date, 2);
    Le(out, f.descriptor ? 0 : crc, 4);
    Le(out, f.zip64 ? 0xffffffffu : f.descriptor ? 0 : csize, 4);
    Le(out, f.zip64 ? 0xffffffffu : f.descriptor ? 0 : usize, 4);
    Le(out, f.name.size(), 2);
    Le(out, local_extra.size(), 2);
    out += f.name;
    out += local_extra;
    out += payload;
    if (f.descriptor) {
      if (f.descriptor_signature) Le(out, 0x08074b50, 4);
      Le(out, f.descriptor_crc ? *f.descriptor_crc : crc, 4);
      Le(out, csize, f.zip64 ? 8 : 4);
      Le(out, usize, f.zip64 ? 8 : 4);
    }

    std::string central_extra;
    if (f.zip64) {
      Le(central_extra, 0x0001, 2);
      Le(central_extra, 24, 2);
      Le(central_extra, usize, 8);
      Le(central_extra, csize, 8);
      Le(central_extra, offset, 8);
    }
    central_extra += f.central_extra;
    Le(central, 0x02014b50, 4);
    Le(central, (uint32_t{f.creator_system} << 8) | needed, 2);
    Le(central, needed, 2);
    Le(central, flags, 2);
    Le(central, f.method, 2);
    Le(central, f.dos_time, 2);
    Le(central, f.dos_date, 2);
    Le(central, crc, 4);
    Le(central, f.zip64 ? 0xffffffffu : csize, 4);
    Le(central, f.zip64 ? 0xffffffffu : usize, 4);
    Le(central, f.name.size(), 2);
    Le(central, central_extra.size(), 2);
    Le(central, 0, 2);  // comment
    Le(central, 0, 2);  // disk
    Le(central, 0, 2);  // internal attributes
    Le(central, f.external_attributes, 4);
    Le(central, f.zip64 ? 0xffffffffu : offset, 4);
    central += f.name;
    central += central_extra;
  }
  uint64_t cd_offset = out.size();
  out += central;
  if (opt.zip64_end) {
    uint64_t record = out.size();
    Le(out, 0x06064b50, 4);
    Le(out, 44, 8);
    Le(out, 45, 2);
    Le(out, 45, 2);
    Le(out, 0, 4);
    Le(out, 0, 4);
    Le(out, files.size(), 8);
    Le(out, files.size(), 8);
    Le(out, central.size(), 8);
    Le(out, cd_offset, 8);
    Le(out, 0x07064b50, 4);
    Le(out, 0, 4);
    Le(out, record, 8);
    Le(out, 1, 4);
  }
  Le(out, 0x06054b50, 4);
  Le(out, 0, 2);
  Le(out, 0, 2);
  Le(out, opt.zip64_end ? 0xffff : files.size(), 2);
  Le(out, opt.zip64_end ? 0xffff : files.size(), 2);
  Le(out, opt.zip64_end ? 0xffffffffu : central.size(), 4);
  Le(out, opt.zip64_end ? 0xffffffffu : cd_offset, 4);
  Le(out, opt.comment.size(), 2);
  out += opt.comment;
  return out;
}

// ---------------------------------------------------------------- sources

// A forward source over a string. `chunk` caps each read (to exercise short
// reads); `fail_at` makes a read that reaches that offset fail instead.
class StringSource : public archive::ByteSource {
 public:
  explicit StringSource(std::string data, size_t chunk = SIZE_MAX,
                        std::optional<size_t> fail_at = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), fail_at_(fail_at) {}

  Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min({out.size(), chunk_, data_.size() - pos_});
    if (fail_at_ && pos_ + n >= *fail_at_ && n > 0)
      return Error("source: read failed");
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // How far the reader got: lets a test show that nothing beyond a point
  // was read.
  size_t position() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
  std::optional<size_t> fail_at_;
};

class StringFile : public archive::RandomAccess {
 public:
  explicit StringFile(std::string data) : data_(std::move(data)) {}
  uint64_t Size() const override { return data_.size(); }
  Result<size_t> ReadAt(uint64_t offset, std::span<char> out) override {
    if (offset >= data_.size()) return size_t{0};
    size_t n = std::min<uint64_t>(out.size(), data_.size() - offset);
    std::memcpy(out.data(), data_.data() + offset, n);
    return n;
  }

 private:
  std::string data_;
};

// Reads a source to its end (or its first error).
inline Result<std::string> ReadAll(archive::ByteSource& src, size_t buffer = 4096) {
  std::string out, buf(buffer, '\0');
  for (;;) {
    auto n = src.Read(buf);
    if (!n.ok()) return std::move(n).error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

}  // namespace velk::test
