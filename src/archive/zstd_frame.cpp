#include "archive/zstd_frame.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "archive/patch.h"

namespace velk::archive {
namespace {

// The largest frame header the format has (magic number, descriptor,
// window, dictionary id, content size): enough to know the content size.
constexpr size_t kMaxFrameHeader = 18;

struct FreeDctx {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

Error Bad(std::string what) { return Error(std::move(what), ErrorKind::kFormat); }

Error ZstdError(size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_frameParameter_windowTooLarge) {
    return Bad("the frame asks for a window of more than 2^" + std::to_string(kMaxPatchWindowLog) +
               " bytes");
  }
  return Bad(std::string("the frame does not decompress: ") + ZSTD_getErrorName(code));
}

// `made`: what the frame makes, or with `so_far` what it had made when it
// was stopped.
Error SizeError(uint64_t made, uint64_t expected, bool so_far = false) {
  return Bad(std::string("the frame makes ") + (made > expected ? "more" : "fewer") +
             " bytes than its entry (" + (so_far ? "at least " : "") + std::to_string(made) +
             ", not " + std::to_string(expected) + ")");
}

// Reads until `out` holds `want` bytes or the source ends; how many it holds.
Result<size_t> ReadUpTo(ByteSource& source, char* out, size_t want) {
  size_t have = 0;
  while (have < want) {
    VELK_ASSIGN_OR_RETURN(const size_t n, source.Read({out + have, want - have}));
    if (n == 0) break;
    have += n;
  }
  return have;
}

using Dctx = std::unique_ptr<ZSTD_DCtx, FreeDctx>;

// A frame of data (no skippable frame, none of zstd's legacy formats)
// whose header says it makes `expected` bytes, from its first `n` bytes:
// all of it, or at least kMaxFrameHeader. A header that does not read is
// left to the decoder, which names what is wrong with it.
Status CheckHeader(const char* first, size_t n, uint64_t expected) {
  static constexpr char kMagic[] = "\x28\xb5\x2f\xfd";
  constexpr size_t kMagicBytes = sizeof kMagic - 1;
  if (n == 0) return Bad("there is no frame");
  if (n < kMagicBytes) return Bad("the frame is cut short after " + std::to_string(n) + " bytes");
  if (std::string_view(first, kMagicBytes) != std::string_view(kMagic, kMagicBytes))
    return Bad("not a zstd frame");
  const unsigned long long declared = ZSTD_getFrameContentSize(first, n);
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN)
    return Bad("the frame does not say how many bytes it makes");
  if (declared != ZSTD_CONTENTSIZE_ERROR && declared != expected)
    return SizeError(declared, expected);
  return Ok();
}

Result<Dctx> MakeDctx(std::string_view reference) {
  Dctx dctx(ZSTD_createDCtx());
  if (!dctx) return Error("zstd: out of memory");
  size_t r = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxPatchWindowLog);
  if (!ZSTD_isError(r) && !reference.empty())
    r = ZSTD_DCtx_refPrefix(dctx.get(), reference.data(), reference.size());
  if (ZSTD_isError(r)) return Error(std::string("zstd: ") + ZSTD_getErrorName(r));
  return dctx;
}

}  // namespace

Status DecompressFrame(ByteSource& frame, std::string_view reference, uint64_t expected,
                       const std::function<Status(std::string_view)>& sink) {
  // The sizes zstd suggests: a block's worth of output, whatever the file's size.
  const size_t in_size = std::max(ZSTD_DStreamInSize(), kMaxFrameHeader);
  const size_t out_size = ZSTD_DStreamOutSize();
  const auto in_buf = std::make_unique<char[]>(in_size);
  const auto out_buf = std::make_unique<char[]>(out_size);
  VELK_ASSIGN_OR_RETURN(size_t filled, ReadUpTo(frame, in_buf.get(), kMaxFrameHeader));
  // Before zstd sizes its buffers by the header.
  VELK_TRY(CheckHeader(in_buf.get(), filled, expected));
  VELK_ASSIGN_OR_RETURN(const Dctx dctx, MakeDctx(reference));

  ZSTD_inBuffer in{in_buf.get(), filled, 0};
  uint64_t read = filled, made = 0;
  for (;;) {
    ZSTD_outBuffer out{out_buf.get(), out_size, 0};
    const size_t r = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(r)) return ZstdError(r);
    if (out.pos > expected - made) return SizeError(made + out.pos, expected, true);
    if (out.pos > 0) {
      made += out.pos;
      VELK_TRY(sink(std::string_view(out_buf.get(), out.pos)));
    }
    if (r == 0) break;  // the frame is whole and all it made is handed on
    // A full buffer may leave more waiting in zstd; otherwise it wants input.
    if (out.pos == out.size || in.pos < in.size) continue;
    VELK_ASSIGN_OR_RETURN(filled, frame.Read({in_buf.get(), in_size}));
    if (filled == 0) return Bad("the frame is cut short after " + std::to_string(read) + " bytes");
    read += filled;
    in = {in_buf.get(), filled, 0};
  }
  if (in.pos < in.size) return Bad("bytes follow the frame");
  char extra;
  VELK_ASSIGN_OR_RETURN(const size_t more, frame.Read({&extra, 1}));
  if (more != 0) return Bad("bytes follow the frame");
  if (made != expected) return SizeError(made, expected);
  return Ok();
}

}  // namespace velk::archive
