#include "archive/gzip.h"

#include <zlib.h>

#include <memory>
#include <optional>
#include <string>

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
Error UnexpectedEnd() {
  return Error("gzip: unexpected end of data", ErrorKind::kUnexpectedEnd);
}

uint32_t LittleEndian32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

class GzipSource final : public ByteSource {
 public:
  GzipSource(ByteSource& compressed, std::unique_ptr<MemberInflater> inflater)
      : compressed_(compressed), input_(new char[kInputSize]), inflater_(std::move(inflater)) {}

  // Reads the first member's header.
  Status Start();
  Result<size_t> Read(std::span<char> out) override;

 private:
  // Refills the input buffer once it is used up; false at the end of the
  // compressed stream.
  Result<bool> Refill();
  Result<bool> HaveInput();
  // The next header byte; the stream must not end inside a header.
  Result<unsigned char> HeaderByte();
  Result<unsigned> HeaderWord();  // two bytes, little-endian
  Status ReadHeader();
  // Consumes the zeros that end the input; anything else is refused.
  Status SkipPadding();

  ByteSource& compressed_;
  std::unique_ptr<char[]> input_;
  size_t pos_ = 0, end_ = 0;
  std::unique_ptr<MemberInflater> inflater_;
  uLong header_crc_ = 0;
  bool between_members_ = false;
  bool finished_ = false;
  // An error met in the same call that produced the last bytes: those
  // bytes go out first, the error with the next call. The caller may need
  // no more (a tar reader stops at its end blocks) and then never sees it.
  std::optional<Error> pending_;
};

Result<bool> GzipSource::Refill() {
  VELK_ASSIGN_OR_RETURN(size_t n, compressed_.Read({input_.get(), kInputSize}));
  pos_ = 0;
  end_ = n;
  return n > 0;
}

Result<bool> GzipSource::HaveInput() {
  if (pos_ < end_) return true;
  return Refill();
}

Result<unsigned char> GzipSource::HeaderByte() {
  VELK_ASSIGN_OR_RETURN(bool more, HaveInput());
  if (!more) return UnexpectedEnd();
  auto b = static_cast<unsigned char>(input_[pos_++]);
  header_crc_ = crc32(header_crc_, &b, 1);
  return b;
}

Result<unsigned> GzipSource::HeaderWord() {
  VELK_ASSIGN_OR_RETURN(unsigned char lo, HeaderByte());
  VELK_ASSIGN_OR_RETURN(unsigned char hi, HeaderByte());
  return unsigned{lo} | unsigned{hi} << 8;
}

// Header fields are read a byte at a time: they are a few bytes per
// member, and the reading needs no care for where the input was cut.
Status GzipSource::ReadHeader() {
  header_crc_ = crc32(0, nullptr, 0);
  unsigned char fixed[10];
  for (size_t i = 0; i < sizeof fixed; ++i) {
    VELK_ASSIGN_OR_RETURN(fixed[i], HeaderByte());
    // A file that is not gzip at all gets its answer from the first bytes
    // that differ, whatever follows.
    if ((i == 0 && fixed[0] != 0x1f) || (i == 1 && fixed[1] != 0x8b) ||
        (i == 2 && fixed[2] != 8) || (i == 3 && (fixed[3] & kReserved) != 0))
      return InvalidHeader();
  }
  const unsigned flags = fixed[3];
  if (flags & kExtra) {
    VELK_ASSIGN_OR_RETURN(unsigned length, HeaderWord());
    for (; length > 0; --length) VELK_TRY(HeaderByte());
  }
  for (unsigned text : {kName, kComment}) {
    if (!(flags & text)) continue;
    for (;;) {
      VELK_ASSIGN_OR_RETURN(unsigned char b, HeaderByte());
      if (b == 0) break;
    }
  }
  if (flags & kHeaderCrc) {
    const auto want = static_cast<unsigned>(header_crc_ & 0xffff);
    VELK_ASSIGN_OR_RETURN(unsigned got, HeaderWord());
    if (got != want) return InvalidHeader();
  }
  inflater_->Reset();
  return Ok();
}

Status GzipSource::SkipPadding() {
  for (;;) {
    VELK_ASSIGN_OR_RETURN(bool more, HaveInput());
    if (!more) return Ok();
    for (; pos_ < end_; ++pos_) {
      if (input_[pos_] != 0) return InvalidHeader();
    }
  }
}

Status GzipSource::Start() {
  VELK_ASSIGN_OR_RETURN(bool any, HaveInput());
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
      auto more = HaveInput();
      if (!more.ok()) {
        pending_ = std::move(more).error();
        break;
      }
      if (!*more) {
        finished_ = true;
        break;
      }
      if (input_[pos_] == 0) {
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
    MemberInflater::Step step =
        inflater_->Inflate({input_.get() + pos_, end_ - pos_}, out.subspan(produced));
    pos_ += step.consumed;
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
      if (pos_ < end_) {
        pending_ = CorruptData("inflate made no progress");
        break;
      }
      auto got = Refill();
      if (!got.ok()) {
        pending_ = std::move(got).error();
        break;
      }
      if (!*got) {
        pending_ = UnexpectedEnd();
        break;
      }
    }
  }
  if (produced == 0 && pending_) return *pending_;
  return produced;
}

}  // namespace

Error CorruptData(const char* detail) {
  return Error(std::string("gzip: corrupt data: ") + detail, ErrorKind::kFormat);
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
