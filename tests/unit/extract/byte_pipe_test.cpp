// The pipe between a download and the unpacking that reads from it, and
// TarGzStream over it.
#include "extract/byte_pipe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/path.h"
#include "extract/extract.h"
#include "support/archive_builder.h"
#include "sys/fs.h"

namespace velk::extract {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Reads everything until the end, in pieces of `piece`.
Result<std::string> Drain(BytePipe& pipe, size_t piece) {
  std::string got;
  std::string buf(piece, '\0');
  for (;;) {
    VELK_ASSIGN_OR_RETURN(size_t n, pipe.Read(buf));
    if (n == 0) return got;
    got.append(buf.data(), n);
  }
}

TEST(BytePipeTest, CarriesEveryByteInOrderThroughASmallRing) {
  const std::string data = Pattern(300007);
  BytePipe pipe(97);  // far smaller than the writes: each wraps around
  std::thread writer([&] {
    for (size_t at = 0; at < data.size(); at += 1013) {
      ASSERT_TRUE(pipe.Write(std::string_view(data).substr(at, 1013)));
    }
    pipe.CloseWrite();
  });
  Result<std::string> got = Drain(pipe, 61);
  writer.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, data);
}

TEST(BytePipeTest, AFailedStreamFailsTheReaderWhateverIsBuffered) {
  BytePipe pipe(64);
  ASSERT_TRUE(pipe.Write(std::string_view("abc")));
  pipe.Fail(Error("download broke"));
  char buf[8];
  Result<size_t> n = pipe.Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "download broke");
}

TEST(BytePipeTest, ClosingTheReadEndReleasesAWriterWaitingForRoom) {
  BytePipe pipe(16);
  bool accepted = true;
  std::thread writer([&] { accepted = pipe.Write(Pattern(1000)); });
  char buf[4];
  ASSERT_TRUE(pipe.Read(buf).ok());  // the writer is under way
  pipe.CloseRead();
  writer.join();
  EXPECT_FALSE(accepted);
  EXPECT_FALSE(pipe.Write(std::string_view("more")));
  EXPECT_FALSE(pipe.Read(buf).ok());
}

class TarGzStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dest_ = path::Join(
        {std::filesystem::temp_directory_path().string(),
         "velk-stream-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())});
    ASSERT_TRUE(sys::RemoveAll(dest_).ok());
    ASSERT_TRUE(sys::MakeDirs(dest_).ok());
  }
  void TearDown() override { (void)sys::RemoveAll(dest_); }

  // Unpacks `gz` fed from another thread in small writes; the writer ends
  // the stream only when `close` says so.
  Status Unpack(const std::string& gz, bool close) {
    BytePipe pipe(4096);
    std::thread writer([&] {
      for (size_t at = 0; at < gz.size(); at += 1000) {
        if (!pipe.Write(std::string_view(gz).substr(at, 1000))) return;
      }
      if (close) pipe.CloseWrite();
    });
    Status s = TarGzStream(pipe, dest_, {}, [&] { pipe.CloseRead(); });
    pipe.CloseRead();
    writer.join();
    return s;
  }

  std::string dest_;
};

TEST_F(TarGzStreamTest, UnpacksWhatStreamsIn) {
  const std::string big = Pattern(200000);
  test::TarBuilder b;
  b.Dir("a/").File("a/big.bin", big).File("a/small.txt", "hi").End();
  Status s = Unpack(test::Gzip(b.bytes()), true);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(sys::ReadFile(path::Join({dest_, "a", "big.bin"})).value(), big);
  EXPECT_EQ(sys::ReadFile(path::Join({dest_, "a", "small.txt"})).value(), "hi");
}

TEST_F(TarGzStreamTest, AFailureEndsItWhileTheStreamIsStillOpen) {
  // The escaping entry comes first; the stream then never ends by itself,
  // so only releasing the source lets the unpacking return.
  test::TarBuilder b;
  b.File("../evil.txt", "x").File("after.bin", Pattern(300000));
  Status s = Unpack(test::Gzip(b.bytes(), 0), false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "tar entry escapes dest: ../evil.txt");
}

}  // namespace
}  // namespace velk::extract
