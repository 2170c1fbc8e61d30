/*
 * Writes a digest as hexadecimal text, each byte's high half first, so 0x0f gives "0f".
 */
#include "sys/sha256.h"

namespace velk::sys {

std::string HexDigest(const std::array<uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

}  // namespace velk::sys
