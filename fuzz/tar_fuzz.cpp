// Feeds arbitrary bytes to the tar reader, through the gzip decompressor
// when they begin with the gzip magic, and reads every entry to its end.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "memory_source.h"

namespace {

// A sparse entry may declare a file of any size with no data behind it;
// its zeros are read up to this much, so that one input cannot run for
// hours.
constexpr size_t kMaxRead = 16 << 20;

void Walk(velk::archive::ByteSource& stream) {
  velk::archive::TarReader reader(stream);
  char buf[4096];
  size_t total = 0;
  for (;;) {
    auto entry = reader.Next();
    if (!entry.ok() || !*entry) return;
    while (total < kMaxRead) {
      auto n = reader.Read(buf);
      if (!n.ok() || *n == 0) break;
      total += *n;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velk::fuzz::MemorySource source(data, size);
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    auto gz = velk::archive::OpenGzip(source);
    if (gz.ok()) Walk(**gz);
  } else {
    Walk(source);
  }
  return 0;
}
