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
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

Result<std::string> Gunzip(std::string gz, size_t chunk = SIZE_MAX) {
  StringSource src(std::move(gz), chunk);
  VELK_ASSIGN_OR_RETURN(auto stream, OpenGzip(src));
  return test::ReadAll(*stream, 3000);
}

TEST(Gzip, DecompressesMembersBackToBackAsOneStream) {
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
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = Gunzip(c.gz, c.chunk);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(*out == c.want, true);
  }
}

TEST(Gzip, HeaderIsCheckedAtOpen) {
  std::string gz = test::Gzip("data");
  std::string named = gz;
  named[3] = 0x08;  // FNAME: a NUL-terminated name follows the fixed part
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
      {"corrupt data", corrupt, ErrorKind::kFormat},
  };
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
  char buf[10];
  auto n = (*stream)->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::string(buf, *n), "0123456789");
  auto again = (*stream)->Read(buf);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::kFormat);
  EXPECT_EQ(again.error().text(), "gzip: corrupt data: incorrect data check");
}

TEST(Gzip, SourceErrorsPassUnchanged) {
  StringSource src(test::Gzip(Noise(600000)), SIZE_MAX, /*fail_at=*/400000);
  auto stream = OpenGzip(src);
  ASSERT_TRUE(stream.ok());
  auto out = test::ReadAll(**stream);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "source: read failed");
}

}  // namespace
}  // namespace velk::archive
