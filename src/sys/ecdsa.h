// ECDSA P-256 signature verification from the platform: OpenSSL libcrypto
// on Linux, CNG (BCrypt) on Windows.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace velk::sys {

// The DER SubjectPublicKeyInfo of a P-256 key up to its 65-byte point.
inline constexpr std::array<uint8_t, 26> kP256SpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// Verifies the signature (r then s, 32 big-endian bytes each) of a SHA-256
// digest with a public key given as its uncompressed point (0x04, X, Y).
// Gives false for a signature that does not verify, and an error only when
// the key cannot be used or the system fails.
Result<bool> VerifyEcdsaP256(std::span<const uint8_t, 65> point,
                             std::span<const uint8_t, 32> digest,
                             std::span<const uint8_t, 64> signature);

}  // namespace velk::sys
