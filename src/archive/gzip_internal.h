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

  // Refills the buffer once it is used up; false at the end of the source.
  Result<bool> HaveInput();
  // Reads the next piece whatever is left; false at the end of the source.
  Result<bool> Refill();
  // For an inflater that made no progress: false at the end of the
  // source; an error when it left input unused, on which it is stuck.
  Result<bool> More();
  std::span<const char> Available() const { return {buffer_.get() + pos_, end_ - pos_}; }
  void Consume(size_t n) { pos_ += n; }

 private:
  ByteSource& source_;
  std::unique_ptr<char[]> buffer_;
  size_t pos_ = 0, end_ = 0;
};

// Reads one member's header and checks it; the input must not end inside it.
Status ReadGzipHeader(CompressedInput& input);

Error GzipUnexpectedEnd();

}  // namespace velk::archive
