#include "installer/plans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path.h"
#include "manifest/manifest.h"
#include "platform/layout.h"

namespace velk::installer {
namespace {

// A manifest that gives every member the layout names a value of its own,
// in the part of the document the layout says, decoded as the installer
// decodes it: each plan must carry the values of its own payload's members.
TEST(Plans, EachPayloadFromTheMembersTheLayoutNames) {
  std::string top, entry;
  for (const platform::Payload& p : platform::kPayloads) {
    std::string& part = p.part == platform::ManifestPart::kRelease ? top : entry;
    part += std::string("\"") + p.url_member + "\": \"url of " + p.folder + "\", \"" +
            p.digest_member + "\": \"digest of " + p.folder + "\", ";
    // Every index but the app's has its digest: one without is not used.
    const std::string index = std::string(p.folder) + "_index_";
    part += "\"" + index + "url\": \"index of " + p.folder + "\", \"" + index + "size\": 5, ";
    if (p.part != platform::ManifestPart::kRelease) {
      part += "\"" + index + "sha256\": \"index digest of " + p.folder + "\", ";
    }
  }
  auto m = manifest::Decode("{" + top + "\"version\": \"1\", \"platforms\": {\"k\": {" + entry +
                            "\"unused\": null}}}");
  ASSERT_TRUE(m.ok()) << m.error().text();

  const std::string dir = path::Join({"base", "Velk"});
  const Plans plans = MakePlans(dir, *m, m->Platforms->at("k"));
  EXPECT_EQ(plans.cache, path::Join({dir, ".cache"}));
  ASSERT_EQ(plans.downloads.size(), platform::kPayloads.size());
  ASSERT_EQ(plans.extractions.size(), platform::kPayloads.size());
  ASSERT_EQ(PayloadNames().size(), platform::kPayloads.size());
  for (size_t i = 0; i < platform::kPayloads.size(); ++i) {
    const platform::Payload& p = platform::kPayloads[i];
    const DownloadEntry& d = plans.downloads[i];
    const ExtractEntry& e = plans.extractions[i];
    EXPECT_EQ(d.label, p.label);
    EXPECT_EQ(d.url, std::string("url of ") + p.folder);
    EXPECT_EQ(d.digest, std::string("digest of ") + p.folder);
    EXPECT_EQ(d.archive, path::Join({dir, ".cache", p.archive}));
    if (p.part == platform::ManifestPart::kRelease) {
      EXPECT_FALSE(d.index.has_value());
    } else {
      ASSERT_TRUE(d.index.has_value());
      EXPECT_EQ(d.index->url, std::string("index of ") + p.folder);
      EXPECT_EQ(d.index->digest, std::string("index digest of ") + p.folder);
      EXPECT_EQ(d.index->size, 5u);
      EXPECT_EQ(d.index->file, d.archive + ".index");
    }
    EXPECT_EQ(e.label, p.label);
    EXPECT_EQ(e.archive, d.archive);
    EXPECT_EQ(e.payload_dir, path::Join({dir, p.folder}));
    EXPECT_EQ(e.staging_dir, path::Join({dir, ".staging", p.folder}));
    EXPECT_EQ(PayloadNames()[i], p.folder);
  }
}

}  // namespace
}  // namespace velk::installer
