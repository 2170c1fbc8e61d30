/*
 * Feeds gzip streams built in memory to OpenGzip and checks the bytes or the error that come out.
 * A StringSource stands in for the input file: its chunk caps how much one read hands over, and it
 * can be told to fail at an offset. Damage in the first header has to surface from OpenGzip, later
 * damage from the reads, and Gunzip folds both into one Result for tests that need not tell them
 * apart. Input that stops early is expected as kUnexpectedEnd, damaged content as kFormat.
 */
#include "archive/gzip.h"

#include <gtest/gtest.h>

#include <random>

#include "support/archive_builder.h"

namespace velk::archive {
namespace {

using test::StringSource;

// Bytes that do not compress, so that the compressed stream spans several
// of the decompressor's input buffers.
std::string Noise(size_t n) {
  // The fixed seed gives the same bytes on each run, so offsets that tests corrupt or cut hit the
  // same data every time.
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Opens and drains a stream with output reads of 3000 bytes. `chunk` limits the compressed reads
// only. An error from the open and one from a later read come back the same way.
Result<std::string> Gunzip(std::string gz, size_t chunk = SIZE_MAX) {
  StringSource src(std::move(gz), chunk);
  VELK_ASSIGN_OR_RETURN(auto stream, OpenGzip(src));
  return test::ReadAll(*stream, 3000);
}

TEST(Gzip, DecompressesMembersBackToBackAsOneStream) {
  // 716800 incompressible bytes, so the member boundary before "tail" lies far into the compressed
  // input.
  std::string big = Noise(700 * 1024);
  struct Case {
    const char* what;
    std::string gz, want;
    size_t chunk;
  } cases[] = {
      {"one member", test::Gzip("hello"), "hello", SIZE_MAX},
      {"three members", test::GzipMembers({"one ", "", "three"}), "one three", SIZE_MAX},
      {"byte by byte", test::GzipMembers({"ab", "cd"}), "abcd", 1},
      {"larger than the input buffer", test::GzipMembers({big, "tail"}), big + "tail", SIZE_MAX},
      {"empty content", test::Gzip(""), "", SIZE_MAX},
      {"zero padding after the last member", test::GzipMembers({"ab", "cd"}) + std::string(700, '\0'),
       "abcd", 1},
  };
  // The empty middle member must add nothing and must not end the stream: "one " + "" + "three"
  // gives "one three". With a chunk of 1, headers and trailers arrive a byte at a time, and so do
  // the 700 padding zeros.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = Gunzip(c.gz, c.chunk);
    ASSERT_TRUE(out.ok()) << out.error().text();
    // Compared as a bool so that a failure does not print 700 KiB of noise.
    EXPECT_EQ(*out == c.want, true);
  }
}

// No test case here calls Read: the error has to come from OpenGzip itself. Input without a single
// byte has its own message, while one byte of a valid header already counts as a cut stream.
TEST(Gzip, HeaderIsCheckedAtOpen) {
  std::string gz = test::Gzip("data");
  std::string named = gz;
  named[3] = 0x08;  // FNAME: a NUL-terminated name follows the fixed part
  // Each changed byte leaves the others valid. Byte 2 is the compression method, where gzip uses 8
  // and the case puts 7, and byte 3 holds the flags, whose top bit is reserved.
  struct Case {
    const char* what;
    std::string bytes;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {"empty", "", ErrorKind::kUnexpectedEnd, "gzip: empty input"},
      {"not gzip", "PK\x03\x04 a zip file", ErrorKind::kFormat, "gzip: invalid header"},
      {"one byte", "\x1f", ErrorKind::kUnexpectedEnd, "gzip: unexpected end of data"},
      {"short header", gz.substr(0, 6), ErrorKind::kUnexpectedEnd, "gzip: unexpected end of data"},
      {"unterminated name field", named.substr(0, 10) + "abc", ErrorKind::kUnexpectedEnd,
       "gzip: unexpected end of data"},
      {"reserved flag", gz.substr(0, 3) + "\x80" + gz.substr(4), ErrorKind::kFormat,
       "gzip: invalid header"},
      {"other method", gz.substr(0, 2) + "\x07" + gz.substr(3), ErrorKind::kFormat,
       "gzip: invalid header"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    StringSource src(c.bytes);
    auto stream = OpenGzip(src);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().text(), c.text);
    EXPECT_EQ(stream.error().kind(), c.kind);
  }
}

TEST(Gzip, ErrorsInTheStream) {
  std::string gz = test::Gzip(Noise(5000));
  std::string corrupt = gz;
  // The fixed header is 10 bytes, so bytes 20 and 21 lie in the deflate data. Whether a decoder
  // trips over them or only the CRC-32 does, the kind is kFormat, which is why no message is
  // compared here.
  corrupt[20] ^= 0xff;
  corrupt[21] ^= 0xff;
  struct Case {
    const char* what;
    std::string bytes;
    ErrorKind kind;
  } cases[] = {
      {"cut in the data", gz.substr(0, 2000), ErrorKind::kUnexpectedEnd},
      {"cut in the trailer", gz.substr(0, gz.size() - 3), ErrorKind::kUnexpectedEnd},
      {"cut in a second member's header", gz + gz.substr(0, 5), ErrorKind::kUnexpectedEnd},
      {"garbage after a member", gz + "garbage!!!", ErrorKind::kFormat},
      {"garbage after zero padding", gz + std::string(10, '\0') + "x", ErrorKind::kFormat},
      {"corrupt data", corrupt, ErrorKind::kFormat},
  };
  // After a complete member, zeros are padding, the start of a valid header is a cut member, and
  // other bytes are a format error. Zeros do not end the checks: the "x" after ten of them is
  // still refused.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = Gunzip(c.bytes);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), c.kind) << out.error().text();
  }
}

// Bytes produced before an error are delivered first; a reader that needs
// no more than them never sees the error.
TEST(Gzip, DeliversGoodBytesBeforeALaterError) {
  std::string gz = test::Gzip("0123456789");
  gz[gz.size() - 8] ^= 1;  // the CRC in the trailer
  StringSource src(gz);
  auto stream = OpenGzip(src);
  ASSERT_TRUE(stream.ok());
  // Exactly the size of the data, so the first Read can be satisfied without the trailer. The
  // second one has to go past the data and meets the bad CRC.
  char buf[10];
  auto n = (*stream)->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::string(buf, *n), "0123456789");
  auto again = (*stream)->Read(buf);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::kFormat);
  EXPECT_EQ(again.error().text(), "gzip: CRC-32 of the data does not match its trailer");
}

// A member with every optional header field, built by hand (zlib writes
// none of them).
std::string GzipWithFields(std::string_view data, bool good_header_crc = true) {
  // The explicit lengths here and below are needed because the literals hold NUL bytes. The flags
  // 0x1e are 0x04 + 0x08 + 0x10 + 0x02, and the fields must follow in the order EXTRA, NAME,
  // COMMENT, HCRC.
  std::string h("\x1f\x8b\x08\x1e\0\0\0\0\0\x03", 10);  // EXTRA NAME COMMENT HCRC
  // The extra field starts with its length as two little-endian bytes: 5, then the five letters.
  h += std::string("\x05\0extra", 7);
  h += std::string("name.tar\0", 9);
  h += std::string("a comment\0", 10);
  // The header CRC is the low 16 bits of the CRC-32 of everything before it, so it is taken once
  // the other fields are in place and before its own two bytes are added.
  uint32_t hcrc = test::Crc32(h) & 0xffff;
  if (!good_header_crc) hcrc ^= 1;
  h += static_cast<char>(hcrc & 0xff);
  h += static_cast<char>(hcrc >> 8);
  std::string gz = test::Gzip(data);
  // The fixed header of the zlib-made member is dropped, and its deflate data and trailer go
  // behind the hand-built one.
  return h + gz.substr(10);
}

TEST(Gzip, OptionalHeaderFields) {
  // Reads of 1 and 3 bytes cut the fields in the middle. The second member has its header parsed
  // while the stream is being read, not at open.
  for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    auto out = Gunzip(GzipWithFields("payload") + GzipWithFields("!"), chunk);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(*out, "payload!");
  }
  StringSource src(GzipWithFields("payload", /*good_header_crc=*/false));
  auto stream = OpenGzip(src);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().text(), "gzip: invalid header");
}

// The trailer of every member is checked: a wrong CRC-32 or length is
// refused with an error that says which.
TEST(Gzip, TrailerMismatchIsRefused) {
  // Noise followed by a long run gives 103000 bytes in all, part incompressible and part highly
  // compressible.
  const std::string data = Noise(3000) + std::string(100000, 'z');
  const std::string gz = test::Gzip(data);
  // The trailer is the CRC-32 and then the length, four little-endian bytes each, so 8 to 5 from
  // the end hit the CRC and 4 to 1 the length. For example, flip(gz, 4) turns the length 103000
  // (0x19258) into 102984 (0x19248).
  auto flip = [](std::string s, size_t from_end) {
    s[s.size() - from_end] ^= 0x10;
    return s;
  };
  const char* crc = "gzip: CRC-32 of the data does not match its trailer";
  const char* length = "gzip: length of the data does not match its trailer";
  struct Case {
    const char* what;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"crc", flip(gz, 8), crc},
      {"crc, high byte", flip(gz, 5), crc},
      {"length", flip(gz, 4), length},
      {"length, high byte", flip(gz, 1), length},
      {"second member's crc", gz + flip(gz, 7), crc},
      {"second member's length", gz + flip(gz, 2), length},
  };
  for (auto& c : cases) {
    // Reads of 5 bytes cannot take in the 8-byte trailer at once, so it has to be put together
    // across reads.
    for (size_t chunk : {size_t{5}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.what) + " in reads of " + std::to_string(chunk));
      auto out = Gunzip(c.bytes, chunk);
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().text(), c.text);
      EXPECT_EQ(out.error().kind(), ErrorKind::kFormat);
    }
  }
}

// The engines buffer output of their own; whatever the caller's read size,
// the stream comes out whole.
TEST(Gzip, AnyReadSizeGivesTheSameBytes) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "line " + std::to_string(i % 977) + "\n";
  const std::string data = Noise(300000) + text;  // several input buffers
  // Level 0 stores the data, while 1 and 9 compress it quickly and thoroughly, which gives the
  // decoder different kinds of blocks.
  for (int level : {0, 1, 9}) {
    const std::string gz = test::Gzip(data, level);
    // The data is below 400000 bytes, so 1 MiB has room for all of it, and a read of 1 leaves
    // output waiting inside the stream after nearly every call.
    for (size_t read : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", reads of " + std::to_string(read));
      StringSource src(gz);
      auto stream = OpenGzip(src);
      ASSERT_TRUE(stream.ok()) << stream.error().text();
      auto out = test::ReadAll(**stream, read);
      ASSERT_TRUE(out.ok()) << out.error().text();
      EXPECT_TRUE(*out == data);
    }
  }
}

TEST(Gzip, SourceErrorsPassUnchanged) {
  // Noise does not shrink, so byte 400000 lies inside the compressed data: the open succeeds and
  // the failure comes in mid-stream.
  StringSource src(test::Gzip(Noise(600000)), SIZE_MAX, /*fail_at=*/400000);
  auto stream = OpenGzip(src);
  ASSERT_TRUE(stream.ok());
  auto out = test::ReadAll(**stream);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "source: read failed");
}

}  // namespace
}  // namespace velk::archive
