#include "extract/screen.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "base/windows_names.h"
#include "extract/fold_case.h"

namespace velk::extract {
namespace {

using path::HasReservedWindowsElement;
using path::TrimTrailingDotsAndBlanks;
using path::WindowsNameProblem;
using text::IsAsciiLetter;

bool IsSlash(char c) { return c == '/' || c == '\\'; }

std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || IsSlash(p[i])) {
      out.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// In the POSIX flavor a backslash is an ordinary byte to the system, but an
// archive made on Windows means it as a separator.
std::string AsPosixName(std::string_view name) {
  std::string s(name);
  for (char& c : s) if (c == '\\') c = '/';
  return s;
}

}  // namespace

std::string FoldWindowsElement(std::string_view element) {
  std::string_view trimmed = TrimTrailingDotsAndBlanks(element);
  if (trimmed.empty()) trimmed = element;  // "..", kept as it is
  return FoldCase(trimmed);
}

Screen::Screen(path::Flavor flavor, std::string_view dest)
    : flavor_(flavor), dest_(dest), base_(path::Clean(flavor, dest)) {}

bool Screen::Contained(std::string_view p) const {
  if (p == base_) return true;
  const char sep = flavor_ == path::Flavor::kWindows ? '\\' : '/';
  return p.size() > base_.size() && p.compare(0, base_.size(), base_) == 0 &&
         p[base_.size()] == sep;
}

std::optional<std::string> Screen::PlainTarget(std::string_view name) const {
  if (name.starts_with("./")) name.remove_prefix(2);
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || base_.empty() || IsSlash(base_.back())) return std::nullopt;
  const char sep = flavor_ == path::Flavor::kWindows ? '\\' : '/';
  std::string target;
  target.reserve(base_.size() + 1 + name.size());
  target = base_;
  target.push_back(sep);
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && !IsSlash(name[i])) continue;
    const std::string_view element = name.substr(start, i - start);
    if (element.empty() || element == "." || element == "..") return std::nullopt;
    target.append(element);
    if (i < name.size()) target.push_back(sep);
    start = i + 1;
  }
  return target;
}

std::optional<std::string> Screen::Target(std::string_view name) const {
  if (flavor_ == path::Flavor::kWindows && HasReservedWindowsElement(name)) {
    return std::nullopt;
  }
  if (std::optional<std::string> plain = PlainTarget(name)) return plain;
  std::string target = path::Join(flavor_, {dest_, AsPosixName(name)});
  if (!Contained(target)) return std::nullopt;
  return target;
}

std::string Screen::Why(std::string_view name) const {
  if (flavor_ != path::Flavor::kWindows) return {};
  std::string_view problem = WindowsNameProblem(name);
  return problem.empty() ? std::string() : " (" + std::string(problem) + ")";
}

std::string Screen::WhyLink(std::string_view link_name) const {
  if (flavor_ != path::Flavor::kWindows) return {};
  // "C:\x" is refused for being absolute, not for its colon.
  if (link_name.size() >= 2 && IsAsciiLetter(link_name[0]) && link_name[1] == ':') return {};
  std::string_view problem = WindowsNameProblem(link_name);
  return problem.empty() ? std::string() : " (links to " + std::string(problem) + ")";
}

// Targets come from Target, which refuses every element that Windows
// would trim, so folding the whole path at once compares them as Key
// does, at one system call per file instead of one per element.
std::string Screen::FileKey(std::string_view target) const {
  return flavor_ == path::Flavor::kPosix ? std::string(target) : FoldCase(target);
}

void Screen::AddFile(std::string_view target) {
  // Eight bytes a file: sorted, with the newest few kept aside until they
  // are enough to be worth a merge.
  constexpr size_t kBatch = 4096;
  recent_files_.push_back(FileHash(target));
  if (recent_files_.size() < kBatch) return;
  std::sort(recent_files_.begin(), recent_files_.end());
  const auto middle = static_cast<std::ptrdiff_t>(files_.size());
  files_.insert(files_.end(), recent_files_.begin(), recent_files_.end());
  std::inplace_merge(files_.begin(), files_.begin() + middle, files_.end());
  recent_files_.clear();
}

size_t Screen::FileHash(std::string_view target) const {
  // The hash of FileKey(target), without its copy where that is the target.
  if (flavor_ == path::Flavor::kPosix) return std::hash<std::string_view>{}(target);
  return std::hash<std::string>{}(FileKey(target));
}

bool Screen::HasFile(std::string_view target) const {
  const size_t h = FileHash(target);
  return std::binary_search(files_.begin(), files_.end(), h) ||
         std::find(recent_files_.begin(), recent_files_.end(), h) != recent_files_.end();
}

bool Screen::Same(std::string_view a, std::string_view b) const {
  return FileKey(a) == FileKey(b);
}

std::string Screen::Key(std::string_view p) const {
  if (flavor_ == path::Flavor::kPosix) return std::string(p);
  std::string key;
  key.reserve(p.size());
  bool first = true;
  for (std::string_view e : Elements(p)) {
    if (!first) key.push_back('\\');
    first = false;
    key += FoldWindowsElement(e);
  }
  return key;
}

bool Screen::IsLink(std::string_view p) const {
  return !links_.empty() && links_.count(Key(p)) > 0;
}

bool Screen::AtOrBelowLink(std::string_view target) const {
  if (links_.empty()) return false;
  // Every entry is asked about and nearly all lie below no link: only a
  // folder on the way whose key is as long as a link's is looked up, by
  // its hash first, without a copy.
  const std::string folded = flavor_ == path::Flavor::kPosix ? std::string() : Key(target);
  const std::string_view key = flavor_ == path::Flavor::kPosix ? target : folded;
  const char sep = flavor_ == path::Flavor::kWindows ? '\\' : '/';
  for (size_t i = 1; i <= key.size() && i < link_lengths_.size(); ++i) {
    if ((i == key.size() || key[i] == sep) && link_lengths_[i]) {
      const std::string_view at = key.substr(0, i);
      if (link_hashes_.count(std::hash<std::string_view>{}(at)) > 0 &&
          links_.count(std::string(at)) > 0) {
        return true;
      }
    }
  }
  return false;
}

bool Screen::LinkAllowed(std::string_view target, std::string_view link_name) const {
  if (!link_name.empty() && IsSlash(link_name[0])) return false;
  if (link_name.size() >= 2 && IsAsciiLetter(link_name[0]) && link_name[1] == ':') return false;
  if (flavor_ == path::Flavor::kWindows && HasReservedWindowsElement(link_name)) return false;
  const std::string dir = path::Dir(flavor_, target);
  const std::string name = AsPosixName(link_name);
  if (!Contained(path::Join(flavor_, {dir, name}))) return false;

  // The test above reads ".." lexically. Through a link that this archive
  // made, ".." is the parent of wherever that link points, so a link name
  // that walks through one of them could be judged inside yet land outside
  // ("cur" -> "." then "par" -> "cur/.."). Such a walk is refused, and so
  // is the same pair made in the other order: a link where an earlier link
  // name walks. Ending on a link is fine: that link was judged from its own
  // directory.
  if (walked_.count(Key(target)) > 0) return false;
  bool through_link = false;
  Walk(dir, link_name, [&](const std::string& at) { through_link |= IsLink(at); });
  return !through_link;
}

template <class Visit>
void Screen::Walk(const std::string& dir, std::string_view link_name, Visit visit) const {
  const std::vector<std::string_view> elements = Elements(link_name);
  size_t last = elements.size();
  while (last > 0 && elements[last - 1].empty()) --last;
  std::string at = dir;
  for (size_t i = 0; i + 1 < last; ++i) {
    std::string_view e = elements[i];
    if (e.empty() || e == ".") continue;
    at = path::Join(flavor_, {at, std::string(e)});
    if (e != "..") visit(at);
  }
}

void Screen::AddLink(std::string_view target, std::string_view link_name) {
  std::string key = Key(target);
  link_hashes_.insert(std::hash<std::string>{}(key));
  if (link_lengths_.size() <= key.size()) link_lengths_.resize(key.size() + 1);
  link_lengths_[key.size()] = true;
  links_.insert(std::move(key));
  Walk(path::Dir(flavor_, target), link_name,
       [&](const std::string& at) { walked_.insert(Key(at)); });
}

}  // namespace velk::extract
