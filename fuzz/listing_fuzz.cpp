// A payload's listing is read back from the install folder, where anything
// may have been written over it: any text decodes or fails without
// crashing, what decodes comes back the same from its encoding, and every
// path it gives stays below the folder on the system it was decoded for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/path.h"
#include "extract/listing.h"

namespace {

using velk::path::Flavor;

void Check(std::string_view input, Flavor flavor) {
  auto entries = velk::extract::DecodeListing(input, flavor);
  if (!entries.ok()) return;
  const std::string base = flavor == Flavor::kWindows ? "C:\\base" : "/base";
  const std::string below = base + (flavor == Flavor::kWindows ? "\\" : "/");
  for (const auto& e : *entries) {
    // Cleaning would hide a ".." or an empty element: the path must come
    // out of a join as it went in.
    const std::string joined = velk::path::Join(flavor, {base, e.path});
    if (!joined.starts_with(below) || joined.size() != below.size() + e.path.size()) {
      __builtin_trap();
    }
  }
  auto again = velk::extract::DecodeListing(velk::extract::EncodeListing(*entries), flavor);
  if (!again.ok() || again->size() != entries->size()) __builtin_trap();
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto& a = (*entries)[i];
    const auto& b = (*again)[i];
    if (a.path != b.path || a.type != b.type || a.size != b.size || a.mtime != b.mtime ||
        a.link_target != b.link_target) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(input, Flavor::kPosix);
  Check(input, Flavor::kWindows);
  return 0;
}
