// Windows command-line quoting. Built on every host so that the rules are
// tested everywhere, not only under Wine.
#include "sys/process.h"

namespace velk::sys {

std::string QuoteWindowsArg(const std::string& arg) {
  bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
  std::string out;
  out.reserve(arg.size() + 2);
  if (quote) out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before a quote must be doubled, and the quote itself
      // escaped, or the parser ends the argument here.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  if (quote) {
    // Backslashes before the closing quote would otherwise escape it.
    out.append(backslashes * 2, '\\');
    out += '"';
  } else {
    out.append(backslashes, '\\');
  }
  return out;
}

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += QuoteWindowsArg(args[i]);
  }
  return line;
}

}  // namespace velk::sys
