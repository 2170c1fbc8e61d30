#include "archive/segment.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "archive/gzip_internal.h"
#include "archive/inflate.h"

namespace velk::archive {
namespace {

uint32_t LengthField(const std::array<unsigned char, 8>& trailer) {
  return uint32_t{trailer[4]} | uint32_t{trailer[5]} << 8 | uint32_t{trailer[6]} << 16 |
         uint32_t{trailer[7]} << 24;
}

class SegmentSource final : public ByteSource {
 public:
  // `compressed` is a ByteSource& or the bytes themselves.
  template <class Compressed>
  SegmentSource(Compressed&& compressed, std::unique_ptr<MemberInflater> inflater,
                SegmentPlace place, uint64_t tar_end)
      : input_(compressed), inflater_(std::move(inflater)), place_(place), tar_end_(tar_end) {}

  Status Start() {
    if (place_.first) VELK_TRY(ReadGzipHeader(input_));
    inflater_->Reset(Body::kSegment);
    return Ok();
  }

  Result<size_t> Read(std::span<char> out) override;

 private:
  // Why the inflater's last step ends the segment wrongly, if it does.
  std::optional<Error> CheckStep(const MemberInflater::Step& step) const;

  CompressedInput input_;
  std::unique_ptr<MemberInflater> inflater_;
  const SegmentPlace place_;
  const uint64_t tar_end_;
  bool trailer_read_ = false;
  bool finished_ = false;
  // As in the gzip reader: bytes produced before an error go out first.
  std::optional<Error> pending_;
};

std::optional<Error> SegmentSource::CheckStep(const MemberInflater::Step& step) const {
  if (step.error) return step.error;
  if (step.final_block && !place_.last)
    return Error("gzip: final block in a segment that is not the last", ErrorKind::kFormat);
  // The trailer's CRC-32 is that of the whole tar stream, which no segment
  // alone can compute; the archive's SHA-256 and each segment's own digest
  // answer for the bytes instead. Its length is the whole tar's, which the
  // index gives.
  if (step.member_end && LengthField(step.trailer) != static_cast<uint32_t>(tar_end_))
    return Error("gzip: length of the data does not match its trailer", ErrorKind::kFormat);
  return std::nullopt;
}

Result<size_t> SegmentSource::Read(std::span<char> out) {
  if (pending_) return *pending_;
  if (finished_ || out.empty()) return size_t{0};
  size_t produced = 0;
  while (produced < out.size()) {
    if (!trailer_read_) {
      MemberInflater::Step step = inflater_->Inflate(input_.Available(), out.subspan(produced));
      input_.Consume(step.consumed);
      produced += step.produced;
      if (std::optional<Error> wrong = CheckStep(step)) {
        pending_ = std::move(wrong);
        break;
      }
      trailer_read_ = step.member_end;
      if (trailer_read_ || step.consumed > 0 || step.produced > 0) continue;
      auto got = input_.More();
      if (!got.ok()) {
        pending_ = std::move(got).error();
        break;
      }
      if (*got) continue;
      // Deflate data may only stop where it was flushed, and only the last
      // segment holds the final block and the trailer.
      if (!place_.last && inflater_->AtFlushPoint()) {
        finished_ = true;
      } else {
        pending_ = GzipUnexpectedEnd();
      }
      break;
    }
    auto more = input_.HaveInput();
    if (!more.ok()) {
      pending_ = std::move(more).error();
    } else if (*more) {
      pending_ = Error("gzip: data after the trailer", ErrorKind::kFormat);
    } else {
      finished_ = true;
    }
    break;
  }
  if (produced == 0 && pending_) return *pending_;
  return produced;
}

template <class Compressed>
Result<std::unique_ptr<ByteSource>> Open(Compressed&& compressed, SegmentPlace place,
                                         uint64_t tar_end) {
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<MemberInflater> inflater, NewMemberInflater());
  auto source = std::make_unique<SegmentSource>(compressed, std::move(inflater), place, tar_end);
  VELK_TRY(source->Start());
  return std::unique_ptr<ByteSource>(std::move(source));
}

}  // namespace

Result<std::unique_ptr<ByteSource>> OpenSegment(ByteSource& compressed, SegmentPlace place,
                                                uint64_t tar_end) {
  return Open(compressed, place, tar_end);
}

Result<std::unique_ptr<ByteSource>> OpenSegment(std::string_view bytes, SegmentPlace place,
                                                uint64_t tar_end) {
  return Open(std::span<const char>(bytes), place, tar_end);
}

}  // namespace velk::archive
