// SHA-256 from the platform: OpenSSL EVP on Linux, CNG (BCrypt) on Windows.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace velk::sys {

class Sha256 {
 public:
  static std::unique_ptr<Sha256> New();
  virtual ~Sha256() = default;
  virtual void Update(std::span<const char> data) = 0;
  virtual std::array<uint8_t, 32> Finish() = 0;
};

// 64 lower-case hexadecimal digits.
std::string HexDigest(const std::array<uint8_t, 32>& digest);

}  // namespace velk::sys
