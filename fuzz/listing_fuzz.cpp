// A payload's listing is read back from the install folder, where anything
// may have been written over it: any text decodes or fails without
// crashing, and what decodes comes back the same from its encoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extract/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto entries = velk::extract::DecodeListing(input);
  if (!entries.ok()) return 0;
  auto again = velk::extract::DecodeListing(velk::extract::EncodeListing(*entries));
  if (!again.ok() || again->size() != entries->size()) __builtin_trap();
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto& a = (*entries)[i];
    const auto& b = (*again)[i];
    if (a.path != b.path || a.type != b.type || a.size != b.size || a.mtime != b.mtime ||
        a.link_target != b.link_target) {
      __builtin_trap();
    }
  }
  return 0;
}
