#include "installer/flags.h"

#include "base/text.h"

namespace velk::installer {
namespace {

ParsedFlags Bad(std::string message) {
  ParsedFlags p;
  p.outcome = ParsedFlags::Outcome::kBad;
  p.message = std::move(message);
  return p;
}

// The switch accepts exactly these spellings after "=".
int ParseBool(std::string_view v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) if (v == t) return 1;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) if (v == f) return 0;
  return -1;
}

}  // namespace

ParsedFlags ParseFlags(const std::vector<std::string>& args, std::string_view default_url) {
  ParsedFlags result;
  result.flags.url = std::string(default_url);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The installer takes no operands: a word that is not a flag is most
    // likely the rest of an unquoted path ("-dir ~/My Apps"), and going on
    // without it would install somewhere the user did not ask for.
    if (arg.size() < 2 || arg[0] != '-') return Bad("unexpected argument: " + arg);
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        // "--" ends the flags; nothing may follow it.
        if (i + 1 < args.size()) return Bad("unexpected argument: " + args[i + 1]);
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Bad("bad flag syntax: " + arg);
    }
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "force") {
      if (!has_value) {
        result.flags.force = true;
        continue;
      }
      int b = ParseBool(value);
      if (b < 0) {
        return Bad("invalid boolean value " + text::Quote(value) + " for -" + name +
                   ": parse error");
      }
      result.flags.force = b == 1;
      continue;
    }
    if (name == "url" || name == "dir") {
      if (!has_value) {
        if (i + 1 >= args.size()) return Bad("flag needs an argument: -" + name);
        value = args[++i];
      }
      (name == "url" ? result.flags.url : result.flags.dir) = value;
      continue;
    }
    if (name == "help" || name == "h") {
      result.outcome = ParsedFlags::Outcome::kHelp;
      return result;
    }
    return Bad("flag provided but not defined: -" + name);
  }
  return result;
}

std::string UsageText(std::string_view program, std::string_view default_url) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  out += "  -dir string\n    \tinstall directory (default: per-OS standard path)\n";
  out += "  -force\n    \twipe install dir before installing\n";
  out += "  -url string\n    \tmanifest URL";
  if (!default_url.empty()) out += " (default " + text::Quote(default_url) + ")";
  out += "\n";
  return out;
}

}  // namespace velk::installer
