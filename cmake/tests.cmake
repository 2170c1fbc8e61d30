# Unit tests: one GoogleTest program per folder of tests/unit, linked with
# the library of the same name. Under a cross build CTest runs them through
# Wine with a prefix of the build's own.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(VELK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources, built with the build's own compiler and flags")
add_subdirectory(${VELK_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 at -O3 reports a false -Wrestrict in GoogleTest's own string code.
  target_compile_options(gtest PRIVATE -Wno-restrict)
endif()
# Test code gains nothing from the optimiser and its compile time dominates
# a fresh build (about half of it at -O2), so GoogleTest and the unit tests
# are compiled without it; the code under test keeps the build's flags.
set(velk_test_opt $<$<NOT:$<CONFIG:Debug>>:-O0>)
target_compile_options(gtest PRIVATE ${velk_test_opt})
target_compile_options(gtest_main PRIVATE ${velk_test_opt})
if(VELK_SANITIZE)
  target_compile_options(gtest PRIVATE -fsanitize=address,undefined)
  target_compile_options(gtest_main PRIVATE -fsanitize=address,undefined)
endif()

set(VELK_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
add_custom_target(unit_all)
file(GLOB test_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*)
foreach(dir ${test_dirs})
  if(NOT IS_DIRECTORY ${dir})
    continue()
  endif()
  get_filename_component(name ${dir} NAME)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix_test\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_win_test\\.cpp$")
  endif()
  if(NOT srcs)
    continue()
  endif()
  add_executable(unit_${name} ${srcs})
  target_link_libraries(unit_${name} PRIVATE velk_${name} velk_controls_for_tests velk_warnings
                        gtest_main)
  target_compile_options(unit_${name} PRIVATE ${velk_test_opt})
  target_include_directories(unit_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(unit_${name} PRIVATE
    VELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(unit_all unit_${name})
  add_test(NAME unit_${name} COMMAND unit_${name})
  if(WIN32)
    set_tests_properties(unit_${name} PROPERTIES ENVIRONMENT
      "WINEPREFIX=${VELK_WINEPREFIX};WINEDEBUG=-all")
  endif()
endforeach()

# Small programs that the end-to-end tests drive (stand-ins for Windows
# pieces Wine lacks, and probes of single layers): tests/tools/<name>.cpp
# becomes the program <name> in both builds.
add_custom_target(test_tools)
file(GLOB tools CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/tools/*.cpp)
foreach(src ${tools})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE velk_installer velk_controls_for_tests velk_warnings)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_dependencies(test_tools ${name})
endforeach()

# The installer built with other settings, for the tests of what the
# settings change: installer_<variant> with the given Mode and key, and the
# manifest public keys when a fourth argument gives them.
function(velk_installer_variant name mode key)
  set(VELK_MODE "${mode}")
  set(VELK_SERVER_API_KEY "${key}")
  if(ARGC GREATER 3)
    set(VELK_MANIFEST_PUBLIC_KEYS "${ARGV3}")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/src/installer/build_settings.cpp.in
                 ${CMAKE_BINARY_DIR}/generated/settings_${name}.cpp @ONLY)
  add_executable(installer_${name} ${CMAKE_SOURCE_DIR}/src/main.cpp
                 ${CMAKE_BINARY_DIR}/generated/settings_${name}.cpp)
  target_link_libraries(installer_${name} PRIVATE velk_installer velk_controls_for_tests
                        velk_warnings)
  if(WIN32)
    target_sources(installer_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src/installer/app.rc)
  endif()
  add_dependencies(test_tools installer_${name})
endfunction()
# The program as it ships, with the controls of tests: what the end-to-end
# tests run where they name velk-installer.
velk_installer_variant(testing "${VELK_MODE}" "${VELK_SERVER_API_KEY}"
                       "${VELK_MANIFEST_PUBLIC_KEYS}")
velk_installer_variant(server_nokey server "")
velk_installer_variant(server_key server "s3cr%t&k'ey")
velk_installer_variant(bad_mode Client "")
velk_installer_variant(quote_key server "a\"b")

# A build that only believes signed manifests. Its two key pairs are made
# here, once per build folder, and never leave it: the tests sign with
# test-keys/first.pem and second.pem.
find_program(VELK_OPENSSL openssl)
if(VELK_OPENSSL)
  set(VELK_TEST_KEYS ${CMAKE_BINARY_DIR}/test-keys)
  set(test_public_keys "")
  foreach(k first second)
    if(NOT EXISTS ${VELK_TEST_KEYS}/${k}.pem)
      file(MAKE_DIRECTORY ${VELK_TEST_KEYS})
      execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/keygen ${VELK_TEST_KEYS}/${k}.pem
                      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    endif()
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/keygen
                            --public ${VELK_TEST_KEYS}/${k}.pem
                    OUTPUT_VARIABLE pub OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND test_public_keys ${pub})
  endforeach()
  list(JOIN test_public_keys "," test_public_keys)
  velk_installer_variant(signed client "" "${test_public_keys}")
else()
  message(STATUS "no openssl command: installer_signed is not built")
endif()
velk_installer_variant(bad_keys client "" "AAAA")
