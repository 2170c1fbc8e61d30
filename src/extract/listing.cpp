#include "extract/listing.h"

#include <algorithm>

#include "base/path.h"
#include "base/text.h"
#include "base/windows_names.h"
#include "extract/selection.h"
#include "sys/fs.h"

namespace velk::extract {
namespace {

constexpr std::string_view kHeader = "velk-listing 1\n";

Error AtLine(size_t line, std::string_view what) {
  return Error("line " + std::to_string(line) + ": " + std::string(what), ErrorKind::kFormat);
}

Error Bad(size_t line) { return AtLine(line, "not an entry this installer writes"); }

// A listing is read back from a folder anyone may write to, and the
// installer renames and deletes what it names: every path has to stay
// below the payload folder on the system that reads it. No file system we
// ship for takes a longer element (Linux counts bytes, Windows UTF-16
// units), and no runtime has paths of thousands of bytes.
constexpr size_t kMaxElement = 255;
constexpr size_t kMaxPathBytes = 4096;

// How long `element` is where its length is limited.
size_t ElementLength(path::Flavor flavor, std::string_view element) {
  if (flavor == path::Flavor::kPosix) return element.size();
  size_t units = 0;
  for (unsigned char c : element) {
    if ((c & 0xC0) != 0x80) ++units;  // each sequence's first byte
    if (c >= 0xF0) ++units;           // beyond the first plane: a surrogate pair
  }
  return units;
}

// A path as a message shows it: quoted, and cut where it is too long for
// one line.
std::string Shown(std::string_view p) {
  constexpr size_t kShown = 120;
  if (p.size() <= kShown) return text::Quote(p);
  return text::Quote(p.substr(0, kShown)) + "...";
}

// Why the path `p`, which is not empty, is not a clean relative path below
// the folder, said after the path itself; or empty.
std::string Flaw(path::Flavor flavor, std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return "holds a NUL byte";
  if (p.size() > kMaxPathBytes) {
    return "is longer than " + std::to_string(kMaxPathBytes) + " bytes";
  }
  const bool windows = flavor == path::Flavor::kWindows;
  if (windows) {
    if (p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\")) return "is a device path";
    if (p.starts_with("\\\\")) return "is a network path";
    if (p.size() >= 2 && text::IsAsciiLetter(p[0]) && p[1] == ':') return "names a drive";
  }
  if (p[0] == '/' || (windows && p[0] == '\\')) return "is absolute";
  if (windows && p.find('\\') != std::string_view::npos) {
    return "holds a backslash, which Windows reads as a separator";
  }
  // A ".." is refused wherever it stands; the message says whether it
  // would have left the folder, which is what a user has to look for.
  int depth = 0;
  bool climbs = false;
  for (std::string_view rest = p;;) {
    const size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (element.empty()) return "has an empty element";
    if (element == ".") return "has a \".\" element";
    if (element == "..") {
      if (--depth < 0) return "leads outside its folder";
      climbs = true;
    } else {
      ++depth;
    }
    if (ElementLength(flavor, element) > kMaxElement) {
      return "has an element longer than " + std::to_string(kMaxElement) +
             (windows ? " characters" : " bytes");
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (climbs) return "has a \"..\" element";
  if (windows) {
    if (std::string_view why = path::WindowsNameProblem(p); !why.empty()) {
      return "holds " + std::string(why);
    }
  }
  return {};
}

// Why `p` is not a clean relative path below the folder, or empty. The
// path is quoted only for a message: tens of thousands are read per run.
std::string PathProblem(path::Flavor flavor, std::string_view p) {
  if (p.empty()) return "an entry has an empty path";
  std::string flaw = Flaw(flavor, p);
  if (flaw.empty()) return flaw;
  return "the path " + Shown(p) + " " + flaw;
}

// "<seconds>.<nanoseconds>" or "-".
std::optional<std::optional<UnixTime>> ParseTime(std::string_view s) {
  if (s == "-") return std::optional<UnixTime>();
  const std::optional<UnixTime> time = ParseUnixTime(s);
  if (!time) return std::nullopt;
  return std::optional<UnixTime>(*time);
}

// One entry's line; the path starts `path_at` bytes into it.
size_t AppendLine(std::string& out, EntryType type, uint64_t size, std::optional<UnixTime> mtime,
                  std::string_view path, std::string_view link_target) {
  out += static_cast<char>(type);
  out += '\t';
  out += std::to_string(size);
  out += '\t';
  if (mtime) {
    AppendUnixTime(out, *mtime);
  } else {
    out += '-';
  }
  out += '\t';
  const size_t path_at = out.size();
  text::AppendEscaped(out, path);
  out += '\t';
  text::AppendEscaped(out, link_target);
  out += '\n';
  return path_at;
}

constexpr size_t kChunkBytes = 256 * 1024;

}  // namespace

std::string EncodeListing(const std::vector<ListedEntry>& entries) {
  std::string out(kHeader);
  out.reserve(entries.size() * 80);
  for (const ListedEntry& e : entries) {
    AppendLine(out, e.type, e.size, e.mtime, e.path, e.link_target);
  }
  return out;
}

Result<std::vector<ListedEntry>> DecodeListing(std::string_view text, path::Flavor flavor) {
  if (!text.starts_with(kHeader)) {
    return Error("not a listing of this installer", ErrorKind::kFormat);
  }
  text.remove_prefix(kHeader.size());
  std::vector<ListedEntry> entries;
  entries.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  // The order EncodeListing sorts in: by the path as it is written, escaped.
  std::string_view previous;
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
    ListedEntry e;
    if (fields[0].size() != 1) return Bad(line);
    switch (fields[0][0]) {
      case 'f': e.type = EntryType::kFile; break;
      case 'd': e.type = EntryType::kDirectory; break;
      case 'l': e.type = EntryType::kSymlink; break;
      default: return Bad(line);
    }
    auto size = text::ParseDecimal(fields[1]);
    auto time = ParseTime(fields[2]);
    auto path = text::Unescape(fields[3]);
    auto target = text::Unescape(fields[4]);
    if (!size || !time || !path || !target) return Bad(line);
    if (std::string problem = PathProblem(flavor, *path); !problem.empty()) {
      return AtLine(line, problem);
    }
    if (target->find('\0') != std::string::npos) {
      return AtLine(line, "the link target " + Shown(*target) + " holds a NUL byte");
    }
    if (!entries.empty() && fields[3] <= previous) {
      return AtLine(line, "the path " + Shown(*path) +
                              (fields[3] == previous ? " is listed twice" : " is out of order"));
    }
    previous = fields[3];
    e.size = *size;
    e.mtime = *time;
    e.path = std::move(*path);
    e.link_target = std::move(*target);
    entries.push_back(std::move(e));
  }
  return entries;
}

void Listing::Begin(std::string base) {
  base_ = std::move(base);
  text_.clear();
  lines_.clear();
}

void Listing::Reserve(size_t bytes, size_t lines) {
  text_.reserve(text_.size() + bytes);
  lines_.reserve(lines_.size() + lines);
}

void Listing::Add(std::string_view target, EntryType type, uint64_t size,
                  std::optional<UnixTime> mtime, std::string_view link_target) {
  const std::string rel = RelativeEntryPath(base_, target);
  if (rel.empty()) return;
  const size_t start = text_.size();
  const size_t path_at = AppendLine(text_, type, size, mtime, rel, link_target);
  lines_.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(path_at),
                    static_cast<uint32_t>(text_.find('\t', path_at) - path_at)});
}

void Listing::Append(Listing&& other) {
  const auto shift = static_cast<uint32_t>(text_.size());
  text_ += other.text_;
  for (Line l : other.lines_) {
    l.start += shift;
    l.path += shift;
    lines_.push_back(l);
  }
  other.text_.clear();
  other.lines_.clear();
}

void Listing::Emit(const std::function<void(std::string_view)>& sink) {
  const auto path_of = [&](const Line& l) {
    return std::string_view(text_).substr(l.path, l.path_size);
  };
  std::stable_sort(lines_.begin(), lines_.end(),
                   [&](const Line& a, const Line& b) { return path_of(a) < path_of(b); });
  sink(kHeader);
  for (size_t i = 0; i < lines_.size(); ++i) {
    // Of equal paths the last one written wins: it is what stands on disk.
    if (i + 1 < lines_.size() && path_of(lines_[i + 1]) == path_of(lines_[i])) continue;
    const size_t end = text_.find('\n', lines_[i].start) + 1;
    sink(std::string_view(text_).substr(lines_[i].start, end - lines_[i].start));
  }
  std::string().swap(text_);
  std::vector<Line>().swap(lines_);
}

std::string Listing::TakeText() {
  std::string out;
  Emit([&](std::string_view piece) { out += piece; });
  return out;
}

Status Listing::WriteTo(const std::string& path) {
  const auto fill = [&](sys::File& file) {
    std::string chunk;
    Status written;
    const auto flush = [&] {
      if (written.ok() && !chunk.empty()) written = file.Write(chunk);
      chunk.clear();
    };
    Emit([&](std::string_view line) {
      chunk += line;
      if (chunk.size() >= kChunkBytes) flush();
    });
    flush();
    return written;
  };
  return sys::WriteFile(path, fill, {.mode = sys::WriteMode::kSynced});
}

std::vector<ListedEntry> Listing::Take() {
  return DecodeListing(TakeText(), path::kNative).value();
}

}  // namespace velk::extract
