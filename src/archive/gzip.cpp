#include "archive/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>

namespace velk::archive {
namespace {

// Large enough that reading the compressed file costs few calls next to
// inflating it (an 84 MB runtime is a few hundred reads).
constexpr size_t kInputSize = 256 * 1024;

Error InvalidHeader() { return Error("gzip: invalid header", ErrorKind::kFormat); }
Error UnexpectedEnd() {
  return Error("gzip: unexpected end of data", ErrorKind::kUnexpectedEnd);
}

class GzipSource final : public ByteSource {
 public:
  explicit GzipSource(ByteSource& compressed)
      : compressed_(compressed), input_(new char[kInputSize]) {}
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;
  ~GzipSource() override {
    if (initialized_) inflateEnd(&z_);
  }

  Status Start();
  Result<size_t> Read(std::span<char> out) override;

 private:
  // Refills the input buffer; false at the end of the compressed stream.
  Result<bool> Refill();
  Status WatchHeader();
  Error InflateError(int rc) const;

  ByteSource& compressed_;
  std::unique_ptr<char[]> input_;
  z_stream z_{};
  bool initialized_ = false;
  gz_header header_{};  // zlib fills it while it reads a member header
  bool finished_ = false;
  // An error met in the same call that produced the last bytes: those
  // bytes go out first, the error with the next call. The caller may need
  // no more (a tar reader stops at its end blocks) and then never sees it.
  std::optional<Error> pending_;
};

Result<bool> GzipSource::Refill() {
  VELK_ASSIGN_OR_RETURN(size_t n, compressed_.Read({input_.get(), kInputSize}));
  z_.next_in = reinterpret_cast<Bytef*>(input_.get());
  z_.avail_in = static_cast<uInt>(n);
  return n > 0;
}

Status GzipSource::WatchHeader() {
  header_ = gz_header{};
  if (inflateGetHeader(&z_, &header_) != Z_OK)
    return Error("gzip: cannot start the decompressor");
  return Ok();
}

Error GzipSource::InflateError(int rc) const {
  if (rc == Z_MEM_ERROR) return Error("gzip: out of memory");
  if (!header_.done) return InvalidHeader();
  std::string text = "gzip: corrupt data";
  if (z_.msg) {
    text += ": ";
    text += z_.msg;
  }
  return Error(std::move(text), ErrorKind::kFormat);
}

Status GzipSource::Start() {
  VELK_ASSIGN_OR_RETURN(bool more, Refill());
  // The fixed part of the header is checked here, so that a file that is
  // not gzip at all gets a plain answer rather than zlib's wording.
  while (more && z_.avail_in < 10) {
    // A short first read: gather the fixed part of the header.
    size_t have = z_.avail_in;
    VELK_ASSIGN_OR_RETURN(size_t n, compressed_.Read({input_.get() + have, kInputSize - have}));
    z_.avail_in = static_cast<uInt>(have + n);
    more = n > 0;
  }
  if (z_.avail_in == 0) return Error("gzip: empty input", ErrorKind::kUnexpectedEnd);
  const auto* b = reinterpret_cast<const unsigned char*>(input_.get());
  size_t have = z_.avail_in;
  if (b[0] != 0x1f || (have > 1 && b[1] != 0x8b) || (have > 2 && b[2] != 8) ||
      (have > 3 && (b[3] & 0xe0) != 0))
    return InvalidHeader();
  if (have < 10) return UnexpectedEnd();

  if (inflateInit2(&z_, 15 + 16) != Z_OK) return Error("gzip: cannot start the decompressor");
  initialized_ = true;
  // Z_BLOCK stops right after the header, so that the optional fields
  // (name, comment, extra, header CRC) are checked now too.
  VELK_TRY(WatchHeader());
  char none = 0;
  while (!header_.done) {
    z_.next_out = reinterpret_cast<Bytef*>(&none);
    z_.avail_out = 1;
    int rc = inflate(&z_, Z_BLOCK);
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0)) return InflateError(rc);
    if (!header_.done && z_.avail_in == 0) {
      VELK_ASSIGN_OR_RETURN(bool got, Refill());
      if (!got) return UnexpectedEnd();
    }
  }
  return Ok();
}

Result<size_t> GzipSource::Read(std::span<char> out) {
  if (pending_) return *pending_;
  if (finished_ || out.empty()) return size_t{0};
  z_.next_out = reinterpret_cast<Bytef*>(out.data());
  z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
  const uInt wanted = z_.avail_out;
  while (z_.avail_out == wanted) {
    if (z_.avail_in == 0) {
      auto got = Refill();
      if (!got.ok()) {
        pending_ = std::move(got).error();
        break;
      }
      if (!*got) {
        // A clean end only between members: the last one finished and not
        // a byte of another has been seen since (the first member's header
        // was read at the start, so its count is never zero).
        if (z_.total_in == 0) {
          finished_ = true;
          break;
        }
        return UnexpectedEnd();
      }
    }
    int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Another member may follow; it is inflated as part of one stream.
      if (inflateReset(&z_) != Z_OK) return Error("gzip: cannot restart the decompressor");
      VELK_TRY(WatchHeader());
      continue;
    }
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0)) {
      pending_ = InflateError(rc);
      break;
    }
  }
  if (z_.avail_out == wanted && pending_) return *pending_;
  return size_t{wanted - z_.avail_out};
}

}  // namespace

Result<std::unique_ptr<ByteSource>> OpenGzip(ByteSource& compressed) {
  auto source = std::make_unique<GzipSource>(compressed);
  VELK_TRY(source->Start());
  return std::unique_ptr<ByteSource>(std::move(source));
}

}  // namespace velk::archive
