# A library that Linux builds take from its Debian package and the Windows
# build from a static library that scripts/deps builds from Debian's source
# package into `mingw_dir` (lib/lib<name>.a, include/<header>). Gives the
# imported target velk_<name>, found through the cache variables
# VELK_<NAME>_LIBRARY and VELK_<NAME>_INCLUDE_DIR, or stops the
# configuration with `advice`.
function(velk_debian_library name label header mingw_dir advice)
  string(TOUPPER ${name} var)
  if(WIN32)
    find_library(VELK_${var}_LIBRARY NAMES lib${name}.a PATHS ${mingw_dir}/lib
                 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    find_path(VELK_${var}_INCLUDE_DIR ${header} PATHS ${mingw_dir}/include
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  else()
    find_library(VELK_${var}_LIBRARY NAMES ${name})
    find_path(VELK_${var}_INCLUDE_DIR ${header})
  endif()
  if(NOT VELK_${var}_LIBRARY OR NOT VELK_${var}_INCLUDE_DIR)
    message(FATAL_ERROR "${label} not found (VELK_${var}_LIBRARY, VELK_${var}_INCLUDE_DIR): "
            "${advice}")
  endif()
  add_library(velk_${name} UNKNOWN IMPORTED)
  set_target_properties(velk_${name} PROPERTIES IMPORTED_LOCATION ${VELK_${var}_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${VELK_${var}_INCLUDE_DIR})
endfunction()
