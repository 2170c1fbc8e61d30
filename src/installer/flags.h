// The command line: three flags, with the syntax, messages and usage text
// that users and scripts already know from the installer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk::installer {

struct Flags {
  std::string url;
  std::string dir;
  bool force = false;
};

struct ParsedFlags {
  enum class Outcome { kRun, kHelp, kBad };
  Outcome outcome = Outcome::kRun;
  Flags flags;
  std::string message;  // for kBad: the parse message, without line feed
};

// Parses the arguments after the program's name. `default_url` is the
// value of -url when it is not given. Every argument must be a flag or a
// flag's value: anything else, before or after "--", is kBad.
ParsedFlags ParseFlags(const std::vector<std::string>& args, std::string_view default_url);

// The usage text, every line ended by a line feed.
std::string UsageText(std::string_view program, std::string_view default_url);

}  // namespace velk::installer
