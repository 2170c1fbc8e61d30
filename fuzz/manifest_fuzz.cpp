// Any body must decode to a manifest or to an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = velk::manifest::Decode(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.ok() && m.error().text().empty()) __builtin_trap();
  return 0;
}
