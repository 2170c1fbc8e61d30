#include "base/windows_names.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/text.h"

namespace velk::path {
namespace {

bool IsDeviceName(std::string_view element) {
  // Windows looks at the part before the first dot, without trailing dots
  // and blanks: "nul", "NUL.txt", "Nul .tar.gz" and "nul..." all open NUL.
  std::string_view s = TrimTrailingDotsAndBlanks(element);
  s = s.substr(0, s.find('.'));
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  const std::string up = text::ToUpperAscii(s);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL",
                                                            "CONIN$", "CONOUT$"};
  for (std::string_view d : kPlain) {
    if (up == d) return true;
  }
  if (up.size() < 4) return false;
  std::string_view head = std::string_view(up).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  std::string_view tail = std::string_view(up).substr(3);
  if (tail.size() == 1 && text::IsAsciiDigit(tail[0])) return true;
  // Superscript one, two and three count as digits here.
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

std::string_view ElementProblem(std::string_view e) {
  if (e.empty() || e == "." || e == "..") return {};
  if (e.find(':') != std::string_view::npos)
    return "a name with a colon, which Windows reads as a drive or a stream";
  if (IsDeviceName(e)) return "a name Windows reserves for a device";
  // Windows drops these from a short path but keeps them in the long
  // (\\?\) form: one archive would give two different trees.
  if (e.back() == '.' || e.back() == ' ')
    return "a name ending in a dot or a blank, which Windows drops";
  return {};
}

}  // namespace

std::string_view TrimTrailingDotsAndBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

std::string_view WindowsNameProblem(std::string_view name) {
  while (true) {
    // Not find_first_of, which looks each byte up in its set with a call:
    // every name of an archive comes through here.
    const size_t slash = static_cast<size_t>(
        std::find_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; }) -
        name.begin());
    if (std::string_view problem = ElementProblem(name.substr(0, slash)); !problem.empty())
      return problem;
    if (slash == name.size()) return {};
    name.remove_prefix(slash + 1);
  }
}

bool HasReservedWindowsElement(std::string_view name) { return !WindowsNameProblem(name).empty(); }

}  // namespace velk::path
