#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>

#include "sys/ecdsa.h"

namespace velk::sys {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BytesFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

}  // namespace

Result<bool> VerifyEcdsaP256(std::span<const uint8_t, 65> point,
                             std::span<const uint8_t, 32> digest,
                             std::span<const uint8_t, 64> signature) {
  // The one form in which libcrypto takes a public key without the
  // deprecated EC_KEY calls.
  std::array<uint8_t, kP256SpkiPrefix.size() + 65> spki;
  std::copy(kP256SpkiPrefix.begin(), kP256SpkiPrefix.end(), spki.begin());
  std::copy(point.begin(), point.end(), spki.begin() + kP256SpkiPrefix.size());
  const unsigned char* p = spki.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!key) return Error("not a point on the P-256 curve", ErrorKind::kFormat);

  // libcrypto verifies the DER form; r and s are whole numbers here, so
  // the encoding below is the one canonical form.
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  std::unique_ptr<BIGNUM, BnFree> r(BN_bin2bn(signature.data(), 32, nullptr));
  std::unique_ptr<BIGNUM, BnFree> s(BN_bin2bn(signature.data() + 32, 32, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return Error("out of memory");
  }
  r.release();  // owned by sig now
  s.release();
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  std::unique_ptr<unsigned char, BytesFree> der_owner(der);
  if (der_len <= 0) return Error("out of memory");

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return Error("libcrypto cannot verify ECDSA signatures");
  }
  // 1 verified, 0 did not; a negative value is a malformed input, which
  // for a signature we encoded ourselves also means it does not verify.
  return EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(der_len), digest.data(),
                         digest.size()) == 1;
}

}  // namespace velk::sys
