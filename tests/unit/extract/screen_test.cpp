/*
 * Checks how a screen vets names from an archive before anything is written: where an entry lands,
 * whether a link may be made, and why a Windows name is refused. Target turns an archive name into
 * a full path below the destination or into nothing, and that path is what the other calls take.
 * AddFile and AddLink build up state in one Screen, which HasFile, AtOrBelowLink and LinkAllowed
 * then consult, so a link has to be added before later entries are judged against it. Most tests
 * run both path flavors, because letter case and reserved names count on Windows only.
 */
#include "extract/screen.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velk::extract {
namespace {

using path::Flavor;

// Converts to an empty optional, so a refused row reads differently from one that expects a path.
constexpr std::nullopt_t kRefused = std::nullopt;

struct TargetCase {
  Flavor flavor;
  std::string dest;
  std::string name;
  // The full path in the flavor's own separators, or empty when the name must be refused.
  std::optional<std::string> target;
};

// A name is judged by where it ends, after "." and ".." are resolved against the destination.
// Below "/d/out", "a/../../b.txt" ends at "/d/b.txt" and is refused, while "../python/x" below
// "/d/python" comes back inside. "../python2/x" shares the leading text "/d/python" but not the
// folder, so a bare prefix comparison would wrongly pass it. A leading slash does not make a name
// absolute: "/etc/x" lands at "/d/out/etc/x".
TEST(ScreenTest, TargetsLandBelowTheDestinationOrAreRefused) {
  const std::vector<TargetCase> cases = {
      {Flavor::kPosix, "/d/out", "a/b.txt", "/d/out/a/b.txt"},
      {Flavor::kPosix, "/d/out", "./lib/x.py", "/d/out/lib/x.py"},
      {Flavor::kPosix, "/d/out", "./lib/", "/d/out/lib"},
      {Flavor::kPosix, "/d/out", "a//b/./c/", "/d/out/a/b/c"},
      {Flavor::kPosix, "/d/out", "./../out/x", "/d/out/x"},
      {Flavor::kPosix, "/", "x", kRefused},
      {Flavor::kPosix, "/d/out", "./", "/d/out"},
      {Flavor::kPosix, "/d/out", ".", "/d/out"},
      {Flavor::kPosix, "/d/out", "a/../b.txt", "/d/out/b.txt"},
      {Flavor::kPosix, "/d/out", "a/../../b.txt", kRefused},
      {Flavor::kPosix, "/d/out", "../evil.txt", kRefused},
      {Flavor::kPosix, "/d/out", "..", kRefused},
      {Flavor::kPosix, "/d/out", "/etc/x", "/d/out/etc/x"},
      {Flavor::kPosix, "/d/out/", "x", "/d/out/x"},
      // A backslash separates here too: the archive means it that way.
      {Flavor::kPosix, "/d/out", "a\\b.txt", "/d/out/a/b.txt"},
      {Flavor::kPosix, "/d/out", "..\\evil.txt", kRefused},
      {Flavor::kPosix, "/d/out", "a\\..\\..\\b", kRefused},
      {Flavor::kPosix, "/d/out", "C:\\x", "/d/out/C:/x"},
      // Out and back in again is inside.
      {Flavor::kPosix, "/d/python", "../python/x", "/d/python/x"},
      {Flavor::kPosix, "/d/python", "../python2/x", kRefused},
      {Flavor::kPosix, "rel", "x/y", "rel/x/y"},
      {Flavor::kPosix, "rel", "../rel/y", "rel/y"},
      {Flavor::kWindows, "C:\\d\\out", "a/b.txt", "C:\\d\\out\\a\\b.txt"},
      {Flavor::kWindows, "C:\\d\\out", "./", "C:\\d\\out"},
      {Flavor::kWindows, "C:\\d\\out", "./Lib/x.py", "C:\\d\\out\\Lib\\x.py"},
      {Flavor::kWindows, "C:\\d\\out", "Lib\\sub/", "C:\\d\\out\\Lib\\sub"},
      {Flavor::kWindows, "C:/d/out", "a\\b", "C:\\d\\out\\a\\b"},
      {Flavor::kWindows, "C:\\d\\out", "a/../../b.txt", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "..\\evil.txt", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "/etc/x", "C:\\d\\out\\etc\\x"},
      {Flavor::kWindows, "C:\\d\\out", "\\\\host\\share\\x", "C:\\d\\out\\host\\share\\x"},
      {Flavor::kWindows, "C:\\d\\python", "../python/x", "C:\\d\\python\\x"},
      // Windows names that reach a device or a stream instead of a file.
      {Flavor::kWindows, "C:\\d\\out", "C:\\x", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "a/b:stream", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "dir/CON", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "nul.txt", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "Aux  /x", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "com1", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "LPT9.tar.gz", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "x/prn. .", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "conin$", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "CONOUT$.log", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "COM\xC2\xB9", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "a/.. /x", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "...", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "console/com10/nul_/connect.py",
       "C:\\d\\out\\console\\com10\\nul_\\connect.py"},
      {Flavor::kWindows, "C:\\d\\out", "a..b/.x", "C:\\d\\out\\a..b\\.x"},
      // Names that Windows trims, or not, by the length of the path.
      {Flavor::kWindows, "C:\\d\\out", "a..b/.x.", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "data.", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "lib/A./x", kRefused},
      {Flavor::kWindows, "C:\\d\\out", "folder /x", kRefused},
      {Flavor::kPosix, "/d/out", "data.", "/d/out/data."},
      // The same names are ordinary files on Linux.
      {Flavor::kPosix, "/d/out", "dir/CON", "/d/out/dir/CON"},
      {Flavor::kPosix, "/d/out", "a/b:stream", "/d/out/a/b:stream"},
  };
  for (const TargetCase& c : cases) {
    // A new Screen for each row keeps one name from influencing the next.
    Screen screen(c.flavor, c.dest);
    EXPECT_EQ(screen.Target(c.name), c.target)
        << (c.flavor == Flavor::kWindows ? "windows " : "posix ") << c.dest << " + " << c.name;
  }
}

struct LinkCase {
  Flavor flavor;
  std::string entry;
  // Resolved from the folder that holds the entry, not from the destination.
  std::string link_name;
  bool allowed;
};

// From "lib/x", ".." is "/d/out" itself and allowed, while "../.." is "/d" and refused. Absolute
// link names are refused whatever they point to. Drive forms such as "C:\\y" are refused under
// POSIX as well, although Target accepts "C:\\x" there as an ordinary entry name.
TEST(ScreenTest, LinkNamesMustStayInside) {
  const std::vector<LinkCase> cases = {
      {Flavor::kPosix, "lib/x", "../y", true},
      {Flavor::kPosix, "lib/x", "y", true},
      {Flavor::kPosix, "a", ".", true},  // the destination itself
      {Flavor::kPosix, "lib/x", "..", true},
      {Flavor::kPosix, "lib/x", "../..", false},
      {Flavor::kPosix, "lib/x", "../../y", false},
      {Flavor::kPosix, "lib/x", "/y", false},
      {Flavor::kPosix, "lib/x", "\\y", false},
      {Flavor::kPosix, "lib/x", "C:\\y", false},
      {Flavor::kPosix, "lib/x", "c:y", false},
      {Flavor::kPosix, "lib/x", "..\\..\\y", false},
      {Flavor::kPosix, "x", "../out/y", true},
      {Flavor::kPosix, "x", "../other/y", false},
      {Flavor::kWindows, "lib/x", "../y", true},
      {Flavor::kWindows, "lib/x", "../../y", false},
      {Flavor::kWindows, "lib/x", "/y", false},
      {Flavor::kWindows, "lib/x", "C:\\y", false},
      {Flavor::kWindows, "lib/x", "..\\..\\y", false},
      {Flavor::kWindows, "lib/x", "NUL", false},
      {Flavor::kWindows, "lib/x", "yy:stream", false},
      {Flavor::kPosix, "lib/x", "yy:stream", true},
  };
  for (const LinkCase& c : cases) {
    // Both destinations end in "out", which the row linking "x" to "../out/y" relies on to come
    // back inside.
    const std::string dest = c.flavor == Flavor::kWindows ? "C:\\d\\out" : "/d/out";
    Screen screen(c.flavor, dest);
    std::optional<std::string> target = screen.Target(c.entry);
    // The entry itself must be accepted, since the next check dereferences its target; a refusal
    // here ends the whole test.
    ASSERT_TRUE(target) << c.entry;
    EXPECT_EQ(screen.LinkAllowed(*target, c.link_name), c.allowed)
        << c.entry << " -> " << c.link_name;
  }
}

// The reason is a suffix with its own leading blank, and is empty when the name's form is not at
// fault: "../evil" is refused for escaping, yet gets no text. "Aux  /x" matches two reasons, a
// device and trailing blanks, and the device is the one given.
TEST(ScreenTest, WindowsRefusalsSayWhy) {
  struct Case {
    std::string name, why;
  } cases[] = {
      {"kelspire/aux.py", " (a name Windows reserves for a device)"},
      {"Aux  /x", " (a name Windows reserves for a device)"},
      {"a/b:stream", " (a name with a colon, which Windows reads as a drive or a stream)"},
      {"data.", " (a name ending in a dot or a blank, which Windows drops)"},
      {"../evil", ""},
      {"fine/name", ""},
  };
  Screen windows(Flavor::kWindows, "C:\\d\\out");
  Screen posix(Flavor::kPosix, "/d/out");
  for (const Case& c : cases) {
    EXPECT_EQ(windows.Why(c.name), c.why) << c.name;
    EXPECT_EQ(posix.Why(c.name), "") << c.name;
  }
  EXPECT_EQ(windows.WhyLink("x/NUL"), " (links to a name Windows reserves for a device)");
  EXPECT_EQ(windows.WhyLink("C:\\x"), "");  // absolute: refused for that
}

TEST(ScreenTest, RemembersEveryFileWritten) {
  for (Flavor flavor : {Flavor::kPosix, Flavor::kWindows}) {
    Screen screen(flavor, flavor == Flavor::kWindows ? "C:\\d\\out" : "/d/out");
    // A refused name makes value() throw, so it cannot pass for a file that was not recorded.
    auto target = [&](int i) { return screen.Target("f/" + std::to_string(i)).value(); };
    // Only even numbers are recorded, which leaves a gap beside each one for the negative checks.
    for (int i = 0; i < 10000; i += 2) screen.AddFile(target(i));
    for (int i : {0, 2, 4094, 4096, 8190, 8192, 9998}) EXPECT_TRUE(screen.HasFile(target(i))) << i;
    // Odd numbers were skipped, and 10000 is one step past the last pass of the loop.
    for (int i : {1, 4095, 9999, 10000}) EXPECT_FALSE(screen.HasFile(target(i))) << i;
    // "F/0" differs from the recorded "f/0" only in case, so it counts as the same file on Windows
    // alone.
    EXPECT_EQ(screen.HasFile(screen.Target("F/0").value()), flavor == Flavor::kWindows);
  }
}

TEST(ScreenTest, NothingGoesAtOrBelowALinkMadeEarlier) {
  for (Flavor flavor : {Flavor::kPosix, Flavor::kWindows}) {
    Screen screen(flavor, flavor == Flavor::kWindows ? "C:\\d\\out" : "/d/out");
    auto below_link = [&](const std::string& name) {
      return screen.AtOrBelowLink(screen.Target(name).value());
    };
    // Asked before the link exists, so the later true answers can only come from AddLink.
    EXPECT_FALSE(below_link("a/l"));
    screen.AddLink(screen.Target("a").value(), ".");
    EXPECT_TRUE(below_link("a"));
    EXPECT_TRUE(below_link("a/l"));
    EXPECT_TRUE(below_link("a\\l"));
    // Resolves to "a/l/m" first, so a detour through "b" does not hide the link.
    EXPECT_TRUE(below_link("b/../a/l/m"));
    // "ab" merely starts with the same letter; matching has to stop at a separator.
    EXPECT_FALSE(below_link("ab"));
    EXPECT_FALSE(below_link("b/a"));
    // The destination lies above the link, not below it.
    EXPECT_FALSE(below_link("."));
  }
}

TEST(ScreenTest, WindowsComparesLinkPathsAsItsFileSystemDoes) {
  Screen windows(Flavor::kWindows, "C:\\d\\out");
  windows.AddLink(windows.Target("Lib/a").value(), "..");
  for (const char* name : {"LIB/A/x", "lib/a", "lib/a"}) {
    EXPECT_TRUE(windows.AtOrBelowLink(windows.Target(name).value())) << name;
  }
  // Ignoring case must not loosen the match on whole components: "ab" is not "a".
  EXPECT_FALSE(windows.AtOrBelowLink(windows.Target("lib/ab/x").value()));
  // The destination as the caller spelled it is compared the same way.
  Screen spelled(Flavor::kWindows, "c:\\D\\Out");
  // Passed as a literal path whose case differs from the destination's, instead of coming from
  // Target.
  spelled.AddLink("C:\\d\\out\\a", ".");
  EXPECT_TRUE(spelled.AtOrBelowLink(spelled.Target("A/x").value()));

  Screen posix(Flavor::kPosix, "/d/out");
  posix.AddLink(posix.Target("Lib/a").value(), "..");
  // On POSIX "lib" and "Lib" are two folders, so the link in one says nothing about the other.
  EXPECT_FALSE(posix.AtOrBelowLink(posix.Target("lib/a/x").value()));
  EXPECT_TRUE(posix.AtOrBelowLink(posix.Target("Lib/a/x").value()));
}

TEST(ScreenTest, ALinkMayNotWalkThroughALinkMadeEarlier) {
  for (Flavor flavor : {Flavor::kPosix, Flavor::kWindows}) {
    Screen screen(flavor, flavor == Flavor::kWindows ? "C:\\d\\out" : "/d/out");
    const std::string cur = screen.Target("cur").value();
    ASSERT_TRUE(screen.LinkAllowed(cur, "."));
    screen.AddLink(cur, ".");
    // Never added as a link itself, so the checks below depend on "cur" alone.
    const std::string par = screen.Target("par").value();
    // Lexically inside, yet through "cur" it is the destination's parent.
    EXPECT_FALSE(screen.LinkAllowed(par, "cur/.."));
    // The backslash splits components under POSIX too, otherwise this would look like one harmless
    // file name.
    EXPECT_FALSE(screen.LinkAllowed(par, "cur\\.."));
    EXPECT_FALSE(screen.LinkAllowed(par, "./cur/./x"));
    // The path is followed from "sub", so ".." leads back to the destination and then through
    // "cur".
    EXPECT_FALSE(screen.LinkAllowed(screen.Target("sub/par").value(), "../cur/x"));
    // Ending on a link is a chain the system resolves inside.
    EXPECT_TRUE(screen.LinkAllowed(par, "cur"));
    EXPECT_TRUE(screen.LinkAllowed(par, "./cur/"));
    // "curl" is a different name from "cur", so no link is crossed and the result is the
    // destination.
    EXPECT_TRUE(screen.LinkAllowed(par, "curl/.."));
  }
  for (Flavor flavor : {Flavor::kPosix, Flavor::kWindows}) {
    // The same pair in the other order: "s/a" -> "b/../.." is inside while
    // "s/b" is a directory, and would reach the destination's parent once
    // "s/b" became a link to ".".
    Screen screen(flavor, flavor == Flavor::kWindows ? "C:\\d\\out" : "/d/out");
    const std::string a = screen.Target("s/a").value();
    // With "s/b" a plain directory, the two ".." climb from "s/b" to "s" and then to the
    // destination. Were "s/b" a link to ".", it would stand for "s", and the same climb would end
    // one level higher, outside.
    ASSERT_TRUE(screen.LinkAllowed(a, "b/../.."));
    // The link's text is handed over with its path, since the later refusal depends on what "s/a"
    // passes through.
    screen.AddLink(a, "b/../..");
    // "." is harmless by itself; the refusal comes from the earlier link that walks through "s/b".
    EXPECT_FALSE(screen.LinkAllowed(screen.Target("s/b").value(), "."));
    EXPECT_TRUE(screen.LinkAllowed(screen.Target("s/b2").value(), "."));
    // The "b" in the earlier link is relative to "s", so a top-level "b" is not on its way.
    EXPECT_TRUE(screen.LinkAllowed(screen.Target("b").value(), "."));
  }
  Screen windows(Flavor::kWindows, "C:\\d\\out");
  windows.AddLink(windows.Target("cur").value(), ".");
  // "CUR" reaches the link "cur" on Windows, so a case-sensitive lookup would miss the crossing.
  EXPECT_FALSE(windows.LinkAllowed(windows.Target("par").value(), "CUR/.."));
}

}  // namespace
}  // namespace velk::extract
