// zstd frames for tests of what reads them, made with the library the
// program reads them with; and patch archives' text parts, which hold one.
#pragma once

#include <zstd.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "archive/patch.h"

namespace velk::test {

// One frame of `data`, made against `reference` as its prefix where one is
// given (what zstd's --patch-from does).
inline std::string ZstdFrame(std::string_view data, std::string_view reference = {}) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (!reference.empty()) ZSTD_CCtx_refPrefix(c, reference.data(), reference.size());
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// The text part of `patch` (archive/patch.h), whose text_size it sets to
// that part's bytes.
inline std::string EncodePatch(archive::Patch& patch) {
  const std::string lines = archive::EncodePatchLines(patch);
  const std::string frame = ZstdFrame(lines);
  std::string text = archive::PatchHead(frame.size(), lines.size()) + frame;
  patch.text_size = text.size();
  return text;
}

}  // namespace velk::test
