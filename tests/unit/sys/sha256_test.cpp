#include "sys/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::sys {
namespace {

std::string Digest(const std::string& data) {
  auto h = Sha256::New();
  h->Update(data);
  return HexDigest(h->Finish());
}

TEST(Sha256Test, StandardVectors) {
  struct Case { std::string in; const char* want; };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Digest(c.in), c.want) << c.in.size() << " bytes";
}

// The download feeds the hash in 32 KiB pieces of whatever size the
// network gives; the split must not change the result.
TEST(Sha256Test, PiecewiseUpdatesEqualOneUpdate) {
  std::string data(1000000, 'a');
  auto h = Sha256::New();
  size_t piece = 1;
  for (size_t i = 0; i < data.size(); i += piece, piece = piece * 3 % 40000 + 1) {
    h->Update(std::span<const char>(data).subspan(i, std::min(piece, data.size() - i)));
  }
  EXPECT_EQ(HexDigest(h->Finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Test, HexDigestIsLowerCaseHighNibbleFirst) {
  std::array<uint8_t, 32> d{};
  d[0] = 0xAB;
  d[1] = 0x0F;
  d[31] = 0xF0;
  EXPECT_EQ(HexDigest(d), "ab0f" + std::string(58, '0') + "f0");
}

}  // namespace
}  // namespace velk::sys
