# The inflate engine behind the gzip reader: ISA-L's igzip (Debian's
# libisal-dev here; for the Windows build, a static library that
# scripts/deps builds from Debian's source package), or zlib as the
# fallback. ISA-L inflates several times faster, and inflating is most of
# an extraction's time.
set(VELK_INFLATE isal CACHE STRING "Inflate engine of the gzip reader: isal or zlib")
set_property(CACHE VELK_INFLATE PROPERTY STRINGS isal zlib)
set(VELK_ISAL_MINGW_DIR ${CMAKE_SOURCE_DIR}/build/deps/isal-mingw CACHE PATH
    "ISA-L built for mingw-w64 by scripts/deps (lib/libisal.a, include/isa-l)")

if(VELK_INFLATE STREQUAL "isal")
  velk_debian_library(isal ISA-L isa-l/igzip_lib.h ${VELK_ISAL_MINGW_DIR}
                      "run scripts/deps, or configure with -DVELK_INFLATE=zlib")
elseif(NOT VELK_INFLATE STREQUAL "zlib")
  message(FATAL_ERROR "VELK_INFLATE must be isal or zlib, not ${VELK_INFLATE}")
endif()

# Keeps one engine among a target's sources (velk_module compiles every
# file of the folder) and links what it needs.
function(velk_use_inflate target engine)
  get_target_property(srcs ${target} SOURCES)
  list(FILTER srcs EXCLUDE REGEX "/inflate_(isal|zlib)\\.cpp$")
  list(APPEND srcs ${CMAKE_SOURCE_DIR}/src/archive/inflate_${engine}.cpp)
  set_property(TARGET ${target} PROPERTY SOURCES ${srcs})
  if(engine STREQUAL "isal")
    target_link_libraries(${target} PRIVATE velk_isal)
  endif()
endfunction()

# The gzip, segment and tar reader tests once more, on zlib, so that both engines
# pass the same cases: unit_archive_zlib beside unit_archive.
function(velk_inflate_test_variant)
  if(NOT VELK_INFLATE STREQUAL "isal")
    return()
  endif()
  get_target_property(srcs velk_archive SOURCES)
  add_library(velk_archive_zlib STATIC ${srcs})
  target_link_libraries(velk_archive_zlib PUBLIC velk_base velk_options ZLIB::ZLIB velk_zstd
                        PRIVATE velk_warnings)
  velk_use_inflate(velk_archive_zlib zlib)
  add_executable(unit_archive_zlib ${CMAKE_SOURCE_DIR}/tests/unit/archive/gzip_test.cpp
                 ${CMAKE_SOURCE_DIR}/tests/unit/archive/segment_test.cpp
                 ${CMAKE_SOURCE_DIR}/tests/unit/archive/tar_test.cpp)
  # velk_sys: the digests of the indexed archives that segment_test builds.
  target_link_libraries(unit_archive_zlib PRIVATE velk_archive_zlib velk_sys velk_warnings
                        gtest_main)
  target_include_directories(unit_archive_zlib PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_dependencies(unit_all unit_archive_zlib)
  add_test(NAME unit_archive_zlib COMMAND unit_archive_zlib)
  if(WIN32)
    set_tests_properties(unit_archive_zlib PROPERTIES ENVIRONMENT
      "WINEPREFIX=${VELK_WINEPREFIX};WINEDEBUG=-all")
  endif()
endfunction()
