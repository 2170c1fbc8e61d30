// Feeds arbitrary bytes to the gzip decompressor and reads the stream to
// its end or its first error, in reads of varying size (the engine buffers
// output of its own when a read is small); then the same bytes as a
// segment of an indexed archive, in each place a segment may have, read
// from a source and in place.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "archive/gzip.h"
#include "archive/segment.h"
#include "memory_source.h"

namespace {

void ReadToEnd(velk::archive::ByteSource& stream, char* buf) {
  static constexpr size_t kReads[] = {1, 5000, 70000};
  for (size_t i = 0;; ++i) {
    auto n = stream.Read({buf, kReads[i % 3]});
    if (!n.ok() || *n == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto buf = std::make_unique<char[]>(70000);
  velk::fuzz::MemorySource source(data, size, 97);
  if (auto gz = velk::archive::OpenGzip(source); gz.ok()) ReadToEnd(**gz, buf.get());
  for (int place = 0; place < 4; ++place) {
    velk::fuzz::MemorySource segment_source(data, size, 97);
    auto segment =
        velk::archive::OpenSegment(segment_source, {(place & 1) != 0, (place & 2) != 0}, size);
    if (segment.ok()) ReadToEnd(**segment, buf.get());
    auto in_place =
        velk::archive::OpenSegment(std::string_view(reinterpret_cast<const char*>(data), size),
                                   {(place & 1) != 0, (place & 2) != 0}, size);
    if (in_place.ok()) ReadToEnd(**in_place, buf.get());
  }
  return 0;
}
