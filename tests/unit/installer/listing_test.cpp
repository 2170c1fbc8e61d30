#include "installer/listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/path.h"
#include "sys/fs.h"

namespace velk::installer {
namespace {

using extract::EntryType;
using extract::ListedEntry;

TEST(Listing, ReadsBackWhatItWrote) {
  const std::vector<ListedEntry> entries = {
      {"bin", EntryType::kDirectory, 0, UnixTime{-5, 7}, ""},
      {"bin/python3", EntryType::kFile, 1234, UnixTime{1700000000, 999999999}, ""},
      {"odd\tname\nwith\\escapes\r", EntryType::kFile, 0, std::nullopt, ""},
      {"lib/libx.so", EntryType::kSymlink, 0, UnixTime{1, 0}, "libx.so.1\t2"},
  };
  auto back = extract::DecodeListing(extract::EncodeListing(entries));
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_EQ(back->size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ((*back)[i].path, entries[i].path);
    EXPECT_EQ((*back)[i].type, entries[i].type);
    EXPECT_EQ((*back)[i].size, entries[i].size);
    EXPECT_EQ((*back)[i].mtime, entries[i].mtime);
    EXPECT_EQ((*back)[i].link_target, entries[i].link_target);
  }
}

TEST(Listing, RefusesWhatItDidNotWrite) {
  for (const char* text : {"", "velk-listing 2\n", "velk-listing 1\nf\t1\t-\tx\n",
                           "velk-listing 1\nx\t1\t-\tx\t\n", "velk-listing 1\nf\t-1\t-\tx\t\n",
                           "velk-listing 1\nf\t1\t5\tx\t\n", "velk-listing 1\nf\t1\t-\t\t\n",
                           "velk-listing 1\nf\t1\t-\ta\\q\t\n", "velk-listing 1\nf\t1\t-\tx\t"}) {
    auto decoded = extract::DecodeListing(text);
    EXPECT_FALSE(decoded.ok()) << text;
    if (!decoded.ok()) {
      EXPECT_EQ(decoded.error().kind(), ErrorKind::kFormat);
    }
  }
}

TEST(Listing, CountsMissingAndChangedEntriesOnly) {
  const std::string dir =
      path::Join({std::filesystem::temp_directory_path().string(), "velk-listing-test"});
  ASSERT_TRUE(sys::RemoveAll(dir).ok());
  ASSERT_TRUE(sys::MakeDirs(path::Join({dir, "lib"})).ok());
  const UnixTime t{1600000000, 123456700};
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
  ASSERT_TRUE(sys::SetModTime(path::Join({dir, "lib/c.py"}), UnixTime{t.seconds + 2, 0}).ok());
  EXPECT_EQ(ChangedEntries(dir, listing).value(), (std::vector<size_t>{0, 2, 3}));

  // A file where a folder was: the folder and all it held.
  ASSERT_TRUE(sys::RemoveAll(path::Join({dir, "lib"})).ok());
  put("lib", "not a folder");
  EXPECT_EQ(ChangedEntries(dir, listing).value(), (std::vector<size_t>{0, 1, 2, 3}));
  ASSERT_TRUE(sys::RemoveAll(dir).ok());
}

}  // namespace
}  // namespace velk::installer
