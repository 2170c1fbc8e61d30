#include "sys/proxy.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "sys/env.h"

namespace velk::sys {
namespace {

using text::ToLowerAscii;
using text::Trim;

// An empty variable counts as unset, so the lower-case one still gets its turn. With neither set,
// the result has the lower-case name and an empty value.
ProxyVar FirstSet(const char* upper, const char* lower) {
  std::string value = Getenv(upper);
  if (!value.empty()) return {upper, value};
  return {lower, Getenv(lower)};
}

bool ParseIPv4(std::string_view s, uint32_t& out) {
  uint32_t value = 0;
  int parts = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // At most three digits: "0001" is no address part, though its value fits.
    std::optional<uint64_t> n = part.size() > 3 ? std::nullopt : text::ParseDecimal(part, 255);
    if (!n) return false;
    value = value << 8 | static_cast<uint32_t>(*n);
    ++parts;
    if (dot == std::string_view::npos) break;
    s = s.substr(dot + 1);
  }
  if (parts != 4) return false;
  out = value;
  return true;
}

bool IsLoopback(const std::string& host) {
  uint32_t ip = 0;
  if (ParseIPv4(host, ip)) return (ip >> 24) == 127;
  if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") {
    return true;
  }
  constexpr std::string_view kSuffix = ".localhost";
  return host.size() > kSuffix.size() &&
         host.compare(host.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// One NO_PROXY entry against the request's host and port: "*", a domain
// that matches itself and its subdomains (a leading "." or "*." changes
// nothing), an IP address, an IPv4 network in CIDR form, each optionally
// with ":port".
bool EntryMatches(std::string_view entry, const UrlParts& url) {
  if (entry == "*") return true;
  std::string_view host = entry;
  std::string_view port;
  // Brackets set an IPv6 address apart from its port: "[::1]:80" gives host "::1" and port "80".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty() && rest[0] == ':') port = rest.substr(1);
  } else if (size_t colon = host.rfind(':');
             colon != std::string_view::npos &&
             host.find(':') == colon) {  // more than one colon: bare IPv6
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // An entry without a port holds for every port.
  if (!port.empty() && port != std::to_string(url.port)) return false;

  uint32_t url_ip = 0;
  bool url_is_v4 = ParseIPv4(url.host, url_ip);
  if (size_t slash = host.find('/'); slash != std::string_view::npos) {
    uint32_t net = 0;
    std::string_view bits_text = host.substr(slash + 1);
    if (!url_is_v4 || !ParseIPv4(host.substr(0, slash), net)) return false;
    std::optional<uint64_t> bits =
        bits_text.size() > 2 ? std::nullopt : text::ParseDecimal(bits_text, 32);
    if (!bits) return false;
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately. For /8 the shift
    // is 24 and the mask 0xFF000000.
    uint32_t mask = *bits == 0 ? 0 : ~uint32_t{0} << (32 - *bits);
    return (url_ip & mask) == (net & mask);
  }
  if (host.substr(0, 2) == "*.") host.remove_prefix(2);
  while (!host.empty() && host[0] == '.') host.remove_prefix(1);
  // An entry of dots alone ends up empty here; as a suffix it would match any host that ends in a
  // dot.
  if (host.empty()) return false;
  if (host == url.host) return true;
  // IP literals match only exactly; names also match their subdomains.
  if (url_is_v4 || url.host.find(':') != std::string::npos) return false;
  // The size test comes first because the subtractions below would wrap for a shorter host. The
  // dot test keeps matches to whole labels: "example.com" covers "api.example.com", where index 15
  // - 11 - 1 = 3 is a dot, but not "badexample.com".
  return url.host.size() > host.size() &&
         url.host.compare(url.host.size() - host.size(), host.size(), host) == 0 &&
         url.host[url.host.size() - host.size() - 1] == '.';
}

bool Bypassed(const std::string& no_proxy, const UrlParts& url) {
  // The entries are views into this copy, so it has to outlive the loop.
  std::string list = ToLowerAscii(no_proxy);
  std::string_view rest = list;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = Trim(rest.substr(0, comma));
    if (!entry.empty() && EntryMatches(entry, url)) return true;
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hex digits after it stays as it is. Decoded text is not decoded again: "%2541"
// gives "%41".
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
        HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at ";" and blanks, skipping empty entries.
std::vector<std::string_view> ListEntries(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    size_t end = list.find_first_of("; \t\r\n");
    std::string_view entry = list.substr(0, end);
    if (!entry.empty()) out.push_back(entry);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return out;
}

// A bypass pattern against the host: "*" matches any run of characters.
// Iterative, with one point to come back to, so that no pattern can make
// the match take more than the product of the two lengths.
bool WildcardMatch(std::string_view pattern, std::string_view host) {
  size_t p = 0, h = 0, star = std::string_view::npos, resume = 0;
  while (h < host.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = h;
    } else if (p < pattern.size() && pattern[p] == host[h]) {
      ++p;
      ++h;
    } else if (star != std::string_view::npos) {
      // The last "*" takes one more character and matching restarts behind it. For "*.corp"
      // against "a.b.corp", the dot after "a" matches, "b" fails against "c", and the star grows
      // until it holds "a.b".
      p = star + 1;
      h = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool SystemBypassed(std::string_view bypass, const UrlParts& url) {
  const std::string host = UrlHost(url.host);
  for (std::string_view entry : ListEntries(bypass)) {
    std::string pattern = ToLowerAscii(entry);
    if (pattern == "<local>") {
      // IPv6 addresses have no dot either; the colon test keeps them from counting as local names.
      if (url.host.find('.') == std::string::npos && url.host.find(':') == std::string::npos) {
        return true;
      }
      continue;
    }
    // "http://name" and "name:port" narrow an entry to a scheme or a port.
    if (size_t scheme = pattern.find("://"); scheme != std::string::npos) {
      if (pattern.substr(0, scheme) != url.scheme) continue;
      pattern.erase(0, scheme + 3);
    }
    if (size_t colon = pattern.rfind(':');
        colon != std::string::npos && pattern.find(']') == std::string::npos &&
        pattern.find(':') == colon) {
      if (pattern.substr(colon + 1) != std::to_string(url.port)) continue;
      pattern.erase(colon);
    }
    if (WildcardMatch(pattern, host)) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<ProxyServer>> ProxyFromList(std::string_view list,
                                                 std::string_view bypass,
                                                 const UrlParts& url,
                                                 const std::string& source) {
  if (IsLoopback(url.host) || SystemBypassed(bypass, url)) {
    return std::optional<ProxyServer>();
  }
  std::string_view chosen;
  for (std::string_view entry : ListEntries(list)) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      // An entry without a scheme is only a fallback, and the search goes on: "a:80;https=b:81"
      // gives "b:81" for https and "a:80" for http.
      if (chosen.empty()) chosen = entry;
      continue;
    }
    if (ToLowerAscii(entry.substr(0, eq)) == url.scheme) {
      chosen = entry.substr(eq + 1);
      break;
    }
  }
  // Also reached by "https=" with nothing behind it, which means direct for that scheme even after
  // a plain entry.
  if (chosen.empty()) return std::optional<ProxyServer>();
  std::string text(chosen);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  Result<UrlParts> parts = SplitUrl(text);
  if (!parts.ok() || parts->scheme != "http") {
    return Error(source + " name a proxy that is not a valid http:// proxy",
                 ErrorKind::kFormat);
  }
  ProxyServer proxy;
  proxy.source = source;
  proxy.host = parts->host;
  proxy.port = parts->port;
  return std::optional<ProxyServer>(std::move(proxy));
}

ProxyEnv ProxyEnv::FromProcess() {
  return ProxyEnv{FirstSet("HTTP_PROXY", "http_proxy"),
                  FirstSet("HTTPS_PROXY", "https_proxy"),
                  FirstSet("NO_PROXY", "no_proxy")};
}

bool ProxyEnv::AnySet() const {
  // Trimmed as in ProxyFor, so a value of blanks counts as unset in both. NO_PROXY alone does not
  // count.
  return !Trim(http.value).empty() || !Trim(https.value).empty();
}

bool BypassesProxy(const UrlParts& url, const ProxyEnv& env) {
  return IsLoopback(url.host) || Bypassed(env.no_proxy.value, url);
}

std::string ProxyServer::Url() const {
  return "http://" + UrlHost(host) + ":" + std::to_string(port);
}

Result<std::optional<ProxyServer>> ProxyFor(const UrlParts& url,
                                            const ProxyEnv& env) {
  const ProxyVar& var = url.scheme == "https" ? env.https : env.http;
  std::string_view value = Trim(var.value);
  // Tested before the value is parsed, so a malformed proxy does not fail a request that goes
  // direct anyway.
  if (value.empty() || BypassesProxy(url, env)) {
    return std::optional<ProxyServer>();
  }
  std::string text(value);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  // The value may hold a password: messages name the variable only.
  std::string scheme = ToLowerAscii(text.substr(0, text.find("://")));
  // Only a real scheme is named: text before "://" that is not one may be
  // anything, a password included.
  const bool named = !scheme.empty() && scheme.size() <= 16 &&
                     scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") ==
                         std::string::npos;
  if (scheme != "http" && named) {
    return Error(var.name + " names a proxy with the scheme \"" + scheme +
                     "\"; only http:// proxies are supported",
                 ErrorKind::kFormat);
  }
  Result<UrlParts> parts = SplitUrl(text);
  if (!parts.ok()) {
    return Error(var.name + " does not hold a valid proxy URL",
                 ErrorKind::kFormat);
  }
  ProxyServer proxy;
  proxy.source = var.name;
  proxy.host = parts->host;
  proxy.port = parts->port;
  if (!parts->userinfo.empty()) {
    std::string_view info = parts->userinfo;
    // Split before decoding, so an encoded colon ("%3A") can be part of the user name. The first
    // colon separates, so "u:a:b" gives the password "a:b".
    size_t colon = info.find(':');
    proxy.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) {
      proxy.password = PercentDecode(info.substr(colon + 1));
    }
    // Set for a user name without a password too, so an empty password does not mean that there
    // are no credentials.
    proxy.has_credentials = true;
  }
  return std::optional<ProxyServer>(std::move(proxy));
}

}  // namespace velk::sys
