#include "sys/proxy.h"

#include <gtest/gtest.h>

namespace velk::sys {
namespace {

struct Case {
  const char* url;
  const char* http_proxy;
  const char* https_proxy;
  const char* no_proxy;
  const char* want;  // proxy URL, "" for direct, "!" for an error
};

const Case kCases[] = {
    // Scheme picks the variable.
    {"http://a.example/x", "proxy:3128", "", "", "http://proxy:3128"},
    {"https://a.example/x", "proxy:3128", "", "", ""},
    {"https://a.example/x", "", "http://sec:8080", "", "http://sec:8080"},
    {"http://a.example/x", "", "http://sec:8080", "", ""},
    {"http://a.example/", " http://Proxy.Example ", "", "", "http://proxy.example:80"},
    {"http://a.example/", "http://[::1]:81/", "", "", "http://[::1]:81"},
    // Loopback never goes through a proxy.
    {"http://localhost:8080/", "p:1", "", "", ""},
    {"http://LOCALHOST/", "p:1", "", "", ""},
    {"http://app.localhost/", "p:1", "", "", ""},
    {"http://127.0.0.1:5000/", "p:1", "", "", ""},
    {"http://127.9.8.7/", "p:1", "", "", ""},
    {"http://[::1]:5000/", "p:1", "", "", ""},
    {"http://128.0.0.1/", "p:1", "", "", "http://p:1"},
    {"http://localhost.example/", "p:1", "", "", "http://p:1"},
    // NO_PROXY entries.
    {"http://a.example/", "p:1", "", "*", ""},
    {"http://a.example/", "p:1", "", "a.example", ""},
    {"http://b.a.example/", "p:1", "", "a.example", ""},
    {"http://b.a.example/", "p:1", "", ".a.example", ""},
    {"http://a.example/", "p:1", "", ".a.example", ""},
    {"http://b.a.example/", "p:1", "", "*.a.example", ""},
    {"http://ba.example/", "p:1", "", "a.example", "http://p:1"},
    {"http://a.example.org/", "p:1", "", "a.example", "http://p:1"},
    {"http://A.Example/", "p:1", "", " x.test , A.EXAMPLE ", ""},
    {"http://a.example/", "p:1", "", ",,", "http://p:1"},
    {"http://a.example/", "p:1", "", "**", "http://p:1"},
    {"http://a.example:8080/", "p:1", "", "a.example:8080", ""},
    {"http://a.example:8081/", "p:1", "", "a.example:8080", "http://p:1"},
    {"http://a.example/", "p:1", "", "a.example:80", ""},
    {"https://a.example/", "", "p:1", "a.example:80", "http://p:1"},
    {"http://10.1.2.3/", "p:1", "", "10.1.2.3", ""},
    {"http://10.1.2.3/", "p:1", "", "10.1.2.4", "http://p:1"},
    {"http://10.1.2.3/", "p:1", "", "2.3", "http://p:1"},
    {"http://10.1.2.3/", "p:1", "", "10.0.0.0/8", ""},
    {"http://11.1.2.3/", "p:1", "", "10.0.0.0/8", "http://p:1"},
    {"http://a.example/", "p:1", "", "10.0.0.0/8", "http://p:1"},
    // Leading zeros only within an address part's or a prefix length's width.
    {"http://10.1.2.3/", "p:1", "", "010.0.0.0/08", ""},
    {"http://10.1.2.3/", "p:1", "", "0010.0.0.0/8", "http://p:1"},
    {"http://10.1.2.3/", "p:1", "", "10.0.0.0/008", "http://p:1"},
    {"http://10.1.2.3/", "p:1", "", "10.0.0.0/33", "http://p:1"},
    {"http://[2001:db8::1]/", "p:1", "", "2001:db8::1", ""},
    {"http://[2001:db8::1]:81/", "p:1", "", "[2001:db8::1]:81", ""},
    {"http://[2001:db8::1]/", "p:1", "", "[2001:db8::1]:81", "http://p:1"},
    // Values that cannot be used are errors, not a silent direct route.
    {"http://a.example/", "socks5://p:1080", "", "", "!"},
    {"https://a.example/", "", "https://p:443", "", "!"},
    {"http://a.example/", "http://p:99999", "", "", "!"},
    {"http://a.example/", "http://", "", "", "!"},
};

TEST(ProxyFor, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.url) + " http=" + c.http_proxy + " https=" +
                 c.https_proxy + " no=" + c.no_proxy);
    Result<UrlParts> url = SplitUrl(c.url);
    ASSERT_TRUE(url.ok()) << url.error().text();
    ProxyEnv env{{"HTTP_PROXY", c.http_proxy},
                 {"HTTPS_PROXY", c.https_proxy},
                 {"NO_PROXY", c.no_proxy}};
    Result<std::optional<ProxyServer>> got = ProxyFor(*url, env);
    if (std::string(c.want) == "!") {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->has_value() ? (*got)->Url() : "", c.want);
  }
}

TEST(ProxyFor, CredentialsAreDecodedAndKeptOutOfMessages) {
  ProxyEnv env{{"http_proxy", "http://us%40er:p%3Ass@p.example:3128"}, {}, {}};
  Result<std::optional<ProxyServer>> got =
      ProxyFor(SplitUrl("http://a.example/").value(), env);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE((*got)->has_credentials);
  EXPECT_EQ((*got)->user, "us@er");
  EXPECT_EQ((*got)->password, "p:ss");
  EXPECT_EQ((*got)->Url(), "http://p.example:3128");

  env.http.value = "ftp://user:secret@p.example";
  got = ProxyFor(SplitUrl("http://a.example/").value(), env);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("http_proxy"), std::string::npos);
  EXPECT_EQ(got.error().text().find("secret"), std::string::npos);
}

TEST(ProxyFromList, WindowsSettingsTable) {
  struct {
    const char* url;
    const char* list;
    const char* bypass;
    const char* want;  // proxy URL, "" for direct, "!" for an error
  } cases[] = {
      {"https://a.example/", "corp:8080", "", "http://corp:8080"},
      {"http://a.example/", "corp", "", "http://corp:80"},
      {"https://a.example/", "http=h1:1;https=h2:2", "", "http://h2:2"},
      {"http://a.example/", "HTTP=h1:1 https=h2:2", "", "http://h1:1"},
      {"https://a.example/", "http=h1:1;ftp=f:21", "", ""},
      {"https://a.example/", "http=h1:1;any:9", "", "http://any:9"},
      {"https://a.example/", "first:1;second:2", "", "http://first:1"},
      {"https://a.example/", ";; ", "", ""},
      {"https://intranet/", "corp:8080", "<local>", ""},
      {"https://intranet.corp/", "corp:8080", "<local>", "http://corp:8080"},
      {"https://x.corp.example/", "corp:8080", "foo;*.CORP.example", ""},
      {"https://corp.example/", "corp:8080", "*.corp.example", "http://corp:8080"},
      {"https://10.1.2.3/", "corp:8080", "10.*", ""},
      {"https://a.example:8443/", "corp:8080", "a.example:443", "http://corp:8080"},
      {"https://a.example:8443/", "corp:8080", "a.example:8443", ""},
      {"http://a.example/", "corp:8080", "https://a.example", "http://corp:8080"},
      {"http://127.0.0.1:9/", "corp:8080", "", ""},
      {"https://a.example/", "socks=s:1080;https=socks://s:1", "", "!"},
      {"https://a.example/", "corp:99999", "", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " | " + c.list + " | " + c.bypass);
    Result<UrlParts> url = SplitUrl(c.url);
    ASSERT_TRUE(url.ok());
    auto got = ProxyFromList(c.list, c.bypass, *url, "the system's proxy settings");
    if (std::string(c.want) == "!") {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text().rfind("the system's proxy settings", 0), 0u);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->has_value() ? (*got)->Url() : "", c.want);
    if (got->has_value()) {
      EXPECT_EQ((*got)->source, "the system's proxy settings");
    }
  }
}

}  // namespace
}  // namespace velk::sys
