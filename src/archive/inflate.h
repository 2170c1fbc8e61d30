// The inflate engine behind the gzip reader. The build picks one of two:
// inflate_isal.cpp (ISA-L's igzip, several times faster) or
// inflate_zlib.cpp (the fallback); both give the same results and errors
// for the same input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"

namespace velk::archive {

// Inflates the body of one gzip member: its deflate data and the 8-byte
// trailer behind it (CRC-32 and length of the data), stopping right after
// the trailer. The header is the caller's.
class MemberInflater {
 public:
  struct Step {
    size_t consumed = 0;
    size_t produced = 0;
    bool member_end = false;      // the trailer was read and matched
    std::optional<Error> error;   // the bytes produced are still good
  };

  virtual ~MemberInflater() = default;
  // Prepares for the body of the next member.
  virtual void Reset() = 0;
  // Consumes what it can of `in` and fills what it can of `out`. Neither
  // count being above zero means that it needs more input.
  virtual Step Inflate(std::span<const char> in, std::span<char> out) = 0;
};

Result<std::unique_ptr<MemberInflater>> NewMemberInflater();

// Shared by the engines, so that both word their errors alike.
Error CorruptData(const char* detail);
// Compares a member's trailer with the CRC-32 and length (modulo 2^32) of
// what was inflated.
Status CheckTrailer(std::span<const unsigned char, 8> trailer, uint32_t crc, uint32_t size);

}  // namespace velk::archive
