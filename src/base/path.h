// Lexical path handling in two flavors. Both are compiled on every host so
// that the Windows rules are tested on Linux and the other way round; the
// rest of the program uses the native flavor through the short forms below.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velk::path {

enum class Flavor { kPosix, kWindows };

#ifdef _WIN32
inline constexpr Flavor kNative = Flavor::kWindows;
inline constexpr char kSeparator = '\\';
#else
inline constexpr Flavor kNative = Flavor::kPosix;
inline constexpr char kSeparator = '/';
#endif

bool IsSeparator(Flavor f, char c);

// The drive ("C:") or UNC share ("\\host\share") that starts a Windows path;
// always empty for POSIX paths.
std::string_view VolumeName(Flavor f, std::string_view p);

// Lexical clean: repeated separators collapse, "." elements go, ".." removes
// the element before it (never climbing above a root), slashes become
// backslashes on Windows; an empty result is ".".
std::string Clean(Flavor f, std::string_view p);

// Joins the non-empty elements with the separator and cleans the result. A
// later element never replaces an earlier one: "/x" or "C:\x" as a second
// element still lands below the first.
std::string Join(Flavor f, const std::vector<std::string>& elements);

// The path without its last element, cleaned, keeping its volume.
std::string Dir(Flavor f, std::string_view p);

// True when the path starts at a root ("/x", "C:\x", "\\host\share\x").
bool IsAbs(Flavor f, std::string_view p);

// "." or a path whose last element is "." ("x/.", "C:\x\."): removing
// such a tree would remove the folder it names from inside.
bool EndsInDotElement(Flavor f, std::string_view p);

inline std::string Clean(std::string_view p) { return Clean(kNative, p); }
inline std::string Join(std::initializer_list<std::string> elements) {
  return Join(kNative, std::vector<std::string>(elements));
}
inline std::string Dir(std::string_view p) { return Dir(kNative, p); }
inline bool IsAbs(std::string_view p) { return IsAbs(kNative, p); }
inline bool EndsInDotElement(std::string_view p) { return EndsInDotElement(kNative, p); }

}  // namespace velk::path
