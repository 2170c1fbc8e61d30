/*
 * Checks detached ECDSA P-256 signatures over a manifest body, the parsing of the public key list
 * and the address of the signature file. Fixed keys and signatures are turned into malformed
 * variants by decoding the base64, editing the bytes and encoding them again with a local encoder.
 * Parsed keys then go to VerifySignature along with the body and the signature text. Error texts
 * of verification are compared whole, so a change of wording there must be made here too.
 */
#include "manifest/signature.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace velk::manifest {
namespace {

// Made once with `openssl dgst -sha256 -sign` over kBody by three keys of
// which the tests know only the public halves. The *_HIGH forms are the same
// signatures with s replaced by n - s.
constexpr char kBody[] = "{\"version\": \"1.3.1\", \"platforms\": {}}\n";
// Key A is held in two encodings, a bare point and an SPKI structure; PublicKeySetting expects
// both to parse to equal keys.
constexpr char kKeyAPoint[] =
    "BDDUVCirOt29osvNfxDi7++MqpDmRIauapR9dErA6habHPLutyOD1GocbBNYLJqJc3E96Moefi5LtmchWi0o+2c=";
constexpr char kKeyASpki[] =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEMNRUKKs63b2iy81/EOLv74yqkOZEhq5qlH10SsDqFpsc8u63I4PU"
    "ahxsE1gsmolzcT3oyh5+Lku2ZyFaLSj7Zw==";
constexpr char kKeyBSpki[] =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE7ZI4CZzb4G5sIf3AvD4KCq6TgpvhuWnWK6pgqUL44roDJhNhm5lc"
    "HZintnayff5E2ST5WwZTkbKxSWCy+x6b4A==";
constexpr char kKeyCPoint[] =
    "BIVaHnJ0z948AxyXO8BTEXMtgbzhI2WhSFa43t/0qPEV2hI9nini+cZAV4VGO3lOzCwkjAfVsOKBbKaT7LqqoJE=";
constexpr char kSigA[] =
    "MEUCIQDbEzbtv8FNgOpmHORr0eCTt1DDmeyM1NoLk6aScbpPOQIgONovV1FtUhz44+z6O4l5gwwpb5gFMXtubWEM"
    "bi9b72k=";
constexpr char kSigAHigh[] =
    "MEYCIQDbEzbtv8FNgOpmHORr0eCTt1DDmeyM1NoLk6aScbpPOQIhAMcl0Keukq3kBxwTBcR2hnywvYsVoeYjFoZY"
    "vlTNBzXo";
constexpr char kSigB[] =
    "MEQCIE1ToqMNNQgVSpdFaAq/H3puKJomQhY2ZwvpDZFT8KhAAiAjGsCGYlKxkobvADGklcVC6HLSlIf3b6jOUXaZ"
    "ZU4P5w==";
constexpr char kSigBHigh[] =
    "MEUCIE1ToqMNNQgVSpdFaAq/H3puKJomQhY2ZwvpDZFT8KhAAiEA3OU/eJ2tTm55EP/OW2o6vNR0KBkfIC7cJWhU"
    "KZcVFWo=";
constexpr char kSigC[] =
    "MEUCIQD6+C4GgxxfgW8oqfODOHDWoFXCDpKfU0nURuf7wiAGzwIgZsoQlAF6cOcMRBchpgAq2wNoHo8gWrgHwKg9"
    "OOGKTi0=";

std::string Encode(const std::string& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to uint8_t stops a byte of 0x80 or more from being sign-extended over the other
    // bits of v.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    for (size_t k = 0; k < 4; ++k) {
      // A group of n bytes yields n + 1 digits and is padded to four. With one byte left, k = 0
      // and 1 pass the test and k = 2 and 3 give '=', so the result ends in "==".
      out += i + k <= bytes.size() ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

// The DER signature with one byte changed.
std::string Flipped(const char* sig, size_t index) {
  std::string der = *base64::Decode(sig);
  // The index counts decoded DER bytes, not base64 characters. Bytes 10 and 60, used below, fall
  // within the values of r and s, so the structure still parses and the failure comes from
  // verification.
  der[index] = static_cast<char>(der[index] ^ 0x01);
  return Encode(der);
}

std::vector<PublicKey> TwoKeys() {
  auto keys = ParsePublicKeys(std::string(kKeyAPoint) + ", " + kKeyBSpki);
  // EXPECT is used because ASSERT cannot return from a function with a result. A failed parse
  // gives an empty list, which the caller's size check then stops on.
  EXPECT_TRUE(keys.ok());
  return keys.ok() ? *keys : std::vector<PublicKey>{};
}

TEST(Signature, VerificationTable) {
  const std::string body = kBody;
  std::string tampered = body;
  tampered[13] = '2';  // "2.3.1"
  const std::string der_a = *base64::Decode(kSigA);
  // Malformed DER and values outside 1 to n - 1 share one error, distinct from that of a
  // well-formed signature that fails. Byte strings with zeros carry an explicit length, or they
  // would end at the first zero. For s equal to the group order, DER needs a leading zero to keep
  // the integer positive: 33 bytes (0x21), and 3 + 2 + 33 = 38 (0x26) for the sequence.
  struct Case {
    const char* name;
    std::string body;
    std::string sig;
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"key A", body, kSigA, nullptr},
      {"key B", body, kSigB, nullptr},
      {"wrapped lines and a line feed", body,
       std::string(kSigA).substr(0, 64) + "\n" + std::string(kSigA).substr(64) + "\n", nullptr},
      {"high S from key A", body, kSigAHigh, nullptr},
      {"high S from key B", body, kSigBHigh, nullptr},
      {"flipped byte in the manifest", tampered, kSigA,
       "does not verify with any of the 2 baked keys"},
      {"flipped byte in r", body, Flipped(kSigA, 10),
       "does not verify with any of the 2 baked keys"},
      {"flipped byte in s", body, Flipped(kSigB, 60),
       "does not verify with any of the 2 baked keys"},
      {"another key", body, kSigC, "does not verify with any of the 2 baked keys"},
      {"not base64", body, "MEUCIQ*bEzbt", "the signature file is not base64"},
      {"empty", body, "", "the signature file is empty"},
      {"blank", body, " \r\n", "the signature file is empty"},
      {"not DER", body, Encode("signature"), "not a DER-encoded ECDSA P-256 signature"},
      {"DER with a byte after it", body, Encode(der_a + '\0'),
       "not a DER-encoded ECDSA P-256 signature"},
      {"DER cut short", body, Encode(der_a.substr(0, der_a.size() - 1)),
       "not a DER-encoded ECDSA P-256 signature"},
      {"r is zero", body, Encode(std::string("\x30\x06\x02\x01\x00\x02\x01\x01", 8)),
       "not a DER-encoded ECDSA P-256 signature"},
      {"s is the group order", body,
       Encode(std::string("\x30\x26\x02\x01\x01\x02\x21\x00", 8) +
              *base64::Decode("/////wAAAAD//////////7zm+q2nF56E87nKwvxjJVE=")),
       "not a DER-encoded ECDSA P-256 signature"},
      {"r with a needless leading zero", body,
       Encode(std::string("\x30\x07\x02\x02\x00\x01\x02\x01\x01", 9)),
       "not a DER-encoded ECDSA P-256 signature"},
  };
  const std::vector<PublicKey> keys = TwoKeys();
  // The expected texts name 2 keys, so a shorter list would make the failures below misleading.
  ASSERT_EQ(keys.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = VerifySignature(c.body, c.sig, keys);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << s.error().text();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

TEST(Signature, OneKeyAndTheOtherKeysOrder) {
  // With a single key the message uses the singular and gives no count.
  auto only_c = ParsePublicKeys(kKeyCPoint);
  ASSERT_TRUE(only_c.ok());
  EXPECT_TRUE(VerifySignature(kBody, kSigC, *only_c).ok());
  Status s = VerifySignature(kBody, kSigA, *only_c);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "does not verify with the baked key");
  // A rotated key list verifies with its second key as with its first.
  auto rotated = ParsePublicKeys(std::string(kKeyBSpki) + "," + kKeyCPoint);
  ASSERT_TRUE(rotated.ok());
  EXPECT_TRUE(VerifySignature(kBody, kSigC, *rotated).ok());
  EXPECT_TRUE(VerifySignature(kBody, kSigB, *rotated).ok());
}

TEST(Signature, PublicKeySetting) {
  // A setting of blanks alone means no keys and is not an error, unlike the empty element after a
  // comma tested below.
  auto blank = ParsePublicKeys(" \t");
  ASSERT_TRUE(blank.ok());
  EXPECT_TRUE(blank->empty());
  auto both_forms = ParsePublicKeys(std::string(kKeyAPoint) + "," + kKeyASpki);
  ASSERT_TRUE(both_forms.ok());
  ASSERT_EQ(both_forms->size(), 2u);
  EXPECT_EQ((*both_forms)[0], (*both_forms)[1]);

  std::string compressed = *base64::Decode(kKeyAPoint);
  // A compressed point is a prefix byte and the 32-byte X coordinate, 33 bytes instead of the 65
  // of the full form. Only the full form is accepted.
  compressed = '\x02' + compressed.substr(1, 32);
  std::string other_curve = *base64::Decode(kKeyASpki);
  other_curve[23] = '\x08';  // another named curve
  // One bad element rejects the list even though the first key is good. Dropping four base64
  // characters removes exactly three DER bytes, so the last entry is still valid base64 and fails
  // on its structure.
  const std::string second_keys[] = {"", "not-a-key", Encode(compressed), Encode(other_curve),
                                     std::string(kKeyBSpki).substr(4)};
  for (const std::string& second : second_keys) {
    const std::string bad = std::string(kKeyAPoint) + "," + second;
    auto keys = ParsePublicKeys(bad);
    ASSERT_FALSE(keys.ok()) << bad;
    // A match at position 0 means the text starts with this; keys are numbered from 1.
    EXPECT_EQ(keys.error().text().rfind("key 2 is not an ECDSA P-256 public key", 0), 0u)
        << keys.error().text();
  }
}

TEST(Signature, UrlBesideTheManifest) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://dl.example/kelspire/manifest.json",
       "https://dl.example/kelspire/manifest.json.sig"},
      {"https://dl.example/m.json?channel=beta#top",
       "https://dl.example/m.json.sig?channel=beta#top"},
      {"https://u:p@dl.example:8443/m", "https://u:p@dl.example:8443/m.sig"},
      {"https://dl.example", "https://dl.example/.sig"},
      {"https://dl.example?x=/y", "https://dl.example/.sig?x=/y"},
      {"", ".sig"},
  };
  // The suffix goes at the end of the path, ahead of any query or fragment. A host without a path
  // gains a slash first, and the slash inside ?x=/y must not be taken for a path.
  for (const auto& [url, want] : cases) EXPECT_EQ(SignatureUrl(url), want) << url;
}

}  // namespace
}  // namespace velk::manifest
