// Byte sources the readers work on. Nothing in src/archive writes to the
// file system: readers take bytes and give entries and bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace velk::archive {

// A forward-only stream of bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes; 0 means the end of the stream.
  virtual Result<size_t> Read(std::span<char> out) = 0;
};

// Random access, for the zip reader (the central directory is at the end).
class RandomAccess {
 public:
  virtual ~RandomAccess() = default;
  virtual uint64_t Size() const = 0;
  // Reads up to out.size() bytes at `offset`; fewer only at the end.
  virtual Result<size_t> ReadAt(uint64_t offset, std::span<char> out) = 0;
};

}  // namespace velk::archive
