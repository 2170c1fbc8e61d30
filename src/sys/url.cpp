/*
 * Cuts URLs into components and puts them back together without decoding any percent-escapes.
 * Parse is the common first step: SplitUrl checks its result and turns it into connection parts,
 * while ResolveUrl combines two results, cleans the path with RemoveDotSegments and writes the
 * text with Compose. RedactUrl and WithoutUserinfo go through UserinfoSpan instead, because they
 * need offsets into the original text. No state is kept between calls.
 */
#include "sys/url.h"

#include <optional>
#include <utility>

#include "base/text.h"

namespace velk::sys {
namespace {

using text::IsAsciiDigit;
using text::IsAsciiLetter;
using text::ToLowerAscii;

// The five components of a URI reference; `has_*` tells an absent
// component from an empty one, as resolution needs.
struct Reference {
  // Views into the text that was parsed, or into a string put in their place, which must outlive
  // the Reference.
  std::string_view scheme, authority, path, query;
  bool has_scheme = false, has_authority = false, has_query = false;
};

// Never fails: text that fits no other component ends up in `path`. The fragment goes first, so a
// ':', '/' or '?' after '#' cannot be taken for a delimiter.
Reference Parse(std::string_view s) {
  Reference r;
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    s = s.substr(0, hash);
  }
  // Only the first ':' can end a scheme, and all before it must be scheme characters. In "a/b:c"
  // the '/' stops the scan, so the whole text stays a path.
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0 && IsAsciiLetter(s[0])) {
    bool scheme = true;
    for (size_t i = 1; i < colon; ++i) {
      char c = s[i];
      if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
        scheme = false;
        break;
      }
    }
    if (scheme && s.substr(0, colon).find_first_of("/?") ==
                      std::string_view::npos) {
      r.scheme = s.substr(0, colon);
      r.has_scheme = true;
      s = s.substr(colon + 1);
    }
  }
  // Checked after the scheme is cut off, so "//host/x" without a scheme gets an authority too.
  if (s.substr(0, 2) == "//") {
    s = s.substr(2);
    size_t end = s.find_first_of("/?");
    r.authority = s.substr(0, end);
    r.has_authority = true;
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  size_t q = s.find('?');
  r.path = s.substr(0, q);
  if (q != std::string_view::npos) {
    r.query = s.substr(q + 1);
    r.has_query = true;
  }
  return r;
}

// Consumes `in` from the front while `out` collects finished segments, each with its leading '/'.
// For "/a/b/../c", `out` grows to "/a/b", the ".." cuts it back to "/a", and the result is "/a/c".
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      // Two of the three characters go; the remaining '/' begins the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment together with its '/'. With nothing left to drop `out` stays empty,
      // so "/../x" gives "/x" and cannot climb above the root.
      size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Searching from 1 keeps a leading '/' with its segment and consumes at least one character,
      // so the loop ends. Empty segments, as in "a//b", survive.
      size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view()
                                          : in.substr(next);
    }
  }
  return out;
}

// The text of a resolved reference: its scheme always (a resolved URL
// has one); an absent authority or query is left out, an empty one keeps
// its delimiter.
std::string Compose(const Reference& r) {
  std::string out(r.scheme);
  out += ':';
  if (r.has_authority) {
    out += "//";
    out += r.authority;
  }
  out += r.path;
  if (r.has_query) {
    out += '?';
    out += r.query;
  }
  return out;
}

bool ParsePort(std::string_view digits, int& port) {
  // Five digits at most: a port padded with zeros beyond that is refused.
  if (digits.size() > 5) return false;
  std::optional<uint64_t> value = text::ParseDecimal(digits, 65535);
  // Port 0 is refused like an unreadable number; `port` is written only on success.
  if (!value || *value < 1) return false;
  port = static_cast<int>(*value);
  return true;
}

}  // namespace

Result<UrlParts> SplitUrl(std::string_view url) {
  for (char c : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return Error("invalid URL: it contains a space or control character",
                   ErrorKind::kFormat);
    }
  }
  Reference r = Parse(url);
  if (!r.has_scheme) {
    return Error("invalid URL: no scheme (http:// or https://)",
                 ErrorKind::kFormat);
  }
  UrlParts parts;
  parts.scheme = ToLowerAscii(r.scheme);
  if (parts.scheme != "http" && parts.scheme != "https") {
    return Error("unsupported protocol scheme \"" + parts.scheme + "\"",
                 ErrorKind::kFormat);
  }
  if (!r.has_authority) return Error("invalid URL: no host", ErrorKind::kFormat);
  std::string_view authority = r.authority;
  // The last '@' counts, so "u:p@q@host" has the userinfo "u:p@q"; UserinfoSpan must follow the
  // same rule. This comes before the port search, which would otherwise find the ':' of a
  // password.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // Colons inside brackets belong to the address, so only text after ']' can hold a port:
  // "[::1]:8080" gives host "::1" and port "8080".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Error("invalid URL: unclosed [ in the host", ErrorKind::kFormat);
    }
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        return Error("invalid URL: bad text after the host",
                     ErrorKind::kFormat);
      }
      port = rest.substr(1);
      has_port = true;
    }
  } else if (size_t colon = authority.rfind(':');
             colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  if (host.empty()) return Error("invalid URL: no host", ErrorKind::kFormat);
  parts.host = ToLowerAscii(host);
  parts.port = parts.scheme == "https" ? 443 : 80;
  // An empty port ("host:") means the default, as browsers take it.
  if (has_port && !port.empty()) {
    if (!ParsePort(port, parts.port)) {
      return Error("invalid URL: bad port \"" + std::string(port) + "\"",
                   ErrorKind::kFormat);
    }
    // Also set when the port written equals the scheme's default, but not for "host:".
    parts.explicit_port = true;
  }
  parts.target = r.path.empty() ? "/" : std::string(r.path);
  if (r.has_query) {
    parts.target += '?';
    parts.target += r.query;
  }
  return parts;
}

// Puts back the brackets SplitUrl removed; a colon in the host marks an IPv6 literal.
std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

namespace {

// Where a user name and password stand in `url`: from the start of the
// authority up to its last '@' (not included), found the way a client
// splits the URL, so that what a request would send as credentials is
// exactly what is hidden or dropped.
std::optional<std::pair<size_t, size_t>> UserinfoSpan(std::string_view url) {
  size_t start = url.find("//");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view before = url.substr(0, start);
  size_t colon = before.find(':');
  if (colon == std::string_view::npos || colon + 1 != start ||
      before.find_first_of("/?#") != std::string_view::npos) {
    return std::nullopt;
  }
  start += 2;
  // Ending the authority here keeps an '@' in a path, query or fragment from counting as
  // credentials.
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{start, start + at};
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  auto span = UserinfoSpan(url);
  if (!span) return std::string(url);
  // The second part starts at the '@', which stays; WithoutUserinfo skips it with the + 1.
  return std::string(url.substr(0, span->first)) + "***" + std::string(url.substr(span->second));
}

std::string WithoutUserinfo(std::string_view url) {
  auto span = UserinfoSpan(url);
  if (!span) return std::string(url);
  return std::string(url.substr(0, span->first)) + std::string(url.substr(span->second + 1));
}

std::string ResolveUrl(std::string_view base_text, std::string_view ref_text) {
  const Reference base = Parse(base_text);
  const Reference ref = Parse(ref_text);
  std::string path;  // a path made anew, which `target` points into
  if (ref.has_scheme || ref.has_authority) {
    Reference target = ref;
    if (!ref.has_scheme) target.scheme = base.scheme;
    path = RemoveDotSegments(ref.path);
    target.path = path;
    return Compose(target);
  }
  Reference target = base;
  if (ref.path.empty()) {
    if (ref.has_query) {
      target.query = ref.query;
      target.has_query = true;
    }
    return Compose(target);
  }
  if (ref.path[0] == '/') {
    path = RemoveDotSegments(ref.path);
  } else {
    std::string merged;
    if (base.has_authority && base.path.empty()) {
      merged = "/";
    } else {
      // The base path counts up to its last '/': "../c" against "/a/b" merges to "/a/../c" and
      // becomes "/c".
      size_t slash = base.path.rfind('/');
      if (slash != std::string_view::npos) {
        merged = base.path.substr(0, slash + 1);
      }
    }
    merged += ref.path;
    path = RemoveDotSegments(merged);
  }
  target.path = path;
  // Once the reference has a path, the base query must not carry over, even if the reference has
  // none.
  target.query = ref.query;
  target.has_query = ref.has_query;
  return Compose(target);
}

}  // namespace velk::sys
