// The resume and restart rules of one verified download, against a scripted
// server: what each response leads to, and what the file, the sink and the
// next request get.
#include "download/download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "support/fake_http.h"
#include "support/temp_folder.h"
#include "sys/fs.h"

namespace velk::download {
namespace {

using testing::Cut;
using testing::FakeHttp;
using testing::Noise;
using testing::Reply;
using testing::Rest;
using testing::Sha256Hex;
using testing::Whole;
using testing::WithStatus;

constexpr const char* kUrl = "http://example.test/app.tar.gz";
constexpr const char* kLabel = "Velk app";

// What a sink was given: the body as it stands since its last Begin.
class RecordingSink : public BodySink {
 public:
  void Begin() override {
    ++begins;
    body.clear();
    ended = false;
  }
  void Take(std::span<const char> bytes) override {
    body.append(bytes.data(), bytes.size());
    if (on_take) on_take(body.size());
  }
  void End() override { ended = true; }

  int begins = 0;
  std::string body;
  bool ended = false;
  std::function<void(size_t)> on_take;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::FreshTestFolder("velk-download-");
    dest_ = path::Join({dir_, "app.tar.gz"});
    options_.get = http_.Get();
    options_.progress = TextSink([this](std::string_view s) { err_ += s; });
    options_.columns = {};
    options_.retry.sleep = [](std::chrono::milliseconds) {};
    options_.sink = &sink_;
  }
  void TearDown() override { (void)sys::RemoveAll(dir_); }

  // Back to the start, for the next case of a table.
  void Fresh() {
    ASSERT_TRUE(sys::RemoveAll(dir_).ok());
    http_.Reset();
    sink_ = RecordingSink();
    err_.clear();
  }

  Status Fetch(const std::string& digest) { return File(kUrl, dest_, digest, kLabel, options_); }

  std::vector<std::string> Ranges() {
    std::vector<std::string> out;
    for (const testing::Request& r : http_.requests()) out.push_back(r.Header("Range"));
    return out;
  }

  std::string Read(const std::string& p) {
    auto got = sys::ReadFile(p, 1 << 24);
    return got.ok() ? *got : "<none>";
  }

  std::string dir_;
  std::string dest_;
  FakeHttp http_;
  RecordingSink sink_;
  Options options_;
  std::string err_;
  const std::string data_ = Noise(100000, 1);
};

// After a body cut at 40000 bytes, resumed with its validator: what the
// server answers decides whether the file continues or starts over, and
// the sink starts over with it.
TEST_F(DownloadTest, WhatTheServerAnswersARangeWith) {
  const size_t cut = 40000;
  const std::string other = Noise(90000, 2);
  struct Case {
    const char* name;
    std::vector<Reply> then;
    std::string content;              // what the file holds in the end
    std::vector<std::string> ranges;  // of every request
    int begins;
  };
  const std::string range = "bytes=40000-";
  const Case cases[] = {
      {"206 at the right offset", {Rest(data_, cut, "\"a\"")}, data_, {"", range}, 1},
      {"200 to a range: the validator changed", {Whole(other, "\"b\"")}, other, {"", range}, 2},
      {"206 at another offset",
       {Rest(data_, cut - 10, "\"a\""), Whole(data_, "\"a\"")},
       data_,
       {"", range, ""},
       2},
      {"416", {WithStatus(416), Whole(data_, "\"a\"")}, data_, {"", range, ""}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::vector<Reply> replies = {Cut(data_, cut, "\"a\"")};
    replies.insert(replies.end(), c.then.begin(), c.then.end());
    http_.Route(kUrl, replies);
    Status got = Fetch(Sha256Hex(c.content));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(Read(dest_), c.content);
    EXPECT_EQ(Ranges(), c.ranges);
    EXPECT_EQ(http_.requests()[1].Header("If-Range"), "\"a\"");
    EXPECT_EQ(sink_.begins, c.begins);
    EXPECT_EQ(sink_.body, c.content);
    EXPECT_TRUE(sink_.ended);
    EXPECT_EQ(Read(dest_ + ".part"), "<none>");
    EXPECT_EQ(Read(dest_ + ".part.resume"), "<none>");
  }
}

TEST_F(DownloadTest, CutWithoutAValidatorStartsOverFromZero) {
  http_.Route(kUrl, {Cut(data_, 40000), Whole(data_)});
  Status got = Fetch(Sha256Hex(data_));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(sink_.begins, 2);
  EXPECT_EQ(sink_.body, data_);
  EXPECT_EQ(err_.find("  retrying Velk app in 1s (attempt 2 of 4): download " + std::string(kUrl) +
                      ": connection reset by peer\n"),
            err_.find("  retrying"))
      << err_;
}

// A file stitched from two responses that disagrees with its digest is
// fetched once more from zero, the sink with it; only then is the
// mismatch the answer.
TEST_F(DownloadTest, StitchedFileThatDisagreesStartsOverOnce) {
  const std::string bad = testing::Flipped(data_, 20000);
  for (bool good_at_last : {true, false}) {
    SCOPED_TRACE(good_at_last);
    Fresh();
    http_.Route(kUrl, {Cut(bad, 40000, "\"a\""), Rest(bad, 40000, "\"a\""),
                       Whole(good_at_last ? data_ : bad, "\"a\"")});
    Status got = Fetch(Sha256Hex(data_));
    EXPECT_EQ(Ranges(), (std::vector<std::string>{"", "bytes=40000-", ""}));
    EXPECT_NE(err_.find("  retrying Velk app from the start: sha256 mismatch for Velk app: got " +
                        Sha256Hex(bad)),
              std::string::npos)
        << err_;
    EXPECT_EQ(sink_.begins, 2);
    if (good_at_last) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(Read(dest_), data_);
      EXPECT_TRUE(sink_.ended);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), "sha256 mismatch for Velk app: got " + Sha256Hex(bad) +
                                        ", expected " + Sha256Hex(data_));
      EXPECT_FALSE(sink_.ended);
      EXPECT_EQ(Read(dest_), "<none>");
      EXPECT_EQ(Read(dest_ + ".part"), "<none>");
    }
  }
}

TEST_F(DownloadTest, AWholeResponseThatDisagreesIsTheAnswer) {
  const std::string bad = Noise(100000, 3);
  http_.Route(kUrl, {Whole(bad, "\"a\""), Whole(data_, "\"a\"")});
  Status got = Fetch(Sha256Hex(data_));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "sha256 mismatch for Velk app: got " + Sha256Hex(bad) +
                                    ", expected " + Sha256Hex(data_));
  EXPECT_EQ(http_.requests().size(), 1u);
}

// A stop keeps what arrived; the next run resumes it, and its sink is
// given the bytes on disk first.
TEST_F(DownloadTest, CancelKeepsWhatArrivedForTheNextRunToResume) {
  Cancel cancel;
  options_.cancel = &cancel;
  sink_.on_take = [&](size_t n) {
    if (n >= 30000) cancel.Set();
  };
  Reply slow = Whole(data_, "\"a\"");
  http_.Route(kUrl, {slow});
  Status got = Fetch(Sha256Hex(data_));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::kCancelled);
  const std::string part = Read(dest_ + ".part");
  ASSERT_GE(part.size(), 30000u);
  ASSERT_LT(part.size(), data_.size());
  EXPECT_EQ(part, data_.substr(0, part.size()));

  FakeHttp next;
  next.Route(kUrl, {Rest(data_, part.size(), "\"a\"")});
  RecordingSink fresh;
  options_.get = next.Get();
  options_.cancel = nullptr;
  options_.sink = &fresh;
  got = Fetch(Sha256Hex(data_));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(next.requests().at(0).Header("Range"), "bytes=" + std::to_string(part.size()) + "-");
  EXPECT_EQ(fresh.begins, 1);
  EXPECT_EQ(fresh.body, data_);
  EXPECT_EQ(Read(dest_), data_);
}

}  // namespace
}  // namespace velk::download
