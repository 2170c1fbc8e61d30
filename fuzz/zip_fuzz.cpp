// Feeds arbitrary bytes to the zip reader as a whole file, derives every
// entry's mode and reads every entry's data to its end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "archive/zip.h"

namespace {

// A few kilobytes of deflate can stand for megabytes; past this much output
// for one input the rest is skipped so that each run stays quick.
constexpr uint64_t kOutputBudget = 16 << 20;

class MemoryFile final : public velk::archive::RandomAccess {
 public:
  MemoryFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  velk::Result<size_t> ReadAt(uint64_t offset, std::span<char> out) override {
    if (offset >= size_) return size_t{0};
    size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
    std::memcpy(out.data(), data_ + offset, n);
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  auto zip = velk::archive::ZipReader::Open(file);
  if (!zip.ok()) return 0;
  uint64_t budget = kOutputBudget;
  char buf[4096];
  for (const auto& entry : (*zip)->entries()) {
    (void)velk::archive::DeriveMode(entry);
    auto src = (*zip)->OpenEntry(entry);
    if (!src.ok()) continue;
    for (;;) {
      auto n = (*src)->Read(buf);
      if (!n.ok() || *n == 0) break;
      if (*n > budget) return 0;
      budget -= *n;
    }
  }
  return 0;
}
