// Feeds arbitrary bytes to the gzip decompressor and reads the stream to
// its end or its first error, in reads of varying size (the engine buffers
// output of its own when a read is small).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive/gzip.h"
#include "memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velk::fuzz::MemorySource source(data, size, 97);
  auto gz = velk::archive::OpenGzip(source);
  if (!gz.ok()) return 0;
  static constexpr size_t kReads[] = {1, 5000, 70000};
  auto buf = std::make_unique<char[]>(70000);
  for (size_t i = 0;; ++i) {
    auto n = (*gz)->Read({buf.get(), kReads[i % 3]});
    if (!n.ok() || *n == 0) break;
  }
  return 0;
}
