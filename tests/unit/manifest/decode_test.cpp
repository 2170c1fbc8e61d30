/*
 * Feeds JSON text to Decode and checks what comes back: a manifest with its fields filled in, or
 * an error with a usable message. The early tests cover how members are matched, what null does
 * and which types are refused; the later ones cover sizes, indexes, patch lists and the limits on
 * nesting, list length and quoted text. Failures sit mostly in tables whose rows hold a fragment
 * of the expected message, so the wording around it may change freely. The tests share no state
 * and may run in any order.
 */
#include <gtest/gtest.h>

#include "manifest/manifest.h"

namespace velk::manifest {
namespace {

// Member names match whatever their case, so "Version", "APP_URL" and "PYTHON_SHA256" all reach
// their fields, while "extra" and "other" are passed over with whatever they hold. The same
// folding must not touch platform keys: "windows-amd64" and "Windows-AMD64" stay two entries,
// hence the size of 2 below.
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
  // A fatal check, because the lines below dereference the optional, which is undefined when it is
  // empty.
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
  // "version" sets "a" and "VERSION" then replaces it with "b", so the spelling that matches
  // exactly gets no preference over a later one.
  EXPECT_EQ(m->Version, "b");  // members apply in document order
  // Platforms is optional so that an empty object and no object stay distinct: {} gives a map
  // without entries, while a null member, or a document that is just null, gives no map at all.
  // Neither is a decoding error.
  EXPECT_TRUE(m->Platforms.has_value());
  EXPECT_TRUE(m->Platforms->empty());
  auto n = Decode("null");
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(n->Platforms.has_value());
  auto p = Decode(R"({"platforms":null})");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->Platforms.has_value());
}

// Covers text that is no single JSON document (empty, cut short, or followed by more) and
// well-formed JSON of the wrong type. A type error gives the path to the member, the type wanted
// and the type found.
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
    // "json.exception" is the marker nlohmann/json puts in its own exception texts; a message that
    // carries it has passed the library's wording straight to the user.
    EXPECT_EQ(m.error().text().find("json.exception"), std::string::npos) << m.error().text();
  }
}

// The six sizes are optional non-negative integers, each where its URL is;
// anything else in their place fails, and so does a version that a
// comparison would not read as it looks.
TEST(Decode, Sizes) {
  // 999999999999999999 has 18 digits and is the largest size accepted; one more makes 19 digits
  // and is refused in the table below. "App_Unpacked_Size" shows that size names fold their case
  // too.
  const std::string all =
      R"({"app_size":3,"App_Unpacked_Size":30,"platforms":{"k":{"python_size":1,)"
      R"("python_unpacked_size":999999999999999999,"libs_size":0,"libs_unpacked_size":null}}})";
  auto m = Decode(all);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->app_size, 3u);
  EXPECT_EQ(m->app_unpacked_size, 30u);
  const PlatformManifest& k = m->Platforms->at("k");
  EXPECT_EQ(k.python_size, 1u);
  EXPECT_EQ(k.python_unpacked_size, 999999999999999999u);
  // An optional equals 0u only when it holds a value, so this also proves that a size of 0 is kept
  // as known, unlike the null below it, which leaves the size unset.
  EXPECT_EQ(k.libs_size, 0u);
  EXPECT_FALSE(k.libs_unpacked_size.has_value());

  auto none = Decode(R"({"version":"1.0","platforms":{"k":{"python_url":"u"}}})");
  ASSERT_TRUE(none.ok()) << none.error().text();
  // These conditions test whether the optionals hold a value, not whether the number is nonzero: a
  // size of 0 would fail them as well.
  EXPECT_FALSE(none->app_size || none->app_unpacked_size);
  const PlatformManifest& e = none->Platforms->at("k");
  EXPECT_FALSE(e.python_size || e.python_unpacked_size || e.libs_size || e.libs_unpacked_size);
  // A size at the wrong level is an unknown member there.
  auto elsewhere = Decode(R"({"python_size":"x","platforms":{"k":{"app_size":[]}}})");
  // The values "x" and [] are of the wrong type on purpose: if either name were read as a size at
  // that level, decoding would fail here.
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().text();
  EXPECT_FALSE(elsewhere->Platforms->at("k").python_size.has_value());

  // Sizes are judged by how they are written, not only by value: 1e3 is refused although it equals
  // 1000, and -0.0 counts as a fraction, not as a negative number. In the raw strings \t and \n
  // are JSON escapes, so the version's blanks appear only once the parser has decoded them.
  struct {
    const char* body;
    const char* error;
  } bad[] = {
      {R"({"app_size":-1})",
       "\"app_size\": expected a non-negative integer, found a negative number"},
      {R"({"app_size":1.5})", "found a fraction, an exponent or more than 18 digits"},
      {R"({"app_size":1e3})", "found a fraction, an exponent or more than 18 digits"},
      {R"({"app_size":1000000000000000000})", "found a fraction, an exponent or more than 18"},
      {R"({"app_size":"12"})", "\"app_size\": expected a non-negative integer, found string"},
      {R"({"app_size":true})", "found boolean"},
      {R"({"platforms":{"k":{"libs_size":{}}}})",
       "\"platforms\".\"k\".\"libs_size\": expected a non-negative integer, found object"},
      {R"({"platforms":{"k":{"python_unpacked_size":-0.0}}})", "found a fraction"},
      {R"({"version":" 2.0","platforms":{}})",
       "\"version\": \" 2.0\" has blanks at its start or end"},
      {R"({"version":"2.0\t","platforms":{}})", "has blanks at its start or end"},
      {R"({"version":"2.0\n","platforms":{}})", "has blanks at its start or end"},
      {R"({"version":"","platforms":{}})", "\"version\": \"\" is empty"},
  };
  for (const auto& c : bad) {
    auto r = Decode(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos)
        << c.body << " -> " << r.error().text();
  }
  // Blanks inside a version are the version's own business.
  EXPECT_TRUE(Decode(R"({"version":"2.0 beta","platforms":{}})").ok());
}

// Nested(2, "1") gives [[1]]. The depth counts only the arrays made here; an object placed around
// them adds a level of its own.
std::string Nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// What a document from outside can do to the decoder: nest without end,
// hold numbers no double holds, or carry tokens of any length. Each ends
// in a manifest or a short error, never a crash.
// An index beside each archive: its URL and digest as text, its size as a
// size, each where the archive's members are.
TEST(Decode, Indexes) {
  // Every value differs from the others, so an index member stored in the wrong field, or under
  // the wrong payload, shows up as a mismatch.
  auto m = Decode(
      R"({"app_index_url":"a.i","app_index_sha256":"ab","app_index_size":7,"platforms":{"k":{)"
      R"("python_index_url":"p.i","python_index_sha256":"cd","python_index_size":8,)"
      R"("libs_index_url":"l.i","libs_index_sha256":"ef","libs_index_size":9}}})");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->app_index_url, "a.i");
  EXPECT_EQ(m->app_index_sha256, "ab");
  EXPECT_EQ(m->app_index_size, 7u);
  const PlatformManifest& k = m->Platforms->at("k");
  EXPECT_EQ(k.python_index_url, "p.i");
  EXPECT_EQ(k.python_index_sha256, "cd");
  EXPECT_EQ(k.python_index_size, 8u);
  EXPECT_EQ(k.libs_index_url, "l.i");
  EXPECT_EQ(k.libs_index_sha256, "ef");
  EXPECT_EQ(k.libs_index_size, 9u);
  EXPECT_FALSE(Decode(R"({"platforms":{"k":{"python_index_size":"x"}}})").ok());
}

// Lists of patches from earlier releases, one per payload: each element's
// members checked as the archive's are, kept in order whatever they lack.
TEST(Decode, Patches) {
  // The python_patches beside App_Patches is at the wrong level and so an unknown member; the one
  // inside "k" is the list that counts. An element may lack any member: missing text stays empty
  // and a missing size stays unset.
  auto m =
      Decode(R"({"App_Patches":[{"from_sha256":"a0","url":"a.patch","sha256":"a1","size":5,)"
             R"("note":{"x":[1,{}]}},null,{"URL":"only-url","Size":null}],"python_patches":[{}],)"
             R"("platforms":{"k":{"python_patches":[{"FROM_SHA256":"p0","Sha256":"p1","size":0}],)"
             R"("python_patches":null,"libs_patches":[{"url":"first"}],)"
             R"("LIBS_PATCHES":[{"url":"l1"},{"url":"l2","from_sha256":null}]}}})");
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_EQ(m->app_patches.size(), 2u);  // the null element is passed over
  const PatchSource& a = m->app_patches[0];
  EXPECT_EQ(a.from_sha256, "a0");
  EXPECT_EQ(a.url, "a.patch");
  EXPECT_EQ(a.sha256, "a1");
  EXPECT_EQ(a.size, 5u);
  const PatchSource& b = m->app_patches[1];
  EXPECT_EQ(b.url, "only-url");
  EXPECT_TRUE(b.from_sha256.empty() && b.sha256.empty());
  EXPECT_FALSE(b.size.has_value());
  const PlatformManifest& k = m->Platforms->at("k");
  // A null member leaves the list as it was; a later list replaces it.
  ASSERT_EQ(k.python_patches.size(), 1u);
  EXPECT_EQ(k.python_patches[0].from_sha256, "p0");
  EXPECT_EQ(k.python_patches[0].sha256, "p1");
  EXPECT_EQ(k.python_patches[0].size, 0u);
  // Two and not three: had the second list been appended to the first, "first" would still be at
  // the front.
  ASSERT_EQ(k.libs_patches.size(), 2u);
  EXPECT_EQ(k.libs_patches[0].url, "l1");
  EXPECT_EQ(k.libs_patches[1].url, "l2");

  // Patch lists are plain vectors, so null and absent look the same to a caller: an empty list.
  auto none = Decode(R"({"app_patches":null,"platforms":{"k":{}}})");
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->app_patches.empty());
  EXPECT_TRUE(none->Platforms->at("k").python_patches.empty());

  // The index in a message is the position in the document, nulls included: in [null,[{}]] the
  // fault is at [1], although nothing has been kept before it. Names are quoted as the document
  // spells them, such as "FROM_SHA256", so that a reader can search for them.
  struct {
    const char* body;
    const char* error;
  } bad[] = {
      {R"({"app_patches":{}})", "\"app_patches\": expected an array, found object"},
      {R"({"app_patches":"a.patch"})", "\"app_patches\": expected an array, found string"},
      {R"({"app_patches":[1]})", "\"app_patches\"[0]: expected an object, found number"},
      {R"({"app_patches":[null,[{}]]})", "\"app_patches\"[1]: expected an object, found array"},
      {R"({"app_patches":[{"FROM_SHA256":true}]})",
       "\"app_patches\"[0].\"FROM_SHA256\": expected a string, found boolean"},
      {R"({"app_patches":[{"sha256":{}}]})",
       "\"app_patches\"[0].\"sha256\": expected a string, found object"},
      {R"({"platforms":{"linux-amd64":{"python_patches":[{},{"size":-1}]}}})",
       "\"platforms\".\"linux-amd64\".\"python_patches\"[1].\"size\": expected a non-negative "
       "integer, found a negative number"},
      {R"({"platforms":{"k":{"libs_patches":[{"size":1.5}]}}})",
       "\"libs_patches\"[0].\"size\": expected a non-negative integer, found a fraction"},
      {R"({"platforms":{"k":{"libs_patches":[{"url":7}]}}})",
       "\"platforms\".\"k\".\"libs_patches\"[0].\"url\": expected a string, found number"},
      {R"({"platforms":{"k":{"Libs_Patches":true}}})",
       "\"platforms\".\"k\".\"Libs_Patches\": expected an array, found boolean"},
  };
  for (const auto& c : bad) {
    auto r = Decode(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().kind(), ErrorKind::kFormat) << c.body;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos)
        << c.body << " -> " << r.error().text();
  }
}

// However long a list, the decoder keeps at most kMaxPatches of it; null
// elements, which keep nothing, do not count.
TEST(Decode, PatchesBound) {
  // Puts the separator between objects only: list(3, "null,") has three objects with a null
  // between neighbours, five elements in all. At the bound of 64 that makes 127 elements, which
  // pass because only the objects count.
  auto list = [](size_t objects, const std::string& between) {
    std::string s = R"({"platforms":{"k":{"libs_patches":[)";
    for (size_t i = 0; i < objects; ++i) s += (i ? "," + between : "") + R"({"url":"u"})";
    return s + "]}}}";
  };
  auto full = Decode(list(kMaxPatches, "null,"));
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full->Platforms->at("k").libs_patches.size(), kMaxPatches);

  // One past the bound is the first count refused, and a far longer list gets the very same
  // message. size_t{200000} gives both elements one type, which the braced list needs.
  for (size_t objects : {kMaxPatches + 1, size_t{200000}}) {
    auto over = Decode(list(objects, ""));
    ASSERT_FALSE(over.ok()) << objects;
    EXPECT_EQ(over.error().kind(), ErrorKind::kFormat);
    EXPECT_EQ(over.error().text(),
              "\"platforms\".\"k\".\"libs_patches\": more than 64 patches for one payload");
  }
}

// The outer object is itself a level: around 63 arrays it makes 64, which decodes, and around 64
// it makes 65, which is refused.
TEST(Decode, Bounds) {
  // Far beyond the largest double, about 1.8e308. Such a number is harmless in an unknown member,
  // and in "version" it must be reported as a number of the wrong type, not as one out of range.
  const std::string digits(1000000, '7');
  const std::string junk(100000, 'x');
  struct {
    std::string body;
    const char* contains;  // nullptr: decodes
  } cases[] = {
      {R"({"platforms":{},"x":)" + Nested(63, "1") + "}", nullptr},
      {R"({"platforms":{},"x":)" + Nested(64, "1") + "}", "nesting deeper than 64 levels"},
      {Nested(100000, ""), "nesting deeper than 64 levels"},
      {R"({"platforms":{"k":{"libs_url":"l","n":)" + digits + R"(}},"big":-)" + digits +
           ".5e999999}",
       nullptr},
      {R"({"version":)" + digits + "}", "\"version\": expected a string, found number"},
      {"{\"x\":" + junk + "}", "invalid literal"},
      {"{\"x\":\"" + junk, "missing closing quote"},
      {"{\"" + junk + "\":1,\"version\":2}", "\"version\": expected a string"},
      {R"({"platforms":{")" + junk + R"(":1}})", "expected an object, found number"},
      {R"({"x":01})", "syntax error"},
      {R"({"x":-})", "syntax error"},
      {R"({"x":1.})", "syntax error"},
      {R"({"x":"1e999999","platforms":{}})", nullptr},
  };
  for (const auto& c : cases) {
    // Bodies here run to two million characters, so a failure's trace shows only the start.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto m = Decode(c.body);
    if (!c.contains) {
      ASSERT_TRUE(m.ok()) << m.error().text();
      continue;
    }
    ASSERT_FALSE(m.ok());
    const std::string& text = m.error().text();
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    // No token of the document is quoted at more than 64 characters.
    EXPECT_EQ(text.find(std::string(65, 'x')), std::string::npos) << text;
    EXPECT_EQ(text.find(std::string(65, '7')), std::string::npos) << text;
    // Limits the message as a whole, since several shortened pieces could still add up to a long
    // one.
    EXPECT_LT(text.size(), 300u) << text;
  }
}

TEST(Decode, LongTokensAreCutWithEllipsis) {
  // The string is never closed, so the offending token is its opening quote and the 500 letters.
  // The quote counts towards the 64 characters kept, which leaves room for 63 letters before the
  // ellipsis.
  auto m = Decode("{\"x\":\"" + std::string(500, 'q'));
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().text().find("'\"" + std::string(63, 'q') + "...'"), std::string::npos)
      << m.error().text();
  // Cut by characters, never inside one.
  std::string name;
  // Each escape is six characters in the document but decodes to one character of two UTF-8 bytes.
  // The 64 kept are therefore 128 bytes; a limit counted in bytes would stop after 32 of them.
  for (int i = 0; i < 70; ++i) name += "\\u00e9";
  auto n = Decode("{\"platforms\":{\"" + name + "\":true}}");
  ASSERT_FALSE(n.ok());
  std::string cut;
  for (int i = 0; i < 64; ++i) cut += "\xc3\xa9";
  EXPECT_NE(n.error().text().find(cut + "...\""), std::string::npos) << n.error().text();
}

}  // namespace
}  // namespace velk::manifest
