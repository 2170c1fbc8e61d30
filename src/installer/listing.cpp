#include "installer/listing.h"

#include <algorithm>
#include <charconv>

#include "base/path.h"
#include "base/text.h"
#include "sys/fs.h"

namespace velk::installer {
namespace {

constexpr std::string_view kHeader = "velk-listing 1\n";

// Paths and link targets may hold any byte but NUL; the four that the
// format uses as separators are escaped.
void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

Error Bad(size_t line) {
  return Error("listing line " + std::to_string(line) + " is malformed", ErrorKind::kFormat);
}

// "<seconds>.<nanoseconds>" or "-".
std::optional<std::optional<UnixTime>> ParseTime(std::string_view s) {
  if (s == "-") return std::optional<UnixTime>();
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + dot, seconds);
  if (ec != std::errc() || end != s.data() + dot) return std::nullopt;
  auto nanos = text::ParseDecimal(s.substr(dot + 1), 999'999'999);
  if (!nanos) return std::nullopt;
  return std::optional<UnixTime>(UnixTime{seconds, static_cast<uint32_t>(*nanos)});
}

bool SameTime(UnixTime a, UnixTime b) {
  // Windows keeps times in steps of 100 ns.
  return a.seconds == b.seconds && a.nanoseconds / 100 == b.nanoseconds / 100;
}

sys::FileType TypeOnDisk(extract::EntryType t) {
  switch (t) {
    case extract::EntryType::kFile: return sys::FileType::kFile;
    case extract::EntryType::kDirectory: return sys::FileType::kDirectory;
    case extract::EntryType::kSymlink: return sys::FileType::kSymlink;
  }
  return sys::FileType::kOther;
}

}  // namespace

std::string ListingName(const platform::Payload& payload) {
  return std::string("installed-") + payload.folder + ".list";
}

std::string EncodeListing(const std::vector<extract::ListedEntry>& entries) {
  std::string out(kHeader);
  out.reserve(entries.size() * 80);
  for (const extract::ListedEntry& e : entries) {
    out += static_cast<char>(e.type);
    out += '\t';
    out += std::to_string(e.size);
    out += '\t';
    if (e.mtime) {
      out += text::Printf("%lld.%09u", static_cast<long long>(e.mtime->seconds),
                          e.mtime->nanoseconds);
    } else {
      out += '-';
    }
    out += '\t';
    AppendEscaped(out, e.path);
    out += '\t';
    AppendEscaped(out, e.link_target);
    out += '\n';
  }
  return out;
}

Result<std::vector<extract::ListedEntry>> DecodeListing(std::string_view text) {
  if (!text.starts_with(kHeader)) {
    return Error("not a listing of this installer", ErrorKind::kFormat);
  }
  text.remove_prefix(kHeader.size());
  std::vector<extract::ListedEntry> entries;
  entries.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  for (size_t line = 2; !text.empty(); ++line) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return Bad(line);
    std::string_view row = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    std::string_view fields[5];
    for (size_t i = 0; i < 5; ++i) {
      const size_t tab = i < 4 ? row.find('\t') : row.size();
      if (tab == std::string_view::npos) return Bad(line);
      fields[i] = row.substr(0, tab);
      row.remove_prefix(i < 4 ? tab + 1 : tab);
    }
    extract::ListedEntry e;
    if (fields[0].size() != 1) return Bad(line);
    switch (fields[0][0]) {
      case 'f': e.type = extract::EntryType::kFile; break;
      case 'd': e.type = extract::EntryType::kDirectory; break;
      case 'l': e.type = extract::EntryType::kSymlink; break;
      default: return Bad(line);
    }
    auto size = text::ParseDecimal(fields[1]);
    auto time = ParseTime(fields[2]);
    auto path = Unescape(fields[3]);
    auto target = Unescape(fields[4]);
    if (!size || !time || !path || path->empty() || !target) return Bad(line);
    e.size = *size;
    e.mtime = *time;
    e.path = std::move(*path);
    e.link_target = std::move(*target);
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<std::vector<extract::ListedEntry>> ReadListing(const std::string& path) {
  VELK_ASSIGN_OR_RETURN(std::string text, sys::ReadFile(path, sys::kListingReadLimit));
  auto entries = DecodeListing(text);
  if (!entries.ok()) return Error::Wrap("read " + path, entries.error());
  return entries;
}

Result<uint64_t> CountChanged(const std::string& folder,
                              const std::vector<extract::ListedEntry>& entries) {
  // Tens of thousands of lookups: the listing's paths are clean already
  // (they come from the entries as written), so they are only prefixed
  // with the folder, in the system's form.
  const char sep = path::kNative == path::Flavor::kWindows ? '\\' : '/';
  std::string p = path::Clean(folder) + sep;
  const size_t base = p.size();
  uint64_t changed = 0;
  for (const extract::ListedEntry& e : entries) {
    p.resize(base);
    p += e.path;
    if (sep != '/') std::replace(p.begin() + static_cast<std::ptrdiff_t>(base), p.end(), '/', sep);
    VELK_ASSIGN_OR_RETURN(sys::FileInfo info, sys::Stat(p));
    bool same = info.type == TypeOnDisk(e.type);
    if (same && e.type == extract::EntryType::kFile) {
      same = info.size == e.size && (!e.mtime || SameTime(info.mtime, *e.mtime));
    }
    if (!same) ++changed;
  }
  return changed;
}

}  // namespace velk::installer
