// Feeds arbitrary bytes to the tar reader, through the gzip decompressor
// when they begin with the gzip magic, and reads every entry to its end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "archive/gzip.h"
#include "archive/tar.h"

namespace {

class MemorySource final : public velk::archive::ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  velk::Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min(out.size(), size_ - pos_);
    if (n) std::memcpy(out.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void Walk(velk::archive::ByteSource& stream) {
  velk::archive::TarReader reader(stream);
  char buf[4096];
  for (;;) {
    auto entry = reader.Next();
    if (!entry.ok() || !*entry) return;
    for (;;) {
      auto n = reader.Read(buf);
      if (!n.ok() || *n == 0) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource source(data, size);
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    auto gz = velk::archive::OpenGzip(source);
    if (gz.ok()) Walk(**gz);
  } else {
    Walk(source);
  }
  return 0;
}
