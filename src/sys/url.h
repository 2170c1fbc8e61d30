// The little URL handling the HTTP client needs of its own: splitting an
// http(s) URL into the parts a connection is made from, and resolving a
// redirect's Location against the URL that answered with it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velk::sys {

struct UrlParts {
  std::string scheme;    // "http" or "https", lower case
  std::string userinfo;  // as written, without the '@'
  std::string host;      // lower case; an IPv6 literal without brackets
  int port = 0;          // the explicit port, or the scheme's default
  bool explicit_port = false;
  std::string target;    // path and query, never empty ("/" at least)
};

// Accepts absolute http and https URLs only; the fragment is dropped.
Result<UrlParts> SplitUrl(std::string_view url);

// The host as it goes into a URL or a Host header: IPv6 in brackets.
std::string UrlHost(const std::string& host);

// `url` fit to be shown: a user name and password before the host become
// "***" ("http://***@host/..."). Any other text comes back unchanged.
std::string RedactUrl(std::string_view url);

// `url` without its user name and password, for keeping on disk.
std::string WithoutUserinfo(std::string_view url);

// `ref` resolved against the absolute URL `base` (reference resolution
// with dot-segment removal).
std::string ResolveUrl(std::string_view base, std::string_view ref);

}  // namespace velk::sys
