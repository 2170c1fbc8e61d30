// The fuzzer's input as a byte source for the archive readers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "archive/source.h"

namespace velk::fuzz {

class MemorySource final : public archive::ByteSource {
 public:
  // `max_read` below the caller's buffer gives short reads, so that
  // headers and trailers are cut across them.
  MemorySource(const uint8_t* data, size_t size, size_t max_read = SIZE_MAX)
      : data_(data), size_(size), max_read_(max_read) {}
  Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min({out.size(), size_ - pos_, max_read_});
    if (n) std::memcpy(out.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t max_read_;
  size_t pos_ = 0;
};

}  // namespace velk::fuzz
