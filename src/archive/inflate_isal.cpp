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
  IsalInflater() : state_(std::make_unique<inflate_state>()) {
    isal_inflate_init(state_.get());
    // igzip inflates the deflate data, then reads the trailer and compares
    // it with the CRC-32 and length of what it produced.
    state_->crc_flag = ISAL_GZIP_NO_HDR_VER;
  }

  void Reset() override {
    isal_inflate_reset(state_.get());
    tail_len_ = 0;
  }

  Step Inflate(std::span<const char> in, std::span<char> out) override {
    inflate_state& s = *state_;
    s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uint32_t>(std::min<size_t>(in.size(), UINT32_MAX));
    const uint32_t given_in = s.avail_in;
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = static_cast<uint32_t>(std::min<size_t>(out.size(), UINT32_MAX));
    const uint32_t given_out = s.avail_out;
    const int rc = isal_inflate(&s);

    Step step;
    step.consumed = given_in - s.avail_in;
    step.produced = given_out - s.avail_out;
    Remember(in.first(step.consumed));
    switch (rc) {
      case ISAL_DECOMP_OK:
        step.member_end = s.block_state == ISAL_BLOCK_FINISH;
        break;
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

 private:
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
  unsigned char tail_[8] = {};
  size_t tail_len_ = 0;
};

}  // namespace

Result<std::unique_ptr<MemberInflater>> NewMemberInflater() {
  return std::unique_ptr<MemberInflater>(std::make_unique<IsalInflater>());
}

}  // namespace velk::archive
