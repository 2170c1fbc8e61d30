// Payloads downloaded and unpacked side by side against a scripted server:
// whose fault a failure of the unpacking is (the transfer's or the
// archive's), that the unpacking starts over with the download, and which
// failure a run reports.
#include "installer/payload_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "installer/payload_jobs.h"
#include "support/archive_builder.h"
#include "support/fake_http.h"
#include "support/temp_folder.h"
#include "sys/fs.h"

namespace velk::installer {
namespace {

// The helpers of tests/support.
namespace support = velk::testing;

class PayloadJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = support::FreshTestFolder("velk-job-");
    options_.download.get = http_.Get();
    options_.download.retry.sleep = [](std::chrono::milliseconds) {};
    options_.download.columns = {};
    options_.err = [this](std::string_view s) { err_ += s; };
    options_.out = [this](std::string_view s) { out_ += s; };
  }
  void TearDown() override { (void)sys::RemoveAll(dir_); }

  void Fresh() {
    ASSERT_TRUE(sys::RemoveAll(dir_).ok());
    http_.Reset();
    err_.clear();
    out_.clear();
  }

  // The plans of payload `name`, served at its own URL.
  std::pair<DownloadEntry, ExtractEntry> Plan(const std::string& name, const std::string& digest) {
    const std::string archive = path::Join({dir_, ".cache", name + ".tar.gz"});
    return {
        DownloadEntry{name, Url(name), digest, archive},
        ExtractEntry{name, archive, path::Join({dir_, name}), path::Join({dir_, ".staging", name}),
                     name, "installed-" + name + ".list"}};
  }
  static std::string Url(const std::string& name) { return "http://example.test/" + name; }

  // One payload's job, run to its end; the run's own Cancel must come out
  // of it as it went in, whatever the job met.
  Status RunOne(const std::string& digest) {
    download::Cancel run;
    EndRequest stop(run);
    Status got = [&] {
      PayloadJobs jobs(stop);
      auto [d, e] = Plan("app", digest);
      jobs.Add(d, e);
      return jobs.Run(options_);
    }();
    EXPECT_FALSE(run.IsSet());
    return got;
  }

  std::string Staged(const std::string& rel) {
    auto got = sys::ReadFile(path::Join({dir_, ".staging", rel}), 1 << 24);
    return got.ok() ? *got : "<none>";
  }

  std::string dir_;
  support::FakeHttp http_;
  StageOptions options_;
  std::string err_;
  std::string out_;
  // An archive large enough to be still arriving while its start is
  // unpacked, compressed into real deflate blocks, so that flipped bytes
  // break the inflater where they are and not only the trailer's check.
  const std::string filler_ = [] {
    std::string hex;
    for (unsigned char c : support::Noise(100000, 7))
      hex += text::Printf("%02x%c", c, c % 32 ? ' ' : '\n');
    return hex;
  }();
  const std::string good_ = test::TarBuilder()
                                .File("app/main.py", "print(1)\n")
                                .File("app/filler.bin", filler_)
                                .End()
                                .gz();
};

// Whatever the transfer did on the way, once the digest agrees the
// unpacking has worked on exactly the verified bytes.
TEST_F(PayloadJobTest, TransfersThatGoWrongOnTheWayEndInTheVerifiedArchive) {
  const std::string stray = good_ + support::Noise(8192, 9);
  const std::string bad = support::Flipped(good_, good_.size() / 4);
  struct Case {
    const char* name;
    std::vector<support::Reply> replies;
  };
  const Case cases[] = {
      {"whole at once", {support::Whole(good_)}},
      {"stray bytes behind the archive, cut, then whole",
       {support::Cut(stray, good_.size() + 4096), support::Whole(good_)}},
      {"bytes flipped, cut, resumed, then from zero",
       {support::Cut(bad, good_.size() / 2, "\"e\""), support::Rest(bad, good_.size() / 2, "\"e\""),
        support::Whole(good_, "\"e\"")}},
      {"cut, resumed",
       {support::Cut(good_, good_.size() / 2, "\"e\""),
        support::Rest(good_, good_.size() / 2, "\"e\"")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    http_.Route(Url("app"), c.replies);
    Status got = RunOne(support::Sha256Hex(good_));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(out_, "\xe2\x80\xa2 Extracting app\n");
    EXPECT_EQ(Staged("app/app/filler.bin"), filler_);
    EXPECT_EQ(Staged("app/app/main.py"), "print(1)\n");
    EXPECT_NE(Staged("installed-app.list").find("app/filler.bin"), std::string::npos);
  }
}

// The unpacking fails on every one of these bodies; what is reported
// depends on how the download ends.
TEST_F(PayloadJobTest, TheDigestDecidesWhoseFaultAFailedUnpackingIs) {
  const std::string escaping = test::TarBuilder().File("../evil.py", "x").End().gz();
  const std::string bad = support::Flipped(good_, good_.size() / 4);
  const std::string url = Url("app");
  struct Case {
    const char* name;
    std::vector<support::Reply> replies;
    std::string digest;
    std::string error;
  };
  const Case cases[] = {
      {"the archive is bad: its digest agrees",
       {support::Whole(escaping)},
       support::Sha256Hex(escaping),
       "extract app: tar entry escapes dest: ../evil.py"},
      {"the transfer is bad: a mismatch",
       {support::Whole(bad), support::Whole(good_)},
       support::Sha256Hex(good_),
       "download app: sha256 mismatch for app: got " + support::Sha256Hex(bad) + ", expected " +
           support::Sha256Hex(good_)},
      {"the transfer never ends well",
       {support::Cut(bad, good_.size() / 2)},
       support::Sha256Hex(good_),
       "download app: download " + url + ": connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    http_.Route(url, c.replies);
    Status got = RunOne(c.digest);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(ChooseFailureTest, FirstOwnFailureInPayloadOrder) {
  const Error stopped("download a: stopped: another download failed", ErrorKind::kCancelled);
  const Error b("download b: GET returned 404");
  const Error c("extract c: gzip: invalid header");
  struct Case {
    std::vector<Status> outcomes;
    std::string want;  // empty: Ok
  };
  const Case cases[] = {
      {{Ok(), Ok(), Ok()}, ""},
      {{stopped, b, c}, b.text()},
      {{stopped, Ok(), c}, c.text()},
      {{c, b, stopped}, c.text()},
      {{Ok(), stopped, stopped}, stopped.text()},
  };
  for (const Case& cs : cases) {
    Status got = ChooseFailure(cs.outcomes);
    EXPECT_EQ(got.ok() ? "" : got.error().text(), cs.want);
  }
}

// A payload that fails by itself stops the one beside it, whose transfer
// would otherwise go on for ever; the stop is not what is reported.
TEST_F(PayloadJobTest, AFailureStopsTheOthersAndIsTheOneReported) {
  const std::string escaping = test::TarBuilder().File("../evil.py", "x").End().gz();
  support::Reply endless;
  endless.endless = true;
  struct Case {
    const char* name;
    support::Reply second;
    std::string digest;
    std::string error;
  };
  const Case cases[] = {
      {"a download fails", support::WithStatus(404), support::Sha256Hex(escaping),
       "download libs: GET " + Url("libs") + " returned 404"},
      {"an archive is bad", support::Whole(escaping), support::Sha256Hex(escaping),
       "extract libs: tar entry escapes dest: ../evil.py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    http_.Route(Url("python"), {endless});
    http_.Route(Url("libs"), {c.second});
    download::Cancel run;
    EndRequest stop(run);
    Status got = [&] {
      PayloadJobs jobs(stop);
      auto [d0, e0] = Plan("python", support::Sha256Hex("unused"));
      auto [d1, e1] = Plan("libs", c.digest);
      jobs.Add(d0, e0);
      jobs.Add(d1, e1);
      return jobs.Run(options_);
    }();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
    // Found before any payload reached its turn to be staged.
    EXPECT_EQ(out_, "");
    // The jobs stopped each other, not the run.
    EXPECT_FALSE(run.IsSet());
  }
}

// The user's request to end reaches transfers that would otherwise never
// end, whether it comes while they run or before the jobs were made.
TEST_F(PayloadJobTest, ARequestToEndStopsTheJobs) {
  support::Reply endless;
  endless.endless = true;
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "asked before" : "asked while they run");
    Fresh();
    http_.Route(Url("python"), {endless});
    http_.Route(Url("libs"), {endless});
    download::Cancel run;
    EndRequest stop(run);
    if (before) stop.Set();
    PayloadJobs jobs(stop);
    auto [d0, e0] = Plan("python", support::Sha256Hex("unused"));
    auto [d1, e1] = Plan("libs", support::Sha256Hex("unused"));
    jobs.Add(d0, e0);
    jobs.Add(d1, e1);
    std::jthread asker([&] {
      if (!before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.Set();
      }
    });
    Status got = jobs.Run(options_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::kCancelled) << got.error().text();
    EXPECT_TRUE(run.IsSet());
  }
}

}  // namespace
}  // namespace velk::installer
