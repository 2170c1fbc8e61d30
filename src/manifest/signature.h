// The publisher's signature on a manifest: ECDSA P-256 over the SHA-256 of
// the document's exact bytes, published beside it as base64 of the DER
// form. The public keys are baked into the installer when it is built, so a
// manifest is believed only when the publisher signed it, whoever serves it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "manifest/manifest.h"

namespace velk::manifest {

// A P-256 public key as its uncompressed point (0x04, X, Y).
using PublicKey = std::array<uint8_t, 65>;

// Reads the build setting: comma-separated keys, each base64 of the
// uncompressed point or of the SubjectPublicKeyInfo. A setting that holds
// nothing but blanks gives no keys; an entry that is not a P-256 key is an
// error.
Result<std::vector<PublicKey>> ParsePublicKeys(std::string_view setting);

// Where the signature of the manifest at `url` is published: ".sig"
// appended to the URL's path, with any query and fragment kept after it.
std::string SignatureUrl(std::string_view url);

// Checks `signature_file` (base64 of a DER ECDSA signature) over `body`
// against each key in turn; succeeds when any one verifies it.
Status VerifySignature(std::string_view body, std::string_view signature_file,
                       const std::vector<PublicKey>& keys);

// With no keys, exactly Fetch. With keys, fetches the manifest's bytes and
// its signature under the same rules, and decodes the bytes only after the
// signature verifies; a signature failure reads "signature: <cause>".
Result<Manifest> FetchSigned(const std::string& url, const std::vector<PublicKey>& keys,
                             const FetchOptions& options = FetchOptions());

}  // namespace velk::manifest
