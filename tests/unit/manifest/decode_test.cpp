#include <gtest/gtest.h>

#include "manifest/manifest.h"

namespace velk::manifest {
namespace {

TEST(Decode, FullDocumentWithFoldedAndUnknownMembers) {
  auto m = Decode(R"( {"Version":"1.2.3","released_at":"2026-12-01","APP_URL":"https://a/app.tgz",
    "app_sha256":"ab","extra":{"deep":[1,2]},
    "platforms":{"windows-amd64":{"python_url":"p","PYTHON_SHA256":"ps","libs_url":"l",
                                  "libs_sha256":"ls","other":1},
                 "Windows-AMD64":null}} )");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Version, "1.2.3");
  EXPECT_EQ(m->ReleasedAt, "2026-12-01");
  EXPECT_EQ(m->AppURL, "https://a/app.tgz");
  EXPECT_EQ(m->AppSHA256, "ab");
  ASSERT_TRUE(m->Platforms.has_value());
  ASSERT_EQ(m->Platforms->size(), 2u);
  const PlatformManifest& w = m->Platforms->at("windows-amd64");
  EXPECT_EQ(w.PythonURL, "p");
  EXPECT_EQ(w.PythonSHA256, "ps");
  EXPECT_EQ(w.LibsURL, "l");
  EXPECT_EQ(w.LibsSHA256, "ls");
  // Platform keys keep their case; a null member gives an empty entry.
  EXPECT_EQ(m->Platforms->at("Windows-AMD64").PythonURL, "");
}

TEST(Decode, NullLeavesFieldsAndExactNameWinsOverFolded) {
  auto m = Decode(R"({"version":"a","Version":null,"VERSION":"b","platforms":{}})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Version, "b");  // members apply in document order
  EXPECT_TRUE(m->Platforms.has_value());
  EXPECT_TRUE(m->Platforms->empty());
  auto n = Decode("null");
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(n->Platforms.has_value());
  auto p = Decode(R"({"platforms":null})");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->Platforms.has_value());
}

TEST(Decode, Failures) {
  struct {
    const char* body;
    const char* contains;
  } cases[] = {
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"{} x", "syntax error"},
      {"{}{}", "syntax error"},
      {"[1]", "expected an object, found array"},
      {"\"s\"", "expected an object, found string"},
      {"true", "expected an object, found boolean"},
      {R"({"version":1})", "\"version\": expected a string, found number"},
      {R"({"app_url":{}})", "\"app_url\": expected a string, found object"},
      {R"({"platforms":[]})", "\"platforms\": expected an object, found array"},
      {R"({"platforms":{"k":"v"}})", "\"platforms\".\"k\": expected an object"},
      {R"({"platforms":{"k":{"libs_url":false}}})", "\"libs_url\": expected a string"},
      {R"({"version":"a")", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto m = Decode(c.body);
    ASSERT_FALSE(m.ok()) << c.body;
    EXPECT_NE(m.error().text().find(c.contains), std::string::npos)
        << c.body << " -> " << m.error().text();
    EXPECT_EQ(m.error().text().find("json.exception"), std::string::npos) << m.error().text();
  }
}

}  // namespace
}  // namespace velk::manifest
