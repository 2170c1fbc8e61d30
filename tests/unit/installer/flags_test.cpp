/*
 * Runs argument lists through ParseFlags and compares the whole help text of UsageText. A table
 * row gives the arguments and what they must lead to: a run with its flags, a request for help, or
 * a refusal with its message. The loop compares flags only for a run and the message only for a
 * refusal, so for a help row the outcome alone counts.
 */
#include "installer/flags.h"

#include <gtest/gtest.h>

namespace velk::installer {
namespace {

using Outcome = ParsedFlags::Outcome;
// The usage test spells this URL out again in its expected text, so the two have to change
// together.
constexpr const char* kDefault = "https://downloads.velk.example/kelspire/manifest.json";

// Rows fill the members in this order and may stop early: {{}, Outcome::kRun} expects the default
// URL, no folder and no force. A refusal writes out url, dir and force only to reach its message.
struct Case {
  std::vector<std::string> args;
  Outcome outcome;
  std::string url = kDefault;
  std::string dir = "";
  bool force = false;
  std::string message = "";
};

// A flag that needs a value takes the next argument whatever it looks like, so "-dir" "-force"
// gives the folder "-force" and leaves force off. A boolean takes its value only behind "=", which
// makes the "false" in "-force" "false" a stray argument. The last of a repeated flag wins.
TEST(ParseFlags, Table) {
  const Case cases[] = {
      {{}, Outcome::kRun},
      {{"-dir"}, Outcome::kBad, kDefault, "", false, "flag needs an argument: -dir"},
      {{"-dir", "-force"}, Outcome::kRun, kDefault, "-force"},
      {{"-dir="}, Outcome::kRun, kDefault, ""},
      {{"--dir=x", "-url", "u"}, Outcome::kRun, "u", "x"},
      {{"-force", "false"}, Outcome::kBad, kDefault, "", false, "unexpected argument: false"},
      {{"-force=false"}, Outcome::kRun, kDefault, "", false},
      {{"-force=T", "-force=0"}, Outcome::kRun, kDefault, "", false},
      {{"-force=yes"}, Outcome::kBad, kDefault, "", false,
       "invalid boolean value \"yes\" for -force: parse error"},
      // An unquoted path with a blank: its second word, and every flag
      // after it, must not be dropped silently.
      {{"-dir", "/home/u/My", "Apps", "-force"}, Outcome::kBad, kDefault, "", false,
       "unexpected argument: Apps"},
      {{"-url", "u", "pos", "-force"}, Outcome::kBad, kDefault, "", false,
       "unexpected argument: pos"},
      {{"pos"}, Outcome::kBad, kDefault, "", false, "unexpected argument: pos"},
      {{""}, Outcome::kBad, kDefault, "", false, "unexpected argument: "},
      {{"-", "-force"}, Outcome::kBad, kDefault, "", false, "unexpected argument: -"},
      {{"--"}, Outcome::kRun},
      {{"-force", "--"}, Outcome::kRun, kDefault, "", true},
      {{"--", "-force"}, Outcome::kBad, kDefault, "", false, "unexpected argument: -force"},
      {{"--", "--"}, Outcome::kBad, kDefault, "", false, "unexpected argument: --"},
      {{"-dir", "--", "-force"}, Outcome::kRun, kDefault, "--", true},
      {{"-dir", "x", "-h", "pos"}, Outcome::kHelp},
      {{"-h"}, Outcome::kHelp},
      {{"-help"}, Outcome::kHelp},
      {{"--help"}, Outcome::kHelp},
      {{"-help=x"}, Outcome::kHelp},
      {{"-x"}, Outcome::kBad, kDefault, "", false, "flag provided but not defined: -x"},
      {{"---x"}, Outcome::kBad, kDefault, "", false, "bad flag syntax: ---x"},
      {{"-=x"}, Outcome::kBad, kDefault, "", false, "bad flag syntax: -=x"},
      {{"-dir", "a", "-dir", "b"}, Outcome::kRun, kDefault, "b"},
      {{"-url="}, Outcome::kRun, "", ""},
      {{"-url", "-dir"}, Outcome::kRun, "-dir", ""},
      {{"-url", "-dir", "x"}, Outcome::kBad, kDefault, "", false, "unexpected argument: x"},
      {{"-dir=a=b"}, Outcome::kRun, kDefault, "a=b"},
      {{"-force", "-x"}, Outcome::kBad, kDefault, "", false,
       "flag provided but not defined: -x"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    ParsedFlags p = ParseFlags(c.args, kDefault);
    EXPECT_EQ(p.outcome, c.outcome) << shown;
    if (c.outcome == Outcome::kRun) {
      EXPECT_EQ(p.flags.url, c.url) << shown;
      EXPECT_EQ(p.flags.dir, c.dir) << shown;
      EXPECT_EQ(p.flags.force, c.force) << shown;
    }
    if (c.outcome == Outcome::kBad) {
      EXPECT_EQ(p.message, c.message) << shown;
    }
  }
}

// Descriptions stand on their own line behind four blanks and a tab, and only -url shows a quoted
// default.
TEST(UsageText, ByteForByte) {
  EXPECT_EQ(UsageText("velk-installer", kDefault),
            "Usage of velk-installer:\n"
            "  -dir string\n"
            "    \tinstall directory (default: per-OS standard path)\n"
            "  -force\n"
            "    \twipe install dir before installing\n"
            "  -url string\n"
            "    \tmanifest URL (default "
            "\"https://downloads.velk.example/kelspire/manifest.json\")\n");
}

}  // namespace
}  // namespace velk::installer
