// An archive index comes from the server beside its archive, and the
// installer writes files where it says: any text decodes or fails without
// crashing, and what decodes comes back the same from its encoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/tar_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto index = velk::archive::DecodeTarIndex(input);
  if (!index.ok()) return 0;
  const std::string text = velk::archive::EncodeTarIndex(*index);
  // The format gives each index one text: a decoded one is its own.
  if (text != input) __builtin_trap();
  auto again = velk::archive::DecodeTarIndex(text);
  if (!again.ok() || velk::archive::EncodeTarIndex(*again) != text) __builtin_trap();
  return 0;
}
