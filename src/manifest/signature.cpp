/*
 * Accepts a release manifest only when its detached signature verifies under one of the given
 * ECDSA P-256 keys. Key texts become raw points in ParsePublicKeys, and FetchSigned takes those
 * points, downloads the document and then its signature from the address SignatureUrl derives, and
 * has VerifySignature check the bytes as served. Decoding comes last, so a document that fails the
 * check never reaches the parser. With an empty key list the fetch is a plain one and no signature
 * is requested.
 */
#include "manifest/signature.h"

#include <algorithm>
#include <optional>

#include "base/base64.h"
#include "base/text.h"
#include "sys/ecdsa.h"
#include "sys/sha256.h"

namespace velk::manifest {
namespace {

using Scalar = std::array<uint8_t, 32>;
using text::Trim;

// The order of the P-256 group, and half of it rounded down.
constexpr Scalar kOrder = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                           0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                           0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
constexpr Scalar kHalfOrder = {0x7f, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x7f, 0xff, 0xff,
                               0xff, 0xff, 0xff, 0xff, 0xff, 0xde, 0x73, 0x7d, 0x56, 0xd3, 0x8b,
                               0xcf, 0x42, 0x79, 0xdc, 0xe5, 0x61, 0x7e, 0x31, 0x92, 0xa8};

// Both arrays are big-endian, unsigned and equally long, so byte order from the front is numeric
// order.
bool Less(const Scalar& a, const Scalar& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// One DER INTEGER at the front of `der`, as a scalar in [1, n-1]; only
// the canonical encoding (positive, minimal) is taken, so that one
// signature has one byte form in both builds.
std::optional<Scalar> TakeInteger(std::string_view& der) {
  if (der.size() < 2 || der[0] != 0x02) return std::nullopt;
  const size_t len = static_cast<uint8_t>(der[1]);
  // 33 is 32 bytes of value plus the zero byte that keeps a number with its top bit set positive.
  // The size check must come before the cut below.
  if (len == 0 || len > 33 || der.size() < 2 + len) return std::nullopt;
  std::string_view v = der.substr(2, len);
  der.remove_prefix(2 + len);
  if (static_cast<uint8_t>(v[0]) & 0x80) return std::nullopt;  // negative
  if (v[0] == 0) {
    // A leading zero is accepted only where it is needed: 00 80 is 128, while 00 7f has a shorter
    // form and a lone 00 is the value zero.
    if (v.size() == 1 || !(static_cast<uint8_t>(v[1]) & 0x80)) return std::nullopt;
    v.remove_prefix(1);
  }
  // 33 bytes without a leading zero got past the length check; copied, they would start one byte
  // before the array.
  if (v.size() > 32) return std::nullopt;
  Scalar out{};
  // Aligned to the right: the integer 02 01 05 becomes 31 zero bytes and then 05.
  std::copy(v.begin(), v.end(), out.end() - v.size());
  if (out == Scalar{} || !Less(out, kOrder)) return std::nullopt;
  return out;
}

// r and s side by side from the DER form. A high s (above n/2) is as
// valid as n - s: it is turned into that low form here, so that both
// builds accept it whatever their library thinks of high values.
std::optional<std::array<uint8_t, 64>> ParseDer(std::string_view der) {
  // A P-256 signature is at most 72 bytes: the length is one byte.
  if (der.size() < 2 || der[0] != 0x30 || (static_cast<uint8_t>(der[1]) & 0x80) ||
      static_cast<uint8_t>(der[1]) != der.size() - 2) {
    return std::nullopt;
  }
  der.remove_prefix(2);
  std::optional<Scalar> r = TakeInteger(der);
  std::optional<Scalar> s = TakeInteger(der);
  // Bytes left after the second integer are refused too, even though the outer length covered
  // them.
  if (!r || !s || !der.empty()) return std::nullopt;
  // The order is odd, so a value equal to the half is already low, and half + 1 turns into the
  // half.
  if (Less(kHalfOrder, *s)) {
    int borrow = 0;
    // Subtracts s from the order, last byte first. For s = half + 1 the last bytes give 0x51 -
    // 0xa9 = -88, stored as 168 (0xa8) with a borrow of 1. No borrow remains at the end, since s
    // is below the order.
    for (size_t i = s->size(); i-- > 0;) {
      int d = kOrder[i] - (*s)[i] - borrow;
      borrow = d < 0;
      (*s)[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
    }
  }
  std::array<uint8_t, 64> out;
  std::copy(r->begin(), r->end(), out.begin());
  std::copy(s->begin(), s->end(), out.begin() + 32);
  return out;
}

std::optional<PublicKey> ParseKey(std::string_view text) {
  std::optional<std::string> raw = base64::Decode(text);
  if (!raw) return std::nullopt;
  std::string_view point = *raw;
  const auto& prefix = sys::kP256SpkiPrefix;
  if (point.size() == prefix.size() + 65 &&
      std::equal(prefix.begin(), prefix.end(), reinterpret_cast<const uint8_t*>(point.data()))) {
    point.remove_prefix(prefix.size());
  }
  // 65 bytes are the 0x04 tag of an uncompressed point and two coordinates of 32 bytes.
  if (point.size() != 65 || point[0] != 0x04) return std::nullopt;
  PublicKey key;
  std::copy(point.begin(), point.end(), key.begin());
  return key;
}

}  // namespace

// A blank setting gives an empty list, not an error, but an empty item between or after commas
// fails, and its position, counted from 1, is in the message.
Result<std::vector<PublicKey>> ParsePublicKeys(std::string_view setting) {
  std::vector<PublicKey> keys;
  if (Trim(setting).empty()) return keys;
  for (int n = 1;; ++n) {
    size_t comma = setting.find(',');
    std::optional<PublicKey> key = ParseKey(Trim(setting.substr(0, comma)));
    if (!key) {
      return Error(text::Printf("key %d is not an ECDSA P-256 public key (base64 of the "
                                "uncompressed point or of the SubjectPublicKeyInfo)", n),
                   ErrorKind::kFormat);
    }
    keys.push_back(*key);
    if (comma == std::string_view::npos) return keys;
    setting.remove_prefix(comma + 1);
  }
}

// The suffix goes after the path and before a query or fragment: "m.json?v=1" becomes
// "m.json.sig?v=1".
std::string SignatureUrl(std::string_view url) {
  size_t scheme = url.find("://");
  // The search starts behind "://" so that its slashes are not taken for the path.
  size_t path = scheme == std::string_view::npos ? 0 : url.find_first_of("/?#", scheme + 3);
  if (path == std::string_view::npos) path = url.size();
  size_t end = url.find_first_of("?#", path);
  if (end == std::string_view::npos) end = url.size();
  std::string out(url.substr(0, end));
  // A URL without a path names the root document.
  if (scheme != std::string_view::npos && end == path) out += '/';
  out += ".sig";
  out += url.substr(end);
  return out;
}

Status VerifySignature(std::string_view body, std::string_view signature_file,
                       const std::vector<PublicKey>& keys) {
  if (Trim(signature_file).empty()) return Error("the signature file is empty", ErrorKind::kFormat);
  std::optional<std::string> der = base64::Decode(signature_file);
  if (!der) return Error("the signature file is not base64", ErrorKind::kFormat);
  std::optional<std::array<uint8_t, 64>> sig = ParseDer(*der);
  if (!sig) return Error("not a DER-encoded ECDSA P-256 signature", ErrorKind::kFormat);

  auto hash = sys::Sha256::New();
  hash->Update(body);
  const std::array<uint8_t, 32> digest = hash->Finish();
  // An error from one key does not end the loop, as a later key may still match. If none does, the
  // first such error is returned in place of the plain mismatch.
  std::optional<Error> failed;
  for (size_t i = 0; i < keys.size(); ++i) {
    Result<bool> ok = sys::VerifyEcdsaP256(keys[i], digest, *sig);
    if (ok.ok() && *ok) return Ok();
    if (!ok.ok() && !failed) {
      failed = Error::Wrap("key " + std::to_string(i + 1), std::move(ok).error());
    }
  }
  if (failed) return *failed;
  if (keys.size() == 1) return Error("does not verify with the baked key", ErrorKind::kFormat);
  return Error("does not verify with any of the " + std::to_string(keys.size()) + " baked keys",
               ErrorKind::kFormat);
}

Result<Manifest> FetchSigned(const std::string& url, const std::vector<PublicKey>& keys,
                             const FetchOptions& options) {
  if (keys.empty()) return Fetch(url, options);
  VELK_ASSIGN_OR_RETURN(std::string body, FetchBody(url, "manifest", options));
  auto signature = FetchBody(SignatureUrl(url), "manifest signature", options);
  if (!signature.ok()) {
    // An interruption is passed on as it came, without the "signature" prefix.
    if (signature.error().kind() == ErrorKind::kInterrupted) return std::move(signature).error();
    return Error::Wrap("signature", std::move(signature).error());
  }
  if (Status verified = VerifySignature(body, *signature, keys); !verified.ok()) {
    return Error::Wrap("signature", verified.error());
  }
  return Parse(body);
}

}  // namespace velk::manifest
