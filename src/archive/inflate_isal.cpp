#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "archive/inflate.h"

namespace velk::archive {
namespace {

class IsalInflater final : public MemberInflater {
 public:
  // The state holds igzip's history and output buffers (about 100 KB): on
  // the heap, and once per stream.
  IsalInflater() : state_(std::make_unique<inflate_state>()) { isal_inflate_init(state_.get()); }

  void Reset(Body body) override {
    isal_inflate_reset(state_.get());
    body_ = body;
    // igzip inflates a member's deflate data, then reads the trailer and
    // compares it with the CRC-32 and length of what it produced. A
    // segment's trailer is ours to read, and its CRC-32 not worth taking.
    state_->crc_flag = body == Body::kMember ? ISAL_GZIP_NO_HDR_VER : ISAL_DEFLATE;
    tail_len_ = 0;
    in_trailer_ = false;
    started_ = false;
    trailer_.Clear();
  }

  Step Inflate(std::span<const char> in, std::span<char> out) override {
    if (in_trailer_) return TakeTrailer(in, Step{});
    inflate_state& s = *state_;
    s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uint32_t>(std::min<size_t>(in.size(), UINT32_MAX));
    const uint32_t given_in = s.avail_in;
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = static_cast<uint32_t>(std::min<size_t>(out.size(), UINT32_MAX));
    const uint32_t given_out = s.avail_out;
    const int rc = isal_inflate(&s);

    Step step;
    // On a distance too far back igzip can count one byte more than it was
    // given (its avail_in goes below zero): no byte past the input counts.
    step.consumed = s.avail_in <= given_in ? given_in - s.avail_in : given_in;
    step.produced = given_out - s.avail_out;
    Remember(in.first(step.consumed));
    started_ = started_ || step.consumed > 0;
    switch (rc) {
      case ISAL_DECOMP_OK:
        if (s.block_state != ISAL_BLOCK_FINISH) break;
        step.final_block = true;
        if (body_ == Body::kMember) {
          step.member_end = true;
          break;
        }
        // igzip reads its input a word at a time: the bytes behind the
        // final block that it already took are the trailer's first, whole
        // bytes above the bits that pad the block to a byte.
        for (int bits = s.read_in_length % 8; bits + 8 <= s.read_in_length; bits += 8)
          trailer_.Add(static_cast<unsigned char>(s.read_in >> bits));
        in_trailer_ = true;
        return TakeTrailer(in, std::move(step));
      case ISAL_INCORRECT_CHECKSUM: {
        // igzip does not say which of the two differs; the trailer is the
        // last eight bytes it consumed.
        Status s_trailer = CheckTrailer(std::span<const unsigned char, 8>(tail_), s.crc,
                                        s.total_out);
        step.error = s_trailer.ok() ? CorruptData("incorrect check") : s_trailer.error();
        break;
      }
      case ISAL_INVALID_BLOCK:
        step.error = CorruptData("invalid block");
        break;
      case ISAL_INVALID_SYMBOL:
        step.error = CorruptData("invalid code");
        break;
      case ISAL_INVALID_LOOKBACK:
        step.error = CorruptData("invalid distance too far back");
        break;
      default:
        step.error = CorruptData("inflate failed");
        break;
    }
    return step;
  }

  // Between blocks, with nothing read ahead or held back: igzip has
  // started on no header yet and holds no input or output of its own. A
  // segment without a byte of deflate data is no segment at all.
  bool AtFlushPoint() const override {
    const inflate_state& s = *state_;
    return started_ && (s.block_state == ISAL_BLOCK_NEW_HDR || s.block_state == ISAL_BLOCK_HDR) &&
           s.read_in_length == 0 && s.tmp_in_size == 0 && s.tmp_out_processed == s.tmp_out_valid;
  }

 private:
  // A segment's trailer, from what follows the final block in `in`.
  Step TakeTrailer(std::span<const char> in, Step step) {
    step.consumed += trailer_.Take(in.subspan(step.consumed));
    if (trailer_.full()) {
      step.member_end = true;
      step.trailer = trailer_.bytes();
    }
    return step;
  }

  // Keeps the last eight bytes consumed, wherever they came from.
  void Remember(std::span<const char> consumed) {
    if (consumed.size() >= sizeof tail_) {
      std::memcpy(tail_, consumed.data() + consumed.size() - sizeof tail_, sizeof tail_);
      tail_len_ = sizeof tail_;
      return;
    }
    size_t keep = std::min(tail_len_, sizeof tail_ - consumed.size());
    std::memmove(tail_, tail_ + tail_len_ - keep, keep);
    std::memcpy(tail_ + keep, consumed.data(), consumed.size());
    tail_len_ = keep + consumed.size();
  }

  std::unique_ptr<inflate_state> state_;
  Body body_ = Body::kMember;
  bool in_trailer_ = false;
  bool started_ = false;  // some deflate data was consumed
  TrailerBytes trailer_;
  unsigned char tail_[8] = {};
  size_t tail_len_ = 0;
};

}  // namespace

Result<std::unique_ptr<MemberInflater>> NewMemberInflater() {
  return std::unique_ptr<MemberInflater>(std::make_unique<IsalInflater>());
}

}  // namespace velk::archive
