// The archive file as the readers want it.
#pragma once

#include <memory>

#include "archive/source.h"
#include "sys/fs.h"

namespace velk::extract {

// Reads a file front to back.
class FileSource final : public archive::ByteSource {
 public:
  explicit FileSource(sys::File& file) : file_(file) {}
  Result<size_t> Read(std::span<char> out) override { return file_.Read(out); }

 private:
  sys::File& file_;
};

// Reads a file of a size known when opened, at any offset.
class FileRandomAccess final : public archive::RandomAccess {
 public:
  FileRandomAccess(sys::File& file, uint64_t size) : file_(file), size_(size) {}
  uint64_t Size() const override { return size_; }
  Result<size_t> ReadAt(uint64_t offset, std::span<char> out) override {
    return file_.ReadAt(offset, out);
  }

 private:
  sys::File& file_;
  uint64_t size_;
};

}  // namespace velk::extract
