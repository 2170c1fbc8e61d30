#include "sys/url.h"

#include <gtest/gtest.h>

namespace velk::sys {
namespace {

TEST(SplitUrl, Parts) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
  } cases[] = {
      {"http://a.example", "http", "a.example", 80, "/"},
      {"HTTPS://A.Example/P?q=1#frag", "https", "a.example", 443, "/P?q=1"},
      {"https://a.example:8443/x", "https", "a.example", 8443, "/x"},
      {"http://a.example:/x", "http", "a.example", 80, "/x"},
      {"http://a.example:00080/x", "http", "a.example", 80, "/x"},
      {"http://u:p@a.example/x", "http", "a.example", 80, "/x"},
      {"http://[::1]:81/x", "http", "::1", 81, "/x"},
      {"http://a.example?q", "http", "a.example", 80, "/?q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<UrlParts> p = SplitUrl(c.url);
    // The lines below read through p, so a failed split must end the test here.
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->target, c.target);
  }
  // A port may have five digits at most: 00080 above gives 80, but 000080 is refused. 0 and 65536
  // sit just outside the accepted range.
  for (const char* bad : {"", "a.example/x", "ftp://a.example/", "http:/x", "http://",
                          "http://:80/", "http://a:0/", "http://a:65536/", "http://a:000080/",
                          "http://a:8x/", "http://[::1/", "http://a b/", "http://a/\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SplitUrl(bad).ok());
  }
}

TEST(ResolveUrl, ReferenceResolution) {
  // A relative path replaces the last segment, d;p, so g lands in /b/c/. ../../../g climbs once
  // more than the two directories allow, and the extra step is dropped, giving /g.
  const char* base = "http://a/b/c/d;p?q";
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"HTTPS://b:1/x/../y", "HTTPS://b:1/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(ResolveUrl(base, c.ref), c.want);
  }
  // The base has no path, so a slash must be inserted or x would run into the port.
  EXPECT_EQ(ResolveUrl("http://h:1", "x"), "http://h:1/x");
  EXPECT_EQ(ResolveUrl("http://h:1/r/3", "/r/4"), "http://h:1/r/4");
}

TEST(Url, WithoutUserinfo) {
  // Userinfo ends at the last @ before the path, so a@b@h leaves h, while an @ in the query stays.
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@h/m.json", "https://h/m.json"},
      {"https://u@h:8443", "https://h:8443"},
      {"https://h/m.json?a=b@c", "https://h/m.json?a=b@c"},
      {"https://a@b@h/m", "https://h/m"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(WithoutUserinfo(url), want) << url;
}

}  // namespace

}  // namespace velk::sys
