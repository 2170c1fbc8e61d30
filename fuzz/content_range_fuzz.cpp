// A server's Content-Range decides where a resumed body is written: any
// header must parse without crashing, and a range that parses is one the
// download can trust to be in order and inside the whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sys/http_retry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::optional<velk::sys::ContentRange> r = velk::sys::ParseContentRange(value);
  if (!r) return 0;
  if (r->first < 0 || r->last < r->first) __builtin_trap();
  if (r->complete != -1 && r->complete <= r->last) __builtin_trap();
  return 0;
}
