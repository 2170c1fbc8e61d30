#include "archive/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "archive/gzip_internal.h"
#include "archive/inflate.h"

namespace velk::archive {
namespace {

// Large enough that reading the compressed file costs few calls next to
// inflating it (an 84 MB runtime is a few hundred reads).
constexpr size_t kInputSize = 256 * 1024;

// Header flags.
constexpr unsigned kHeaderCrc = 0x02, kExtra = 0x04, kName = 0x08, kComment = 0x10;
constexpr unsigned kReserved = 0xe0;

Error InvalidHeader() { return Error("gzip: invalid header", ErrorKind::kFormat); }

uint32_t LittleEndian32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The bytes of one header, a byte at a time: they are a few bytes per
// member, and the reading needs no care for where the input was cut.
class HeaderReader {
 public:
  explicit HeaderReader(CompressedInput& input) : input_(input) {}

  // The next header byte; the stream must not end inside a header.
  Result<unsigned char> Byte() {
    VELK_ASSIGN_OR_RETURN(bool more, input_.HaveInput());
    if (!more) return GzipUnexpectedEnd();
    auto b = static_cast<unsigned char>(input_.Available()[0]);
    input_.Consume(1);
    crc_ = crc32(crc_, &b, 1);
    return b;
  }
  Result<unsigned> Word() {  // two bytes, little-endian
    VELK_ASSIGN_OR_RETURN(unsigned char lo, Byte());
    VELK_ASSIGN_OR_RETURN(unsigned char hi, Byte());
    return unsigned{lo} | unsigned{hi} << 8;
  }
  uLong crc() const { return crc_; }

 private:
  CompressedInput& input_;
  uLong crc_ = crc32(0, nullptr, 0);
};

class GzipSource final : public ByteSource {
 public:
  GzipSource(ByteSource& compressed, std::unique_ptr<MemberInflater> inflater)
      : input_(compressed), inflater_(std::move(inflater)) {}

  // Reads the first member's header.
  Status Start();
  Result<size_t> Read(std::span<char> out) override;

 private:
  Status ReadHeader();
  // Consumes the zeros that end the input; anything else is refused.
  Status SkipPadding();

  CompressedInput input_;
  std::unique_ptr<MemberInflater> inflater_;
  bool between_members_ = false;
  bool finished_ = false;
  // An error met in the same call that produced the last bytes: those
  // bytes go out first, the error with the next call. The caller may need
  // no more (a tar reader stops at its end blocks) and then never sees it.
  std::optional<Error> pending_;
};

Status GzipSource::ReadHeader() {
  VELK_TRY(ReadGzipHeader(input_));
  inflater_->Reset(Body::kMember);
  return Ok();
}

Status GzipSource::SkipPadding() {
  for (;;) {
    VELK_ASSIGN_OR_RETURN(bool more, input_.HaveInput());
    if (!more) return Ok();
    for (char c : input_.Available()) {
      if (c != 0) return InvalidHeader();
    }
    input_.Consume(input_.Available().size());
  }
}

Status GzipSource::Start() {
  VELK_ASSIGN_OR_RETURN(bool any, input_.HaveInput());
  if (!any) return Error("gzip: empty input", ErrorKind::kUnexpectedEnd);
  return ReadHeader();
}

Result<size_t> GzipSource::Read(std::span<char> out) {
  if (pending_) return *pending_;
  if (finished_ || out.empty()) return size_t{0};
  size_t produced = 0;
  while (produced < out.size()) {
    if (between_members_) {
      // A clean end only here: the last member finished and not a byte of
      // another follows. Anything else must be a whole member.
      auto more = input_.HaveInput();
      if (!more.ok()) {
        pending_ = std::move(more).error();
        break;
      }
      if (!*more) {
        finished_ = true;
        break;
      }
      if (input_.Available()[0] == 0) {
        // Zeros after a member are padding (tape blocking), as gzip itself
        // takes them; nothing else may follow them.
        Status padding = SkipPadding();
        if (!padding.ok()) {
          pending_ = padding.error();
          break;
        }
        finished_ = true;
        break;
      }
      Status header = ReadHeader();
      if (!header.ok()) {
        pending_ = header.error();
        break;
      }
      between_members_ = false;
    }
    MemberInflater::Step step = inflater_->Inflate(input_.Available(), out.subspan(produced));
    input_.Consume(step.consumed);
    produced += step.produced;
    if (step.error) {
      pending_ = std::move(step.error);
      break;
    }
    if (step.member_end) {
      // Another member may follow; it is inflated as part of one stream.
      between_members_ = true;
      continue;
    }
    if (step.consumed == 0 && step.produced == 0) {
      // The inflater holds nothing more to give without more input.
      auto got = input_.More();
      if (!got.ok()) {
        pending_ = std::move(got).error();
        break;
      }
      if (!*got) {
        pending_ = GzipUnexpectedEnd();
        break;
      }
    }
  }
  if (produced == 0 && pending_) return *pending_;
  return produced;
}

}  // namespace

CompressedInput::CompressedInput(ByteSource& source)
    : source_(&source), buffer_(new char[kInputSize]), data_(buffer_.get()) {}

CompressedInput::CompressedInput(std::span<const char> bytes)
    : data_(bytes.data()), end_(bytes.size()) {}

Result<bool> CompressedInput::Refill() {
  // Bytes in memory are all there from the start.
  if (!source_) return false;
  VELK_ASSIGN_OR_RETURN(size_t n, source_->Read({buffer_.get(), kInputSize}));
  pos_ = 0;
  end_ = n;
  return n > 0;
}

Result<bool> CompressedInput::More() {
  if (pos_ < end_) return CorruptData("inflate made no progress");
  return Refill();
}

Result<bool> CompressedInput::HaveInput() {
  if (pos_ < end_) return true;
  return Refill();
}

Status ReadGzipHeader(CompressedInput& input) {
  HeaderReader header(input);
  unsigned char fixed[10];
  for (size_t i = 0; i < sizeof fixed; ++i) {
    VELK_ASSIGN_OR_RETURN(fixed[i], header.Byte());
    // A file that is not gzip at all gets its answer from the first bytes
    // that differ, whatever follows.
    if ((i == 0 && fixed[0] != 0x1f) || (i == 1 && fixed[1] != 0x8b) || (i == 2 && fixed[2] != 8) ||
        (i == 3 && (fixed[3] & kReserved) != 0))
      return InvalidHeader();
  }
  const unsigned flags = fixed[3];
  if (flags & kExtra) {
    VELK_ASSIGN_OR_RETURN(unsigned length, header.Word());
    for (; length > 0; --length) VELK_TRY(header.Byte());
  }
  for (unsigned text : {kName, kComment}) {
    if (!(flags & text)) continue;
    for (;;) {
      VELK_ASSIGN_OR_RETURN(unsigned char b, header.Byte());
      if (b == 0) break;
    }
  }
  if (flags & kHeaderCrc) {
    const auto want = static_cast<unsigned>(header.crc() & 0xffff);
    VELK_ASSIGN_OR_RETURN(unsigned got, header.Word());
    if (got != want) return InvalidHeader();
  }
  return Ok();
}

Error GzipUnexpectedEnd() {
  return Error("gzip: unexpected end of data", ErrorKind::kUnexpectedEnd);
}

Error CorruptData(const char* detail) {
  return Error(std::string("gzip: corrupt data: ") + detail, ErrorKind::kFormat);
}

size_t TrailerBytes::Take(std::span<const char> in) {
  const size_t take = std::min(bytes_.size() - size_, in.size());
  std::memcpy(bytes_.data() + size_, in.data(), take);
  size_ += take;
  return take;
}

Status CheckTrailer(std::span<const unsigned char, 8> trailer, uint32_t crc, uint32_t size) {
  if (LittleEndian32(trailer.data()) != crc)
    return Error("gzip: CRC-32 of the data does not match its trailer", ErrorKind::kFormat);
  if (LittleEndian32(trailer.data() + 4) != size)
    return Error("gzip: length of the data does not match its trailer", ErrorKind::kFormat);
  return Ok();
}

Result<std::unique_ptr<ByteSource>> OpenGzip(ByteSource& compressed) {
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<MemberInflater> inflater, NewMemberInflater());
  auto source = std::make_unique<GzipSource>(compressed, std::move(inflater));
  VELK_TRY(source->Start());
  return std::unique_ptr<ByteSource>(std::move(source));
}

}  // namespace velk::archive
