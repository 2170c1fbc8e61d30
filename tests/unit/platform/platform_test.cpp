/*
 * Pins the fixed names that the platform code gives out: target keys, edition and folder names,
 * launch paths in both flavors, and the payload table. Both path flavors are checked on whichever
 * system runs the tests, since the flavor is passed as an argument; only the build's own target
 * key depends on the host.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "platform/layout.h"

namespace velk::platform {
namespace {

TEST(TargetKey, IsTheBuildsOwnAndSupported) {
  auto key = TargetKey();
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(*key, path::kNative == path::Flavor::kWindows ? "windows-amd64" : "linux-amd64");
}

TEST(TargetKey, UnsupportedKeyListsAllFourOnce) {
  auto r = CheckKey("linux-arm64");
  ASSERT_FALSE(r.ok());
  const std::string& text = r.error().text();
  // The rejected key appears before the bracket, and the supported keys are listed inside it.
  EXPECT_EQ(text.rfind("unsupported platform linux-arm64 (only [", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("] are supported)")) << text;
  for (const char* k : {"darwin-arm64", "darwin-amd64", "windows-amd64", "linux-amd64"}) {
    size_t first = text.find(k);
    ASSERT_NE(first, std::string::npos) << k;
    // Searching again from just past the first hit finds a repeated key.
    EXPECT_EQ(text.find(k, first + 1), std::string::npos) << k;
  }
}

// The banner, the install folder and the shortcuts show these names.
TEST(Edition, NamesOfEach) {
  EXPECT_EQ(EditionName(Edition::kClient), "client");
  EXPECT_EQ(EditionName(Edition::kServer), "server");
  EXPECT_EQ(FolderName(Edition::kClient), "Velk");
  EXPECT_EQ(FolderName(Edition::kServer), "Velk Server");
}

// The launcher writes these into its scripts and shortcuts, and the
// installed payloads must hold them there.
TEST(LaunchPaths, EachFlavorInItsOwnForm) {
  using Paths = std::vector<std::string>;
  // Flattening the struct lets one comparison cover these paths and print both lists on a
  // mismatch. The order here must match the expected lists.
  auto all = [](const LaunchPaths& p) {
    return Paths{p.script, p.interpreter, p.libs, p.opus_library, p.app, p.app_update, p.icon};
  };
  EXPECT_EQ(all(LaunchPathsFor(path::Flavor::kWindows)),
            (Paths{"launch.bat", "python\\python.exe", "libs", "libs\\opus.dll", "app", "app.new",
                   "app\\kelspire\\images\\app_icon.png"}));
  EXPECT_EQ(all(LaunchPathsFor(path::Flavor::kPosix)),
            (Paths{"launch.sh", "python/bin/python3", "libs", "libs/libopus.so.0", "app", "app.new",
                   "app/kelspire/images/app_icon.png"}));
}

// The switch, the wipe check and the launcher tell entries of the install
// directory apart by name, on Windows without regard to case.
TEST(Payloads, NamesAreSingleElementsAndDistinct) {
  // Seeded with the cache folder and both script names, so that a payload folder clashing with one
  // of them fails as a duplicate would.
  std::set<std::string> names = {text::ToLowerAscii(kCacheFolder),
                                 text::ToLowerAscii(kLaunchScript.windows),
                                 text::ToLowerAscii(kLaunchScript.posix)};
  std::set<std::string> archives, labels;
  for (const Payload& p : kPayloads) {
    EXPECT_EQ(std::string(p.folder).find_first_of("/\\"), std::string::npos) << p.folder;
    EXPECT_EQ(path::Clean(path::Flavor::kWindows, p.folder), p.folder);
    EXPECT_TRUE(names.insert(text::ToLowerAscii(p.folder)).second) << p.folder;
    // The folder with its update suffix shares the set too, as both can stand side by side in the
    // install directory.
    EXPECT_TRUE(names.insert(text::ToLowerAscii(p.folder + std::string(kUpdateSuffix))).second);
    EXPECT_TRUE(archives.insert(text::ToLowerAscii(p.archive)).second) << p.archive;
    EXPECT_TRUE(labels.insert(p.label).second) << p.label;
  }
}

}  // namespace
}  // namespace velk::platform
