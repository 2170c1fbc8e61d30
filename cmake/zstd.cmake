# libzstd, which decompresses the frames of patch archives (and makes them
# in the tests): Debian's libzstd-dev for Linux; for the Windows build, a
# static library that scripts/deps builds from Debian's source package.
set(VELK_ZSTD_MINGW_DIR ${CMAKE_SOURCE_DIR}/build/deps/zstd-mingw CACHE PATH
    "libzstd built for mingw-w64 by scripts/deps (lib/libzstd.a, include/zstd.h)")

velk_debian_library(zstd libzstd zstd.h ${VELK_ZSTD_MINGW_DIR} "run scripts/deps")
