#include "base/path.h"

#include "base/text.h"

namespace velk::path {
namespace {

// Length of a UNC volume "\\host\share" at the start of p, or 0.
size_t UncVolumeLength(std::string_view p) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (p.size() < 5 || !sep(p[0]) || !sep(p[1]) || sep(p[2])) return 0;
  // "\\?\" and "\\.\" device prefixes: the volume is the prefix plus the
  // next element ("\\?\C:" or "\\.\pipe").
  size_t n = 2;
  while (n < p.size() && !sep(p[n])) ++n;  // host
  if (n >= p.size()) return 0;
  ++n;
  if (n >= p.size() || sep(p[n])) return 0;
  while (n < p.size() && !sep(p[n])) ++n;  // share
  return n;
}

}  // namespace

bool IsSeparator(Flavor f, char c) {
  return c == '/' || (f == Flavor::kWindows && c == '\\');
}

bool EndsInDotElement(Flavor f, std::string_view p) {
  if (p == ".") return true;
  if (p.size() < 2 || p.back() != '.') return false;
  return IsSeparator(f, p[p.size() - 2]);
}

std::string_view VolumeName(Flavor f, std::string_view p) {
  if (f == Flavor::kPosix) return {};
  if (p.size() >= 2 && p[1] == ':' && text::IsAsciiLetter(p[0])) return p.substr(0, 2);
  return p.substr(0, UncVolumeLength(p));
}

bool IsAbs(Flavor f, std::string_view p) {
  if (f == Flavor::kPosix) return !p.empty() && p[0] == '/';
  std::string_view vol = VolumeName(f, p);
  if (vol.empty()) return false;
  if (vol.size() > 2) return true;  // UNC
  std::string_view rest = p.substr(vol.size());
  return !rest.empty() && IsSeparator(f, rest[0]);
}

std::string Clean(Flavor f, std::string_view original) {
  const char sep = f == Flavor::kWindows ? '\\' : '/';
  std::string vol(VolumeName(f, original));
  std::string_view p = original.substr(vol.size());
  if (f == Flavor::kWindows) {
    for (char& c : vol) if (c == '/') c = '\\';
  }
  if (p.empty()) {
    if (vol.size() <= 2) vol.push_back('.');  // a UNC share root stays as is
    return vol;
  }
  const bool rooted = IsSeparator(f, p[0]);
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] may not be backtracked over
  if (rooted) {
    out.push_back(sep);
    r = 1;
    dotdot = 1;
  }
  const size_t n = p.size();
  while (r < n) {
    if (IsSeparator(f, p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || IsSeparator(f, p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' &&
               (r + 2 == n || IsSeparator(f, p[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back(sep);
      }
      for (; r < n && !IsSeparator(f, p[r]); ++r) out.push_back(p[r]);
    }
  }
  // push_back, not `out = "."`: GCC 12 at -O3 inlines that assignment into
  // a memcpy it wrongly reports as overlapping (-Wrestrict, GCC bug 105329).
  if (out.empty()) out.push_back('.');
  if (f == Flavor::kWindows && vol.empty() && !rooted) {
    // A relative result whose first element holds a colon ("c:x" left over
    // after "a/../c:x") would read as a drive; keep it relative.
    size_t first_end = out.find(sep);
    std::string_view first = std::string_view(out).substr(0, first_end);
    if (first.find(':') != std::string_view::npos) out.insert(0, ".\\");
  }
  vol.append(out);
  return vol;
}

std::string Join(Flavor f, const std::vector<std::string>& elements) {
  const char sep = f == Flavor::kWindows ? '\\' : '/';
  std::string joined;
  bool any = false;
  for (const std::string& e : elements) {
    if (e.empty()) continue;
    if (!any) {
      joined = e;
      any = true;
      continue;
    }
    // Always a separator between elements, even after a lone drive "C:":
    // a later element goes below the earlier ones.
    if (!IsSeparator(f, joined.back())) joined.push_back(sep);
    joined += e;
  }
  if (!any) return "";
  if (f == Flavor::kWindows) {
    // Two elements must not fuse into a UNC volume ("\" + "\host\share").
    std::string_view first = elements.front();
    for (const std::string& e : elements) {
      if (!e.empty()) { first = e; break; }
    }
    if (UncVolumeLength(joined) > 0 && UncVolumeLength(first) == 0 &&
        !(first.size() >= 2 && IsSeparator(f, first[0]) &&
          IsSeparator(f, first[1]))) {
      // Drop the leading duplicate separator: "\" + "\x" is "\x".
      size_t i = 0;
      while (i + 1 < joined.size() && IsSeparator(f, joined[i + 1])) ++i;
      joined = joined.substr(i);
    }
  }
  return Clean(f, joined);
}

std::string Dir(Flavor f, std::string_view p) {
  std::string_view vol = VolumeName(f, p);
  size_t i = p.size();
  while (i > vol.size() && !IsSeparator(f, p[i - 1])) --i;
  std::string dir = Clean(f, p.substr(vol.size(), i - vol.size()));
  std::string v(vol);
  if (f == Flavor::kWindows) {
    for (char& c : v) if (c == '/') c = '\\';
  }
  if (dir == "." && v.size() > 2) return v;  // UNC volume
  v.append(dir);
  return v;
}

}  // namespace velk::path
