#include "sys/ecdsa.h"

#include <gtest/gtest.h>

#include <string>

#include "sys/sha256.h"

namespace velk::sys {
namespace {

std::array<uint8_t, 32> Digest(const std::string& s) {
  auto h = Sha256::New();
  h->Update(s);
  return h->Finish();
}

template <size_t N>
std::array<uint8_t, N> FromHex(const char* hex) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    out[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  }
  return out;
}

// One key and one signature (r, s and n - s) over kMessage, made with
// openssl. The platform's own verdict on the high form is checked here so
// that a change in it shows; the manifest check turns high forms low before
// it asks, so its outcome does not hang on this.
constexpr char kMessage[] = "{\"version\": \"1.3.1\", \"platforms\": {}}\n";
constexpr char kPoint[] =
    "0430d45428ab3addbda2cbcd7f10e2efef8caa90e64486ae6a947d744ac0ea169b1cf2eeb72383d46a1c6c13"
    "582c9a8973713de8ca1e7e2e4bb667215a2d28fb67";
constexpr char kLow[] =
    "db1336edbfc14d80ea661ce46bd1e093b750c399ec8cd4da0b93a69271ba4f3938da2f57516d521cf8e3ecfa"
    "3b8979830c296f9805317b6e6d610c6e2f5bef69";
constexpr char kHigh[] =
    "db1336edbfc14d80ea661ce46bd1e093b750c399ec8cd4da0b93a69271ba4f39c725d0a7ae92ade4071c1305"
    "c476867cb0bd8b15a1e623168658be54cd0735e8";

TEST(Ecdsa, VerifiesLowAndHighFormsAndRefusesOtherMessages) {
  const auto point = FromHex<65>(kPoint);
  const auto digest = Digest(kMessage);
  for (const char* sig : {kLow, kHigh}) {
    auto ok = VerifyEcdsaP256(point, digest, FromHex<64>(sig));
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    EXPECT_TRUE(*ok) << sig;
    auto other = VerifyEcdsaP256(point, Digest("another manifest"), FromHex<64>(sig));
    ASSERT_TRUE(other.ok()) << other.error().text();
    EXPECT_FALSE(*other);
  }
  auto off_curve = point;
  off_curve[64] ^= 1;
  // libcrypto refuses such a key at once; Wine's CNG takes it and the
  // signature then fails. Either way nothing verifies with it.
  auto bad_key = VerifyEcdsaP256(off_curve, digest, FromHex<64>(kLow));
  EXPECT_FALSE(bad_key.ok() && *bad_key);
}

}  // namespace
}  // namespace velk::sys
