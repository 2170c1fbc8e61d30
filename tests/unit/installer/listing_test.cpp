/*
 * Exercises the text form of a payload's file list and its comparison with a real folder.
 * EncodeListing writes entries as they come, good or bad, and DecodeListing is where order, paths
 * and syntax are checked, by the rules of the path flavor it is given. ReadListing adds the file's
 * side to that: a regular file, and errors that carry its name. ChangedEntries then takes decoded
 * entries and a folder and gives the indices of those that no longer match.
 */
#include "installer/listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/path.h"
#include "support/temp_folder.h"
#include "sys/fs.h"

namespace velk::installer {
namespace {

using extract::EntryType;
using extract::ListedEntry;

// The rows hold what is easily lost on the way through text: a time before 1970, the largest
// nanosecond count, no time at all, and tabs, line breaks and backslashes inside names. They are
// in sorted order because the decoder refuses any other.
TEST(Listing, ReadsBackWhatItWrote) {
  const std::vector<ListedEntry> entries = {
      {"bin", EntryType::kDirectory, 0, UnixTime{-5, 7}, ""},
      {"bin/python3", EntryType::kFile, 1234, UnixTime{1700000000, 999999999}, ""},
      {"lib/libx.so", EntryType::kSymlink, 0, UnixTime{1, 0}, "libx.so.1\t2"},
      {"odd\tname\nwith\\escapes\r", EntryType::kFile, 0, std::nullopt, ""},
  };
  // The flavor is fixed, not the host's: the last name holds a backslash, which kWindows refuses.
  auto back = extract::DecodeListing(extract::EncodeListing(entries), path::Flavor::kPosix);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Fatal, since the loop below indexes the decoded list by the size of the original.
  ASSERT_EQ(back->size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ((*back)[i].path, entries[i].path);
    EXPECT_EQ((*back)[i].type, entries[i].type);
    EXPECT_EQ((*back)[i].size, entries[i].size);
    EXPECT_EQ((*back)[i].mtime, entries[i].mtime);
    EXPECT_EQ((*back)[i].link_target, entries[i].link_target);
  }
}

// A good line has type, size, time, path and link target, divided by tabs and closed by a line
// break, as in "f\t1\t-\tx\t\n". After the two bad headers each text breaks one point: no target
// field, an unknown type, a negative size, a time without its fraction, an empty path, an unknown
// escape, no final line break, a raw carriage return.
TEST(Listing, RefusesWhatItDidNotWrite) {
  for (const char* text :
       {"", "velk-listing 2\n", "velk-listing 1\nf\t1\t-\tx\n", "velk-listing 1\nx\t1\t-\tx\t\n",
        "velk-listing 1\nf\t-1\t-\tx\t\n", "velk-listing 1\nf\t1\t5\tx\t\n",
        "velk-listing 1\nf\t1\t-\t\t\n", "velk-listing 1\nf\t1\t-\ta\\q\t\n",
        "velk-listing 1\nf\t1\t-\tx\t", "velk-listing 1\nf\t1\t-\ta\rb\t\n"}) {
    auto decoded = extract::DecodeListing(text, path::Flavor::kPosix);
    EXPECT_FALSE(decoded.ok()) << text;
    if (!decoded.ok()) {
      EXPECT_EQ(decoded.error().kind(), ErrorKind::kFormat);
    }
  }
}

// A listing is read back from a folder anyone can write to: each line that
// could lead the installer outside the payload folder, or that no
// extraction writes, fails on its own line and says why.
TEST(Listing, RefusesPathsThatDoNotStayInTheFolder) {
  using enum path::Flavor;
  const auto after_a_and_a_b = [](std::string path, std::string target = {}) {
    return extract::EncodeListing(
        {{"a", EntryType::kDirectory, 0, std::nullopt, ""},
         {"a/b", EntryType::kFile, 1, std::nullopt, ""},
         {std::move(path), EntryType::kSymlink, 0, std::nullopt, std::move(target)}});
  };
  // The length keeps the NUL and the "d" behind it; without it the string would end after "c".
  const std::string nul("c\0d", 3);
  // The error is a part of the expected message, not all of it. Two similar paths differ in their
  // reason: "c/../../x" climbs out of the folder, while "c/../d" stays inside and is refused for
  // its ".." element alone.
  struct {
    path::Flavor flavor;
    std::string text;
    std::string error;
  } cases[] = {
      {kPosix, after_a_and_a_b("../../notes.txt"),
       "line 4: the path \"../../notes.txt\" leads outside its folder"},
      {kPosix, after_a_and_a_b("c/../../x"), "leads outside its folder"},
      {kPosix, after_a_and_a_b("c/../d"), "line 4: the path \"c/../d\" has a \"..\" element"},
      {kPosix, after_a_and_a_b("c/./d"), "has a \".\" element"},
      {kPosix, after_a_and_a_b("c//d"), "has an empty element"},
      {kPosix, after_a_and_a_b("c/"), "has an empty element"},
      {kPosix, after_a_and_a_b(""), "line 4: an entry has an empty path"},
      {kPosix, after_a_and_a_b("/etc/passwd"), "the path \"/etc/passwd\" is absolute"},
      {kPosix, after_a_and_a_b(nul), "the path \"c\\x00d\" holds a NUL byte"},
      {kPosix, after_a_and_a_b("c", nul), "the link target \"c\\x00d\" holds a NUL byte"},
      {kPosix, after_a_and_a_b("c/" + std::string(256, 'x')),
       "has an element longer than 255 bytes"},
      {kWindows, after_a_and_a_b("c/" + std::string(256, 'x')),
       "has an element longer than 255 characters"},
      {kPosix, after_a_and_a_b("c/" + std::string(255, 'x') + "/" + std::string(4000, 'y')),
       "is longer than 4096 bytes"},
      {kPosix, after_a_and_a_b("0"), "line 4: the path \"0\" is out of order"},
      {kPosix, after_a_and_a_b("a/b"), "line 4: the path \"a/b\" is listed twice"},
      {kWindows, after_a_and_a_b("C:x"), "the path \"C:x\" names a drive"},
      {kWindows, after_a_and_a_b("\\\\host\\share\\x"), "is a network path"},
      {kWindows, after_a_and_a_b("\\\\?\\C:\\x"), "is a device path"},
      {kWindows, after_a_and_a_b("\\\\.\\pipe\\x"), "is a device path"},
      {kWindows, after_a_and_a_b("\\x"), "is absolute"},
      {kWindows, after_a_and_a_b("c\\..\\..\\x"), "holds a backslash"},
      {kWindows, after_a_and_a_b("c/d:stream"), "holds a name with a colon"},
      {kWindows, after_a_and_a_b("c/NUL.txt"), "holds a name Windows reserves for a device"},
  };
  for (const auto& c : cases) {
    auto decoded = extract::DecodeListing(c.text, c.flavor);
    ASSERT_FALSE(decoded.ok()) << c.error;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::kFormat);
    EXPECT_NE(decoded.error().text().find(c.error), std::string::npos)
        << c.error << " -> " << decoded.error().text();
  }
  // What only Windows refuses is a name like any other on Linux; a
  // backslash sorts as it is written, escaped ("c\\\\" before "c\t").
  for (const char* p : {"c:d", "c\\d", "c/NUL.txt", "c/..."}) {
    auto decoded = extract::DecodeListing(after_a_and_a_b(p), kPosix);
    EXPECT_TRUE(decoded.ok()) << p << " -> " << decoded.error().text();
  }
  // 200 characters of three bytes each: too long for Linux, not for Windows.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xe6\x97\xa5";
  // With "c/" in front the path has 602 bytes, far below the limit of 4096, so only the limit of
  // 255 on one element can refuse it.
  EXPECT_TRUE(extract::DecodeListing(after_a_and_a_b("c/" + wide), kWindows).ok());
  EXPECT_FALSE(extract::DecodeListing(after_a_and_a_b("c/" + wide), kPosix).ok());
  // Written out, the names are c, backslash, backslash and c, backslash, t, and a backslash sorts
  // before "t". Compared unescaped, the tab would sort before the backslash and this order would
  // be refused.
  auto escaped = extract::DecodeListing(
      extract::EncodeListing({{"c\\", EntryType::kFile, 0, std::nullopt, ""},
                              {"c\t", EntryType::kFile, 0, std::nullopt, ""}}),
      kPosix);
  EXPECT_TRUE(escaped.ok()) << escaped.error().text();
}

TEST(Listing, AListingThatIsNotOneIsNamedByItsFile) {
  const std::string dir = testing::FreshTestFolder("velk-listing-");
  ASSERT_TRUE(sys::MakeDirs(dir).ok());
  const std::string file = path::Join({dir, "installed-app.list"});
  ASSERT_TRUE(sys::WriteFile(file,
                             "velk-listing 1\nf\t1\t-\ta\t\nf\t999\t1.000000000\t"
                             "../../notes.txt\t\n")
                  .ok());
  auto read = ReadListing(file);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), ErrorKind::kFormat);
  EXPECT_EQ(read.error().text(),
            "installed-app.list: line 3: the path \"../../notes.txt\" leads outside its folder");

  // A link is not followed, though what it leads to would decode.
  if (path::kNative == path::Flavor::kPosix) {
    const std::string elsewhere = path::Join({dir, "elsewhere.list"});
    ASSERT_TRUE(sys::WriteFile(elsewhere, "velk-listing 1\nf\t1\t-\ta\t\n").ok());
    ASSERT_TRUE(sys::Remove(file).ok());
    ASSERT_TRUE(sys::Symlink(elsewhere, file).ok());
    // Shows that the target is readable as a listing, so the refusal that follows can only come
    // from the link.
    ASSERT_TRUE(ReadListing(elsewhere).ok());
    read = ReadListing(file);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::kFormat);
    EXPECT_EQ(read.error().text(), "installed-app.list: not a file this installer wrote");
  }
  ASSERT_TRUE(sys::RemoveAll(dir).ok());
}

// The result holds positions in the listing, in ascending order, so a file in the folder that no
// entry names cannot appear in it.
TEST(Listing, CountsMissingAndChangedEntriesOnly) {
  const std::string dir =
      path::Join({std::filesystem::temp_directory_path().string(), "velk-listing-test"});
  // The folder's name is the same on every run, so anything an earlier run left there has to go
  // first.
  ASSERT_TRUE(sys::RemoveAll(dir).ok());
  ASSERT_TRUE(sys::MakeDirs(path::Join({dir, "lib"})).ok());
  // A multiple of 100 nanoseconds, the step in which NTFS keeps times, so it is not rounded there.
  const UnixTime t{1600000000, 123456700};
  // The time is set after the write, which would otherwise move it to the present. The lambda
  // returns nothing because ASSERT needs a void function, and a failed ASSERT leaves only the
  // lambda.
  auto put = [&](const std::string& rel, const std::string& data) {
    auto f = sys::OpenFile(path::Join({dir, rel}), sys::OpenMode::kWriteCreateTruncate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write(data).ok());
    ASSERT_TRUE((*f)->SetModTime(t).ok());
    ASSERT_TRUE((*f)->Close().ok());
  };
  put("a.py", "aaa");
  put("lib/b.py", "bb");
  put("lib/c.py", "c");
  put("cache.pyc", "written by the application: not listed");
  const std::vector<ListedEntry> listing = {
      {"a.py", EntryType::kFile, 3, t, ""},
      {"lib", EntryType::kDirectory, 0, UnixTime{1, 0}, ""},  // a folder's time is not checked
      {"lib/b.py", EntryType::kFile, 2, t, ""},
      {"lib/c.py", EntryType::kFile, 1, t, ""},
  };
  EXPECT_EQ(ChangedEntries(dir, listing).value(), std::vector<size_t>{});

  ASSERT_TRUE(sys::Remove(path::Join({dir, "a.py"})).ok());  // missing
  put("lib/b.py", "bbbb");                                   // resized
  // The size is still 1, so the time alone has to give this entry away.
  ASSERT_TRUE(sys::SetModTime(path::Join({dir, "lib/c.py"}), UnixTime{t.seconds + 2, 0}).ok());
  // Entry 1, the folder "lib", still exists and is not counted.
  EXPECT_EQ(ChangedEntries(dir, listing).value(), (std::vector<size_t>{0, 2, 3}));

  // A file where a folder was: the folder and all it held.
  ASSERT_TRUE(sys::RemoveAll(path::Join({dir, "lib"})).ok());
  put("lib", "not a folder");
  // Entry 0 is still missing from before, entry 1 has the wrong type, and 2 and 3 lie below what
  // is now a file. Looking for those must count as missing and not as an error, or value() would
  // have nothing to give.
  EXPECT_EQ(ChangedEntries(dir, listing).value(), (std::vector<size_t>{0, 1, 2, 3}));
  ASSERT_TRUE(sys::RemoveAll(dir).ok());
}

}  // namespace
}  // namespace velk::installer
