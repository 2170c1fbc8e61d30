/*
 * Checks a P-256 ECDSA signature over an already computed digest with Windows CNG. The raw point
 * is repacked as a CNG public key blob, imported under an algorithm provider and used for one
 * verification. The result keeps a signature that does not match (false) apart from a check that
 * could not be made (an error).
 */
#include <algorithm>
#include <array>

#include "sys/bcrypt_win.h"
#include "sys/ecdsa.h"

namespace velk::sys {
namespace {

// STATUS_INVALID_SIGNATURE; ntstatus.h does not mix with windows.h.
constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

// Owns one key handle and destroys it at the end of the scope; copying is deleted so that no
// handle is destroyed twice.
class Key {
 public:
  Key() = default;
  ~Key() { if (h_) BCryptDestroyKey(h_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  BCRYPT_KEY_HANDLE* out() { return &h_; }
  BCRYPT_KEY_HANDLE get() const { return h_; }

 private:
  BCRYPT_KEY_HANDLE h_ = nullptr;
};

}  // namespace

Result<bool> VerifyEcdsaP256(std::span<const uint8_t, 65> point,
                             std::span<const uint8_t, 32> digest,
                             std::span<const uint8_t, 64> signature) {
  BcryptAlgorithm alg(BCRYPT_ECDSA_P256_ALGORITHM);
  if (!alg.get()) return Error("CNG has no ECDSA P-256 provider");

  // BCRYPT_ECCKEY_BLOB followed by X and Y, without the point's 0x04 tag.
  std::array<uint8_t, sizeof(BCRYPT_ECCKEY_BLOB) + 64> blob{};
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::copy_n(reinterpret_cast<const uint8_t*>(&header), sizeof header, blob.begin());
  // Skips the tag byte and copies the other 64, which fill the blob exactly behind the header.
  std::copy(point.begin() + 1, point.end(), blob.begin() + sizeof header);
  // Declared after alg, so the key is destroyed before alg is.
  Key key;
  if (point[0] != 0x04 ||
      !BcryptSucceeded(BCryptImportKeyPair(alg.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, key.out(),
                                     blob.data(), static_cast<ULONG>(blob.size()), 0))) {
    return Error("not a point on the P-256 curve", ErrorKind::kFormat);
  }

  // CNG takes r and s side by side, the form the caller hands us.
  NTSTATUS status = BCryptVerifySignature(
      key.get(), nullptr, const_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
      const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()), 0);
  if (BcryptSucceeded(status)) return true;
  if (status == kInvalidSignature) return false;
  return Error("BCryptVerifySignature failed", ErrorKind::kGeneric, static_cast<long>(status));
}

}  // namespace velk::sys
