// Which proxy a request goes through, from the environment variables that
// command-line tools on every platform honour. One pure function decides,
// so that both builds route requests alike.
#pragma once

#include <optional>
#include <string>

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
};

struct ProxyServer {
  std::string host;      // lower case; IPv6 without brackets
  int port = 80;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded; never put into messages
  bool has_credentials = false;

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

}  // namespace velk::sys
