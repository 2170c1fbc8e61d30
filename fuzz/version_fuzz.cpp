// Any two version texts compare without crashing, and the order is
// antisymmetric: a before b exactly when b after a.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string_view a = input.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  using velk::version::Order;
  const Order ab = velk::version::Compare(a, b);
  const Order ba = velk::version::Compare(b, a);
  const bool consistent = (ab == Order::kOlder) == (ba == Order::kNewer) &&
                          (ab == Order::kSame) == (ba == Order::kSame) &&
                          (ab == Order::kUnknown) == (ba == Order::kUnknown);
  if (!consistent) __builtin_trap();
  return 0;
}
