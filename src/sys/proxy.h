// Which proxy a request goes through, from the environment variables that
// command-line tools on every platform honour. One pure function decides,
// so that both builds route requests alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/url.h"

namespace velk::sys {

struct ProxyVar {
  std::string name;   // the variable it came from, for messages
  std::string value;
};

struct ProxyEnv {
  ProxyVar http;      // HTTP_PROXY, else http_proxy
  ProxyVar https;     // HTTPS_PROXY, else https_proxy
  ProxyVar no_proxy;  // NO_PROXY, else no_proxy

  static ProxyEnv FromProcess();
  // Whether HTTP_PROXY or HTTPS_PROXY is set: then the variables alone
  // decide, and the system's settings are not consulted.
  bool AnySet() const;
};

struct ProxyServer {
  std::string host;      // lower case; IPv6 without brackets
  int port = 80;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded; never put into messages
  bool has_credentials = false;
  // Where the proxy came from, for messages: "HTTPS_PROXY", or the
  // system's settings.
  std::string source;

  // "http://host:port", without credentials.
  std::string Url() const;
};

// The proxy for a request to `url`, or none for a direct connection.
// Requests to localhost and loopback addresses never use a proxy. A proxy
// value without a scheme means http://; other schemes than http are
// refused rather than ignored, so that traffic never leaves unproxied by
// surprise.
Result<std::optional<ProxyServer>> ProxyFor(const UrlParts& url,
                                            const ProxyEnv& env);

// The proxy that a Windows proxy list gives for `url`, as the system's
// settings hold it: "host:port" for every scheme, or per scheme
// "http=host:port;https=host:port" (entries apart by ";" or blanks; the
// first that serves the scheme wins). `bypass` lists hosts that go direct,
// "*" wildcards allowed, "<local>" for names without a dot. `source` says
// where the settings came from, for messages.
Result<std::optional<ProxyServer>> ProxyFromList(std::string_view list,
                                                 std::string_view bypass,
                                                 const UrlParts& url,
                                                 const std::string& source);

// Whether a request to `url` goes direct whatever proxy is configured:
// loopback hosts and the hosts that NO_PROXY lists.
bool BypassesProxy(const UrlParts& url, const ProxyEnv& env);

}  // namespace velk::sys
