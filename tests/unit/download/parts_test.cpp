// Parts of a file by Range requests, against a scripted server: which
// requests go out, what the caller is handed, and which answers mean that
// the server does not serve parts.
#include "download/parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_http.h"

namespace velk::download {
namespace {

using testing::FakeHttp;
using testing::Noise;
using testing::Reply;
using testing::Whole;
using testing::WithStatus;

constexpr const char* kUrl = "http://example.test/python.tar.gz";

// A 206 with the bytes [first, last] of `data`, as a server answers a range.
Reply Range(const std::string& data, size_t first, size_t last) {
  // Both ends are inclusive, hence the + 1: 0 to 199 is 200 bytes.
  Reply r = Whole(data.substr(first, last - first + 1));
  r.status = 206;
  // The total after the slash is the size of the whole file, not of this range.
  r.content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                    std::to_string(data.size());
  return r;
}

// Runs Parts against the scripted server, collecting what the caller is handed in got_ and the
// progress and retry text in err_.
class PartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.get = http_.Get();
    options_.progress = TextSink([this](std::string_view s) { err_ += s; });
    options_.columns = {};
    // Retries go on at once instead of waiting out their delay.
    options_.retry.sleep = [](std::chrono::milliseconds) {};
  }

  Status Fetch(const std::vector<Piece>& pieces) {
    // A table calls this repeatedly, so pieces from an earlier case must not linger.
    got_.clear();
    return Parts(
        kUrl, data_.size(), pieces, "Python runtime",
        [this](size_t i, std::string bytes) {
          got_.emplace_back(i, std::move(bytes));
          return Ok();
        },
        options_);
  }

  std::vector<std::string> Ranges() {
    std::vector<std::string> out;
    for (const testing::Request& r : http_.requests()) out.push_back(r.Header("Range"));
    return out;
  }

  FakeHttp http_;
  Options options_;
  std::string err_;
  std::vector<std::pair<size_t, std::string>> got_;
  const std::string data_ = Noise(1000, 3);
};

TEST_F(PartsTest, PiecesThatTouchGoInOneRequestAndArriveWhole) {
  // The first two touch; the third stands apart. The first answer breaks
  // after the first piece: the retry asks for what is still missing.
  Reply cut = Range(data_, 0, 199);
  // The break falls 50 bytes into the second piece. The first is complete and is handed over,
  // while the second is fetched again from its own start at 100, not from 150.
  cut.cut_after = 150;
  http_.Route(kUrl, {cut, Range(data_, 100, 199), Range(data_, 500, 549)});
  // A piece is an offset and a length: {0, 100} ends where {100, 100} begins, so they merge into
  // bytes=0-199.
  Status s = Fetch({{0, 100}, {100, 100}, {500, 50}});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=0-199", "bytes=100-199", "bytes=500-549"}));
  // The retry must not hand over piece 0 a second time, nor the 50 bytes of the broken piece 1.
  ASSERT_EQ(got_.size(), 3u);
  EXPECT_EQ(got_[0], std::make_pair(size_t{0}, data_.substr(0, 100)));
  EXPECT_EQ(got_[1], std::make_pair(size_t{1}, data_.substr(100, 100)));
  EXPECT_EQ(got_[2], std::make_pair(size_t{2}, data_.substr(500, 50)));
  EXPECT_NE(err_.find("retrying Python runtime"), std::string::npos) << err_;
}

TEST_F(PartsTest, AnswersThatAreNotThePartsAskedFor) {
  Reply other_size = Range(data_, 0, 99);
  // The range is the one asked for, but the total contradicts the 1000 bytes the caller expects.
  other_size.content_range = "bytes 0-99/2000";
  // The right length at the wrong offset: 100 bytes, but starting at 10.
  Reply other_bytes = Range(data_, 10, 109);
  Reply no_range = Range(data_, 0, 99);
  no_range.content_range.clear();
  struct Case {
    const char* name;
    Reply reply;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"the whole file", Whole(data_), ErrorKind::kFormat},
      {"another total", other_size, ErrorKind::kFormat},
      {"other bytes", other_bytes, ErrorKind::kFormat},
      {"no Content-Range", no_range, ErrorKind::kFormat},
      {"not found", WithStatus(404), ErrorKind::kGeneric},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_.Reset();
    http_.Route(kUrl, {c.reply});
    Status s = Fetch({{0, 100}});
    ASSERT_FALSE(s.ok());
    // kFormat sets a server that does not serve the parts apart from a plain failure such as 404,
    // which stays kGeneric. The root is asked because outer errors may wrap it.
    EXPECT_EQ(s.error().root().kind(), c.kind) << s.error().text();
    EXPECT_TRUE(got_.empty());
  }
}

TEST_F(PartsTest, TransientStatusIsRetriedAndTheCallersFailureEndsIt) {
  http_.Route(kUrl, {WithStatus(503), Range(data_, 0, 99)});
  ASSERT_TRUE(Fetch({{0, 100}}).ok());
  EXPECT_EQ(Ranges().size(), 2u);

  // Reset also drops the recorded requests, so the count below starts from zero.
  http_.Reset();
  http_.Route(kUrl, {Range(data_, 0, 99), Range(data_, 300, 399)});
  // Called directly because the callback in Fetch only returns Ok. The pieces lie apart and need
  // two requests; the failure on the first piece must keep the second from going out.
  Status s = Parts(
      kUrl, data_.size(), {{0, 100}, {300, 100}}, "Python runtime",
      [](size_t, std::string) { return Status(Error("bad part", ErrorKind::kDigest)); }, options_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kDigest);
  EXPECT_EQ(Ranges().size(), 1u);
}

}  // namespace
}  // namespace velk::download
