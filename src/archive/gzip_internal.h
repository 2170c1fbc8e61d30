// What the gzip reader and the segment reader share: their compressed
// input, read in large pieces, and the reading of a member's header.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "archive/source.h"
#include "base/error.h"

namespace velk::archive {

class CompressedInput {
 public:
  explicit CompressedInput(ByteSource& source);
  // Over bytes held whole in memory (borrowed), read where they are.
  explicit CompressedInput(std::span<const char> bytes);

  // Refills the buffer once it is used up; false at the end of the source.
  Result<bool> HaveInput();
  // Reads the next piece whatever is left; false at the end of the source.
  Result<bool> Refill();
  // For an inflater that made no progress: false at the end of the
  // source; an error when it left input unused, on which it is stuck.
  Result<bool> More();
  std::span<const char> Available() const { return {data_ + pos_, end_ - pos_}; }
  void Consume(size_t n) { pos_ += n; }

 private:
  ByteSource* const source_ = nullptr;  // none for bytes in memory
  std::unique_ptr<char[]> buffer_;
  const char* data_ = nullptr;
  size_t pos_ = 0, end_ = 0;
};

// Reads one member's header and checks it; the input must not end inside it.
Status ReadGzipHeader(CompressedInput& input);

Error GzipUnexpectedEnd();

}  // namespace velk::archive
