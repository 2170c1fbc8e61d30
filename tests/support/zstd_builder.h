// zstd frames for tests of what reads them, made with the library the
// program reads them with.
#pragma once

#include <zstd.h>

#include <stdexcept>
#include <string>
#include <string_view>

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

}  // namespace velk::test
