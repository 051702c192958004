# Build against musl with Debian's GNU cross compiler: musl's headers, start files and loader; C++ headers only, no C++ runtime
#
# Set before including: TL_GNU_TRIPLET (the compiler's), TL_MUSL_TRIPLET (musl's directories),
# TL_MUSL_LOADER. The cache variable TARNLET_MUSL_DEPS names the directory that scripts/musl-libs
# filled: kernel-include/ (the kernel's user-space headers) and json-c/, libnl3/, zlib/, libxcrypt/
# (prefixes).
set(CMAKE_SYSTEM_NAME Linux)
if(TL_GNU_TRIPLET STREQUAL "")
  set(CMAKE_C_COMPILER gcc)
  set(CMAKE_CXX_COMPILER g++)
else()
  set(CMAKE_C_COMPILER ${TL_GNU_TRIPLET}-gcc)
  set(CMAKE_CXX_COMPILER ${TL_GNU_TRIPLET}-g++)
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${TL_MUSL_TRIPLET})
set(TARNLET_LIBC musl)
# GoogleTest and the C++ library exist here for glibc only.
set(TARNLET_CXX_RUNTIME OFF)

if(NOT TARNLET_MUSL_DEPS)
  message(FATAL_ERROR "TARNLET_MUSL_DEPS must name the directory that scripts/musl-libs filled")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNLET_MUSL_DEPS)

set(_tl_musl_include /usr/include/${TL_MUSL_TRIPLET})
set(_tl_musl_specs /usr/lib/${TL_MUSL_TRIPLET}/musl-gcc.specs)
foreach(f ${_tl_musl_include}/stdlib.h ${_tl_musl_specs} ${TL_MUSL_LOADER})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "musl is not installed for ${TL_MUSL_TRIPLET}: no ${f}")
  endif()
endforeach()

# The compiler's own headers (stddef.h, stdarg.h, ...) and its C++ headers, in its own order.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE _tl_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v -
  INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE _tl_cxx_search)
string(REGEX REPLACE ".*#include <...> search starts here:\n(.*)End of search list.*" "\\1"
  _tl_cxx_search "${_tl_cxx_search}")
string(REPLACE "\n" ";" _tl_cxx_search "${_tl_cxx_search}")
set(_tl_cxx_include "")
foreach(d ${_tl_cxx_search})
  string(STRIP "${d}" d)
  if(d MATCHES "/c\\+\\+/")
    get_filename_component(d ${d} REALPATH)
    string(APPEND _tl_cxx_include " -isystem ${d}")
  endif()
endforeach()
if(_tl_cxx_include STREQUAL "")
  message(FATAL_ERROR "no C++ header directory found for ${CMAKE_CXX_COMPILER}")
endif()

# C: musl, the kernel's headers, the compiler's. C++: its headers first, with musl's
# settings for them ahead of the glibc ones. Nothing from glibc's include directories.
set(_tl_c_include "-nostdinc -isystem ${_tl_musl_include} -isystem ${TARNLET_MUSL_DEPS}/kernel-include -isystem ${_tl_gcc_include}")
set(CMAKE_C_FLAGS_INIT "${_tl_c_include}")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -isystem ${CMAKE_CURRENT_LIST_DIR}/musl-include${_tl_cxx_include} -isystem ${_tl_musl_include} -isystem ${TARNLET_MUSL_DEPS}/kernel-include -isystem ${_tl_gcc_include} -fno-exceptions -fno-rtti")

# Linking: musl's start files, C library and loader (the specs file of Debian's musl-dev),
# the compiler's static libgcc. C++ objects are linked by the C driver, so that the C++
# runtime of the cross compiler (built for glibc) can never be pulled in.
# The specs file replaces the compiler's whole link line; what that line gave the glibc
# builds besides the C library (build id, frame header table, hash style) is given back.
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpspecs OUTPUT_VARIABLE _tl_specs)
string(REGEX MATCH "\n\\*link:\n[^\n]*" _tl_link_spec "${_tl_specs}")
set(_tl_link_flags "-specs=${_tl_musl_specs}")
foreach(flag --build-id --eh-frame-hdr --hash-style=gnu)
  string(FIND "${_tl_link_spec}" "${flag}" _tl_at)
  if(_tl_at GREATER -1)
    string(APPEND _tl_link_flags " -Wl,${flag}")
  endif()
endforeach()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "${_tl_link_flags}")
endforeach()
set(CMAKE_CXX_LINK_EXECUTABLE
  "${CMAKE_C_COMPILER} <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(CMAKE_CXX_CREATE_SHARED_LIBRARY
  "${CMAKE_C_COMPILER} <CMAKE_SHARED_LIBRARY_CXX_FLAGS> <LANGUAGE_COMPILE_FLAGS> <LINK_FLAGS> <CMAKE_SHARED_LIBRARY_CREATE_CXX_FLAGS> <SONAME_FLAG><TARGET_SONAME> -o <TARGET> <OBJECTS> <LINK_LIBRARIES>")
set(CMAKE_CXX_CREATE_SHARED_MODULE "${CMAKE_CXX_CREATE_SHARED_LIBRARY}")

# json-c, libnl, zlib and libxcrypt as scripts/musl-libs built them; no package of the build machine.
set(ENV{PKG_CONFIG_LIBDIR} ${TARNLET_MUSL_DEPS}/json-c/lib/pkgconfig:${TARNLET_MUSL_DEPS}/libnl3/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH ${TARNLET_MUSL_DEPS}/json-c ${TARNLET_MUSL_DEPS}/libnl3 ${TARNLET_MUSL_DEPS}/zlib
  ${TARNLET_MUSL_DEPS}/libxcrypt)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
