/*
 * Checks the decompression of a single zstd frame into a sink, with or without a reference file.
 * Frames come from zstd itself through Compress, or byte by byte from RawFrame where a header is
 * wanted that needs no matching content. Decompress feeds them in chunks of a chosen size and
 * gathers the status, the bytes and the number of sink calls. The tests then hold these against
 * the content, or against the exact error text and kind.
 */
#include "archive/zstd_frame.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <string>

#include "support/archive_builder.h"

namespace velk::archive {
namespace {

using test::StringSource;

// Lines of a file that changes a little between releases.
std::string Lines(size_t count, uint32_t seed) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    out += "line " + std::to_string(i) + ": value " + std::to_string(seed >> 8) + "\n";
  }
  return out;
}

// `content` as one frame with its size and checksum, made against
// `reference` when it is not empty (zstd's --patch-from).
std::string Compress(const std::string& content, const std::string& reference = "",
                     bool size_in_header = true) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // The checksum is what exposes a frame that decodes to the right number of wrong bytes.
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)));
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, size_in_header)));
  if (!reference.empty()) {
    // zstd keeps a pointer to the prefix, not a copy, and uses it for the next frame only, so
    // `reference` has to live until ZSTD_compress2 returns.
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, reference.data(), reference.size())));
  }
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  // An error comes back as a huge size_t, which resize must not be given; a failed call yields an
  // empty frame.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// A frame written by hand: a window of 2^window_log bytes, the content size
// in four bytes, and `content` as one raw block.
std::string RawFrame(int window_log, const std::string& content) {
  // After the four magic bytes, 0x80 announces a content size of four bytes, a window byte before
  // it and no checksum.
  std::string f("\x28\xb5\x2f\xfd\x80", 5);
  // The exponent sits in the upper five bits, counted from 10: 28 gives 18 << 3 = 0x90.
  f += static_cast<char>((window_log - 10) << 3);
  for (int i = 0; i < 4; ++i) f += static_cast<char>(content.size() >> (8 * i));
  // For "hello" this is 1 | 5 << 3 = 0x29, written as 29 00 00. The two type bits between the flag
  // and the size stay 0 for raw.
  const uint32_t block = 1 | static_cast<uint32_t>(content.size()) << 3;  // last, raw
  for (int i = 0; i < 3; ++i) f += static_cast<char>(block >> (8 * i));
  return f + content;
}

// `bytes` holds what reached the sink, also when `status` is an error.
struct Decoded {
  Status status;
  std::string bytes;
  size_t pieces = 0;
};

Decoded Decompress(const std::string& frame, uint64_t expected, const std::string& reference = "",
                   size_t chunk = SIZE_MAX) {
  StringSource source(frame, chunk);
  Decoded d;
  d.status = DecompressFrame(source, reference, expected, [&](std::string_view piece) {
    d.bytes += piece;
    ++d.pieces;
    return Ok();
  });
  return d;
}

TEST(ZstdFrame, Decompresses) {
  const std::string content = Lines(20000, 1);  // several output buffers
  const std::string frame = Compress(content);
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    const Decoded d = Decompress(frame, content.size(), "", chunk);
    ASSERT_TRUE(d.status.ok()) << d.status.error().text();
    EXPECT_EQ(d.bytes, content);
    EXPECT_GT(d.pieces, 1u);
  }
  // An empty file still has a frame. No input at all is an error, as Refused shows.
  const Decoded empty = Decompress(Compress(""), 0);
  ASSERT_TRUE(empty.status.ok()) << empty.status.error().text();
  EXPECT_EQ(empty.bytes, "");
}

TEST(ZstdFrame, AgainstAReference) {
  const std::string old_file = Lines(20000, 2);
  std::string new_file = old_file;
  // The replacement is 20 bytes long too, so nothing moves; the insertion below shifts all that
  // follows by 16 bytes.
  new_file.replace(1000, 20, "a few changed bytes\n");
  new_file.insert(300000, "and a line more\n");
  const std::string frame = Compress(new_file, old_file);
  ASSERT_LT(frame.size(), new_file.size() / 100);  // the reference did the work
  const Decoded d = Decompress(frame, new_file.size(), old_file, 1000);
  ASSERT_TRUE(d.status.ok()) << d.status.error().text();
  EXPECT_EQ(d.bytes, new_file);

  // Without its reference, or against another file, it cannot make them.
  std::string other = old_file;
  // One flipped bit keeps the size the same, so only the content can give the wrong reference
  // away.
  other[old_file.size() / 2] ^= 1;
  for (const std::string& reference : {std::string(), other}) {
    const Decoded wrong = Decompress(frame, new_file.size(), reference);
    ASSERT_FALSE(wrong.status.ok());
    EXPECT_EQ(wrong.status.error().kind(), ErrorKind::kFormat);
    EXPECT_TRUE(wrong.status.error().text().starts_with("the frame does not decompress: "))
        << wrong.status.error().text();
  }
}

TEST(ZstdFrame, AWindowAboveZstdsDefaultLimit) {
  // The limit is 2^27 bytes unless raised. Only the header asks for 2^28; the content is five
  // bytes.
  const Decoded d = Decompress(RawFrame(28, "hello"), 5);
  ASSERT_TRUE(d.status.ok()) << d.status.error().text();
  EXPECT_EQ(d.bytes, "hello");
}

TEST(ZstdFrame, Refused) {
  const std::string content = Lines(1000, 3);
  const std::string frame = Compress(content);
  const uint64_t size = content.size();
  std::string corrupt = frame;
  // The middle lies well past the header, so the header still reads correctly and the failure
  // comes from the blocks or the checksum.
  corrupt[frame.size() / 2] ^= 0x55;
  // A skippable frame: its own magic number, a length of 1 in four bytes, and one byte of content.
  // The explicit 9 keeps the zeros from ending the string.
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x01\x00\x00\x00x", 9);
  const std::string n = std::to_string(size);
  struct Case {
    const char* what;
    std::string frame;
    // Where the header or the end of the frame is at fault, this is the true size, so that a size
    // mismatch cannot be the reason for the error.
    uint64_t expected;
    std::string error;
  } cases[] = {
      {"more than the entry", frame, size - 1,
       "the frame makes more bytes than its entry (" + n + ", not " + std::to_string(size - 1) +
           ")"},
      {"fewer than the entry", frame, size + 1,
       "the frame makes fewer bytes than its entry (" + n + ", not " + std::to_string(size + 1) +
           ")"},
      {"no size in the header", Compress(content, "", false), size,
       "the frame does not say how many bytes it makes"},
      {"a window too large", RawFrame(32, "hello"), 5,
       "the frame asks for a window of more than 2^31 bytes"},
      {"bytes after the frame", frame + "x", size, "bytes follow the frame"},
      {"two frames", frame + frame, size, "bytes follow the frame"},
      {"a cut frame", frame.substr(0, frame.size() - 1), size,
       "the frame is cut short after " + std::to_string(frame.size() - 1) + " bytes"},
      {"a frame cut in its header", frame.substr(0, 5), size,
       "the frame is cut short after 5 bytes"},
      {"a frame cut in its magic number", frame.substr(0, 3), size,
       "the frame is cut short after 3 bytes"},
      {"nothing", "", 0, "there is no frame"},
      {"a skippable frame", skippable, 0, "not a zstd frame"},
      {"not zstd", "PK\x03\x04 and more", size, "not a zstd frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The byte counts in the messages must be the same for both ways of reading.
    for (size_t chunk : {size_t{1}, SIZE_MAX}) {
      const Decoded d = Decompress(c.frame, c.expected, "", chunk);
      ASSERT_FALSE(d.status.ok());
      EXPECT_EQ(d.status.error().text(), c.error);
      EXPECT_EQ(d.status.error().kind(), ErrorKind::kFormat);
    }
  }
  // Kept out of the table because zstd's own words follow the prefix, and only the prefix is
  // compared.
  const Decoded d = Decompress(corrupt, size);
  ASSERT_FALSE(d.status.ok());
  EXPECT_EQ(d.status.error().kind(), ErrorKind::kFormat);
  EXPECT_TRUE(d.status.error().text().starts_with("the frame does not decompress: "))
      << d.status.error().text();
}

TEST(ZstdFrame, TheSourcesAndTheSinksErrorsComeBack) {
  const std::string content = Lines(20000, 4);
  const std::string frame = Compress(content);
  // The source gives out half of the frame and then fails, which must not be reported as a frame
  // cut short.
  StringSource failing(frame, 4096, frame.size() / 2);
  const Status read =
      DecompressFrame(failing, "", content.size(), [](std::string_view) { return Ok(); });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), "source: read failed");
  StringSource source(frame);
  const Status sink = DecompressFrame(source, "", content.size(), [](std::string_view) {
    // A kind other than the kFormat of bad frames shows that the sink's error is passed on
    // unchanged.
    return Status(Error("disk full", ErrorKind::kTooLarge));
  });
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.error().text(), "disk full");
  EXPECT_EQ(sink.error().kind(), ErrorKind::kTooLarge);
}

}  // namespace
}  // namespace velk::archive
