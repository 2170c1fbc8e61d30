// The inflate engine behind the gzip and segment readers. The build picks
// one of two: inflate_isal.cpp (ISA-L's igzip, several times faster) or
// inflate_zlib.cpp (the fallback); both give the same results and errors
// for the same input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"

namespace velk::archive {

// What a body holds, after the header that is the caller's.
enum class Body {
  // Deflate data and the 8-byte trailer behind it (CRC-32 and length of the
  // data), both checked; the inflater stops right after the trailer.
  kMember,
  // A segment of an indexed archive (archive/segment.h): deflate data that
  // may stop at a flush point where its input ends, or end with the final
  // block and the trailer, which is read but not checked: the CRC-32 covers
  // the whole member, not this part of it.
  kSegment,
};

// Inflates the body of one gzip member, or of one segment of one.
class MemberInflater {
 public:
  struct Step {
    size_t consumed = 0;
    size_t produced = 0;
    bool final_block = false;                // the final deflate block ended in this step
    bool member_end = false;                 // the trailer was read (and, for kMember, matched)
    std::array<unsigned char, 8> trailer{};  // kSegment, with member_end
    std::optional<Error> error;              // the bytes produced are still good
  };

  virtual ~MemberInflater() = default;
  // Prepares for the next body.
  virtual void Reset(Body body) = 0;
  // Consumes what it can of `in` and fills what it can of `out`. Neither
  // count being above zero means that it needs more input.
  virtual Step Inflate(std::span<const char> in, std::span<char> out) = 0;
  // kSegment: whether what was consumed so far ends at a block boundary on
  // a byte boundary, outside the final block, with all of its data
  // produced: a segment that is not the last may end here.
  virtual bool AtFlushPoint() const = 0;
};

// The 8 bytes behind the final block, gathered across calls.
class TrailerBytes {
 public:
  void Clear() { size_ = 0; }
  // Takes what is still missing from the front of `in`; returns how much.
  size_t Take(std::span<const char> in);
  // Adds one byte the engine had already read ahead.
  void Add(unsigned char byte) {
    if (size_ < bytes_.size()) bytes_[size_++] = byte;
  }
  bool full() const { return size_ == bytes_.size(); }
  const std::array<unsigned char, 8>& bytes() const { return bytes_; }

 private:
  std::array<unsigned char, 8> bytes_{};
  size_t size_ = 0;
};

Result<std::unique_ptr<MemberInflater>> NewMemberInflater();

// Shared by the engines, so that both word their errors alike.
Error CorruptData(const char* detail);
// Compares a member's trailer with the CRC-32 and length (modulo 2^32) of
// what was inflated.
Status CheckTrailer(std::span<const unsigned char, 8> trailer, uint32_t crc, uint32_t size);

}  // namespace velk::archive
