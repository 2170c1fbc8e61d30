#include <zlib.h>

#include <algorithm>
#include <climits>

#include "archive/inflate.h"

namespace velk::archive {
namespace {

class ZlibInflater final : public MemberInflater {
 public:
  ZlibInflater() = default;
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;
  ~ZlibInflater() override {
    if (initialized_) inflateEnd(&z_);
  }

  Status Start() {
    // Raw deflate: the header is read by the caller, the trailer here.
    if (inflateInit2(&z_, -15) != Z_OK) return Error("gzip: cannot start the decompressor");
    initialized_ = true;
    return Ok();
  }

  void Reset(Body body) override {
    (void)inflateReset(&z_);
    body_ = body;
    crc_ = crc32(0, nullptr, 0);
    size_ = 0;
    in_trailer_ = false;
    trailer_.Clear();
    at_flush_point_ = false;
  }

  Step Inflate(std::span<const char> in, std::span<char> out) override {
    Step step;
    if (!in_trailer_) {
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z_.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT_MAX));
      const uInt given_in = z_.avail_in;
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
      const uInt given_out = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      step.consumed = given_in - z_.avail_in;
      step.produced = given_out - z_.avail_out;
      if (body_ == Body::kMember) {
        crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(out.data()),
                     static_cast<uInt>(step.produced));
        size_ += static_cast<uint32_t>(step.produced);
      }
      // 128 alone: between blocks, no bit left over, not in the final
      // block. A call that finds the stream there and cannot move takes it
      // one step on (to reading the next block's type), no longer saying
      // so: only one that moves may take the answer back.
      if (step.consumed > 0 || step.produced > 0 || !at_flush_point_)
        at_flush_point_ = z_.data_type == 128;
      if (rc == Z_STREAM_END) {
        in_trailer_ = true;
        step.final_block = true;
      } else if (rc == Z_MEM_ERROR) {
        step.error = Error("gzip: out of memory");
        return step;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        step.error = CorruptData(z_.msg ? z_.msg : "inflate failed");
        return step;
      }
    }
    if (in_trailer_) {
      step.consumed += trailer_.Take(in.subspan(step.consumed));
      if (trailer_.full()) {
        if (body_ == Body::kSegment) {
          step.member_end = true;
          step.trailer = trailer_.bytes();
        } else if (Status s = CheckTrailer(trailer_.bytes(), crc_, size_); s.ok()) {
          step.member_end = true;
        } else {
          step.error = s.error();
        }
      }
    }
    return step;
  }

  bool AtFlushPoint() const override { return at_flush_point_; }

 private:
  z_stream z_{};
  bool initialized_ = false;
  Body body_ = Body::kMember;
  uLong crc_ = 0;
  uint32_t size_ = 0;
  bool in_trailer_ = false;
  TrailerBytes trailer_;
  bool at_flush_point_ = false;
};

}  // namespace

Result<std::unique_ptr<MemberInflater>> NewMemberInflater() {
  auto inflater = std::make_unique<ZlibInflater>();
  VELK_TRY(inflater->Start());
  return std::unique_ptr<MemberInflater>(std::move(inflater));
}

}  // namespace velk::archive
