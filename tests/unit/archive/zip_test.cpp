/*
 * Builds zip archives as strings with test::Zip and checks what ZipReader makes of them, then
 * checks DeriveMode on entries filled in by hand. The archive bytes go into a StringFile,
 * ZipReader::Open turns them into a list of entries, and OpenEntry gives a source that is read
 * until it returns 0 bytes or an error. Drain and DrainOnly fold that path into one Drained value,
 * so a table row needs only the expected data or error. Many errors are compared as exact text, so
 * rewording a message means changing its row here.
 */
#include "archive/zip.h"

#include <gtest/gtest.h>

#include "support/archive_builder.h"

namespace velk::archive {
namespace {

using test::StringFile;
using test::ZipFile;

// An entry's data as far as it could be read, and the error that ended it.
struct Drained {
  // Bytes that arrived before a failure stay here, which lets a test check how much was delivered
  // ahead of the error.
  std::string data;
  std::optional<Error> error;
};

// Reads an entry to its end through a 1000-byte buffer, so longer entries take several Read calls.
// A failure of OpenEntry and a failure of Read end up in the same field; after the first, data is
// empty.
Drained Drain(ZipReader& zip, const ZipEntry& e) {
  Drained d;
  auto src = zip.OpenEntry(e);
  if (!src.ok()) {
    d.error = src.error();
    return d;
  }
  char buf[1000];
  for (;;) {
    auto n = (*src)->Read(buf);
    if (!n.ok()) {
      d.error = n.error();
      return d;
    }
    // A read of 0 bytes is the only clean end; a short read just leads to another one.
    if (*n == 0) return d;
    d.data.append(buf, *n);
  }
}

// A one-entry archive made of `f`, its entry drained.
Drained DrainOnly(ZipFile f) {
  // Overwrites whatever name the caller set, so table rows can leave it out.
  f.name = "f";
  StringFile file(test::Zip({f}));
  auto zip = ZipReader::Open(file);
  // An archive that fails to open is reported like an entry that fails to read, so callers have
  // one error to look at.
  if (!zip.ok()) return {"", zip.error()};
  return Drain(**zip, (*zip)->entries()[0]);
}

std::string Text(size_t n) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(s.size()) + "\n";
  return s.substr(0, n);
}

TEST(Zip, ListsInCentralOrderAndReadsStoredAndDeflate) {
  std::string text = Text(300000);
  StringFile file(test::Zip(
      {
          {.name = "z-first.txt", .data = "stored", .creator_system = 0,
           .external_attributes = 0x20},
          {.name = "dir/", .creator_system = 3, .external_attributes = 040755u << 16},
          {.name = "dir/big.txt", .data = text, .method = 8},
          {.name = "empty", .data = ""},
          {.name = "../odd\\name", .data = "kept as stored"},
      },
      {.comment = std::string(65535, 'c')}));
  // The comment of 65535 bytes is the longest its 16-bit length can express. It puts the start of
  // the 22-byte end record 65557 bytes before the end of the file, and Open has to search back
  // that far.
  auto zip = ZipReader::Open(file);
  ASSERT_TRUE(zip.ok()) << zip.error().text();
  const auto& entries = (*zip)->entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].name, "z-first.txt");
  EXPECT_EQ(entries[0].creator_system, 0);
  EXPECT_EQ(entries[0].external_attributes, 0x20u);
  EXPECT_EQ(entries[2].method, 8);
  EXPECT_EQ(entries[2].uncompressed_size, text.size());
  EXPECT_LT(entries[2].compressed_size, text.size());
  // The name comes back byte for byte: the reader neither resolves the dots nor turns the
  // backslash into a slash.
  EXPECT_EQ(entries[4].name, "../odd\\name");

  // Runs parallel to the entries, with an empty string for the directory, so an entry added above
  // needs its own item at the same position.
  std::vector<std::string> want = {"stored", "", text, "", "kept as stored"};
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    Drained d = Drain(**zip, entries[i]);
    ASSERT_FALSE(d.error) << d.error->text();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 300000 bytes.
    EXPECT_TRUE(d.data == want[i]);
  }
}

// Mixes entries with and without Zip64 fields in one archive, since the choice is made per entry,
// and combines Zip64 with a data descriptor in the last one.
TEST(Zip, Zip64RecordsAndExtraFields) {
  std::string text = Text(5000);
  StringFile file(test::Zip({{.name = "a", .data = text, .method = 8, .zip64 = true},
                             {.name = "b", .data = "plain"},
                             {.name = "c", .data = "desc", .descriptor = true, .zip64 = true}},
                            {.zip64_end = true}));
  auto zip = ZipReader::Open(file);
  ASSERT_TRUE(zip.ok()) << zip.error().text();
  const auto& entries = (*zip)->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].uncompressed_size, text.size());
  // 0xffffffff in the 32-bit field only says that the real offset is in the Zip64 extra field, so
  // it must not reach the caller.
  EXPECT_NE(entries[2].local_header_offset, 0xffffffffu);
  EXPECT_EQ(Drain(**zip, entries[0]).data, text);
  EXPECT_EQ(Drain(**zip, entries[1]).data, "plain");
  Drained c = Drain(**zip, entries[2]);
  EXPECT_FALSE(c.error);
  EXPECT_EQ(c.data, "desc");
}

// Size and CRC-32 are checked as the data reaches its end: every byte is
// delivered first, and the error comes with the end.
TEST(Zip, SizeAndChecksumAtTheEnd) {
  const std::string data = Text(20000);
  const uint32_t crc = test::Crc32(data);
  // Each row changes one or two recorded values and leaves the data itself intact. A CRC of 0 in
  // the directory skips the check, but not when a descriptor follows: there 0 against the
  // descriptor's real CRC is an error.
  struct Case {
    const char* what;
    ZipFile file;
    const char* error;  // nullptr: reads cleanly
    // 0 means that the amount is not checked, not that nothing arrives. The rows whose recorded
    // size is too small use it.
    size_t delivered;
  } cases[] = {
      {"stored, bad crc", {.data = data, .crc = crc ^ 1}, "zip: checksum error", data.size()},
      {"deflate, bad crc", {.data = data, .method = 8, .crc = crc + 1}, "zip: checksum error",
       data.size()},
      {"zero crc is not recorded", {.data = data, .method = 8, .crc = 0}, nullptr, data.size()},
      {"descriptor", {.data = data, .method = 8, .descriptor = true}, nullptr, data.size()},
      {"descriptor without its signature",
       {.data = data, .descriptor = true, .descriptor_signature = false}, nullptr, data.size()},
      {"descriptor crc disagrees",
       {.data = data, .method = 8, .descriptor = true, .descriptor_crc = crc ^ 4},
       "zip: checksum error", data.size()},
      {"zero crc with a descriptor",
       {.data = data, .descriptor = true, .crc = 0, .descriptor_crc = crc},
       "zip: checksum error", data.size()},
      {"stored, size too small", {.data = data, .size = 100},
       "zip: entry data longer than its recorded size", 0},
      {"stored, size too large", {.data = data, .size = data.size() + 1},
       "zip: entry data shorter than its recorded size", data.size()},
      {"deflate, size too large", {.data = data, .method = 8, .size = data.size() + 1},
       "zip: entry data shorter than its recorded size", data.size()},
      {"deflate, size too small", {.data = data, .method = 8, .size = data.size() - 1},
       "zip: entry data longer than its recorded size", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Drained d = DrainOnly(c.file);
    if (!c.error) {
      EXPECT_FALSE(d.error) << d.error->text();
      EXPECT_TRUE(d.data == data);
      continue;
    }
    // Has to stop the test, because the lines below dereference the optional.
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->text(), c.error);
    EXPECT_EQ(d.error->kind(), ErrorKind::kFormat);
    if (c.delivered) {
      EXPECT_EQ(d.data.size(), c.delivered);
    }
  }
}

// When the last compressed bytes are taken in as an output buffer fills,
// zlib still holds output: the entry must not end there. Sizes just past a
// multiple of the read buffer, zeros (which compress to a few bytes) and
// noise, read with the extractor's buffer and with odd ones.
TEST(Zip, DeflateOutputHeldAfterTheLastInputIsDelivered) {
  constexpr size_t kKiB = 1024;
  // Long enough for the largest case: 768 KiB plus 299 bytes is one byte less than this.
  std::string noise(3 * 256 * kKiB + 300, '\0');
  uint32_t x = 7;
  for (char& c : noise) {
    // A linear congruential generator with a fixed start, so every run sees the same noise. The
    // unsigned product wraps by design, and the top byte is taken because the low bits of such a
    // generator repeat after short periods.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  for (size_t base : {256 * kKiB, 512 * kKiB, 768 * kKiB}) {
    // With 256 KiB + 100 bytes and a 256 KiB buffer, the first full read leaves 100 bytes to come,
    // possibly with no input left. An extra of 0 covers data that ends exactly where the buffer
    // does.
    for (size_t extra : {size_t{0}, size_t{1}, size_t{100}, size_t{299}}) {
      for (bool zeros : {true, false}) {
        const std::string data = zeros ? std::string(base + extra, '\0')
                                       : noise.substr(0, base + extra);
        StringFile file(test::Zip({{.name = "f", .data = data, .method = 8}}));
        auto zip = ZipReader::Open(file);
        ASSERT_TRUE(zip.ok());
        for (size_t buffer : {256 * kKiB, 64 * kKiB, size_t{1000}}) {
          // Each buffer size opens the entry anew, which must start again at its first byte
          // although the reader is shared.
          auto src = (*zip)->OpenEntry((*zip)->entries()[0]);
          ASSERT_TRUE(src.ok());
          auto got = test::ReadAll(**src, buffer);
          ASSERT_TRUE(got.ok()) << base + extra << (zeros ? " zeros" : " noise") << ", buffer "
                                << buffer << ": " << got.error().text();
          EXPECT_TRUE(*got == data) << base + extra;
        }
      }
    }
  }
}

TEST(Zip, EntryErrors) {
  std::string deflated = test::RawDeflate(Text(4000));
  // A payload replaces the compressed bytes made from the data. The run of 0xff is corrupt from
  // its first three bits: deflate reads them as a last block of type 3, which is reserved.
  struct Case {
    const char* what;
    ZipFile file;
    const char* error;
  } cases[] = {
      {"unsupported method", {.data = "x", .method = 12, .payload = "BZh..."},
       "zip: unsupported compression method 12"},
      {"encrypted", {.data = "x", .extra_flags = 1}, "zip: encrypted entries are not supported"},
      {"truncated deflate", {.data = Text(4000), .method = 8, .payload = deflated.substr(0, 100)},
       "zip: unexpected end of compressed data"},
      {"corrupt deflate", {.data = "x", .method = 8, .payload = std::string(50, '\xff')},
       "zip: corrupt compressed data: invalid block type"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Drained d = DrainOnly(c.file);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->text(), c.error);
  }
}

TEST(Zip, BrokenArchivesFailAtOpen) {
  std::string good = test::Zip({{.name = "a", .data = "hello"}});
  // An end record without a comment is 22 bytes long, so this is its offset. The entry counts lie
  // 8 and 10 bytes into it and the directory offset 16 bytes.
  size_t end = good.size() - 22;
  // Overwrites bytes without changing the length, so all other offsets in the archive remain valid
  // and only the patched field is wrong.
  auto patched = [&](size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // Numbers in the patches are little-endian: ff 7f is 32767 entries, and ff ff 00 00 puts the
  // directory at 65535. Strings holding NUL bytes are given an explicit length, as they would
  // otherwise end at the first one.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a zip", std::string(5000, 'x')},
      {"end record cut off", good.substr(0, good.size() - 5)},
      {"more entries than the directory can hold", patched(end + 8, std::string("\xff\x7f\xff\x7f", 4))},
      {"directory beyond the end", patched(end + 16, std::string("\xff\xff\x00\x00", 4))},
      {"bad central signature", patched(good.find("PK\x01\x02"), "PK\x09\x09")},
      {"NUL inside a name", test::Zip({{.name = std::string("a/../..\0x/b", 11), .data = "x"}})},
      {"zip64 locator pointing nowhere",
       good.substr(0, end) + "PK\x06\x07" + std::string(4, '\0') +
           std::string("\xff\xff\xff\x00\x00\x00\x00\x00", 8) + std::string("\x01\x00\x00\x00", 4) +
           good.substr(end)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    StringFile file(c.bytes);
    auto zip = ZipReader::Open(file);
    ASSERT_FALSE(zip.ok());
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(zip.error().text().rfind("zip: ", 0), 0u) << zip.error().text();
  }
}

TEST(Zip, LocalHeaderIsFollowed) {
  // Bytes before the first entry (a program stub): the local header is
  // found where the central directory says.
  std::string bytes = test::Zip({{.name = "a", .data = "first"}, {.name = "b", .data = "second"}},
                                {.prefix = "stub before the archive"});
  StringFile file(bytes);
  auto zip = ZipReader::Open(file);
  ASSERT_TRUE(zip.ok());
  EXPECT_EQ(Drain(**zip, (*zip)->entries()[1]).data, "second");

  // OpenEntry works from the entry it is handed, so altering a copy is enough to simulate a wrong
  // directory record.
  ZipEntry wrong = (*zip)->entries()[1];
  // Offset 3 falls inside the stub, where there is no local header signature.
  wrong.local_header_offset = 3;
  Drained d = Drain(**zip, wrong);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->text(), "zip: invalid local header");
  wrong = (*zip)->entries()[1];
  wrong.compressed_size = 1 << 20;
  d = Drain(**zip, wrong);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->text(), "zip: entry data lies beyond the end of the file");
}

struct ModeCase {
  uint8_t creator;
  // Unix creators keep the mode in the upper 16 bits, MS-DOS creators their attribute bits in the
  // low byte.
  uint32_t attributes;
  const char* name;
  ZipMode::Type type;
  // The nine permission bits only; setuid, setgid and sticky are reported apart, so 0104755 gives
  // 0755 plus setuid.
  unsigned perm;
  bool setuid = false, setgid = false, sticky = false;
};

TEST(Zip, ModificationTimeFieldsFromTheCentralDirectory) {
  const std::string zip64 = std::string("\x01\x00\x00\x00", 4);  // an empty Zip64 field first
  // The last two rows carry a timestamp field without a usable time: one has flag bit 0 clear, the
  // other declares 2 bytes, too few for the flags and a 4-byte time.
  const std::vector<ZipFile> files = {
      {.name = "dos", .dos_time = 0x6d4f, .dos_date = 0x5acf},
      {.name = "ext", .dos_time = 1, .dos_date = 2,
       .central_extra = zip64 + test::ZipExtendedTime(0xfffffff0u)},
      {.name = "no-mtime-flag", .central_extra = test::ZipExtendedTime(5, 0x06)},
      {.name = "short", .central_extra = std::string("\x55\x54\x02\x00\x01\x00", 6)},
  };
  StringFile file(test::Zip(files));
  auto zip = ZipReader::Open(file);
  ASSERT_TRUE(zip.ok()) << zip.error().text();
  const auto& e = (*zip)->entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].dos_time, 0x6d4f);
  EXPECT_EQ(e[0].dos_date, 0x5acf);
  EXPECT_EQ(e[0].unix_mtime, std::nullopt);
  // Unsigned: past 2038.
  EXPECT_EQ(e[1].unix_mtime, int64_t{0xfffffff0u});
  // The extended time does not replace the MS-DOS fields; both are handed on.
  EXPECT_EQ(e[1].dos_time, 1);
  EXPECT_EQ(e[2].unix_mtime, std::nullopt);
  EXPECT_EQ(e[3].unix_mtime, std::nullopt);
}

TEST(Zip, DeriveModeByCreatorSystem) {
  using T = ZipMode::Type;
  // For MS-DOS, 0x21 has the read-only bit, which takes the write bits from 0666 and leaves 0444.
  // A trailing slash changes the type but not the permissions, so "dir/" with 0x20 stays at 0666.
  const ModeCase cases[] = {
      // MS-DOS attributes: directory bit, read-only bit.
      {0, 0x10, "d", T::kDirectory, 0777},
      {0, 0x20, "f", T::kFile, 0666},
      {0, 0x21, "f", T::kFile, 0444},
      {0, 0x11, "d", T::kDirectory, 0555},
      {11, 0x01, "f", T::kFile, 0444},
      {14, 0x10, "d", T::kDirectory, 0777},
      // The high half means nothing to MS-DOS creators.
      {0, 0100755u << 16, "f", T::kFile, 0666},
      // Unix mode in the upper half.
      {3, 0100644u << 16, "f", T::kFile, 0644},
      {3, 0100444u << 16, "f", T::kFile, 0444},
      {3, 040700u << 16, "d", T::kDirectory, 0700},
      {3, 0120777u << 16, "l", T::kSymlink, 0777},
      {3, 010600u << 16, "p", T::kPipe, 0600},
      {3, 020600u << 16, "c", T::kCharDevice, 0600},
      {3, 060600u << 16, "b", T::kBlockDevice, 0600},
      {3, 0140600u << 16, "s", T::kSocket, 0600},
      {3, 0070644u << 16, "odd type", T::kFile, 0644},
      {3, 0000644u << 16, "no type", T::kFile, 0644},
      {19, 0104755u << 16, "suid", T::kFile, 0755, true, false, false},
      {19, 0102755u << 16, "sgid", T::kFile, 0755, false, true, false},
      {3, 041777u << 16, "tmp", T::kDirectory, 0777, false, false, true},
      // Any other creator: nothing, not even for NTFS (10).
      {10, 0x10, "d", T::kNone, 0},
      {10, 0100644u << 16, "f", T::kNone, 0},
      {6, 0x21, "f", T::kNone, 0},
      // A trailing slash makes a directory whatever the creator says.
      {3, 0100644u << 16, "dir/", T::kDirectory, 0644},
      {0, 0x20, "dir/", T::kDirectory, 0666},
      {10, 0, "dir/", T::kDirectory, 0},
  };
  for (const auto& c : cases) {
    ZipEntry e;
    e.creator_system = c.creator;
    e.external_attributes = c.attributes;
    e.name = c.name;
    ZipMode m = DeriveMode(e);
    SCOPED_TRACE(std::to_string(c.creator) + " " + c.name);
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.perm, c.perm);
    EXPECT_EQ(m.is_dir(), c.type == T::kDirectory);
    EXPECT_EQ(m.setuid, c.setuid);
    EXPECT_EQ(m.setgid, c.setgid);
    EXPECT_EQ(m.sticky, c.sticky);
  }
}

}  // namespace
}  // namespace velk::archive
