# Finds json-c, libnl and the OpenWrt libraries, or falls back to the host stand-ins
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
# libnl-3 with its generic netlink part on a host; libnl-tiny (the same calls) in an OpenWrt tree.
pkg_check_modules(LIBNL IMPORTED_TARGET libnl-genl-3.0)
if(NOT LIBNL_FOUND)
  pkg_check_modules(LIBNL REQUIRED IMPORTED_TARGET libnl-tiny)
endif()
add_library(tarnlet::json-c ALIAS PkgConfig::JSONC)
add_library(tarnlet::nl ALIAS PkgConfig::LIBNL)

# zlib (the exporter's gzip answers) and crypt(3) (its basic authentication): the development
# files of the build machine, or for a cross build the target's own libraries (the runtime
# package alone will do: libz.so.1, libcrypt.so.1) with the build machine's headers.
find_path(ZLIB_INCLUDE_DIR zlib.h)
find_library(ZLIB_LIBRARY NAMES z libz.so.1)
if(NOT ZLIB_INCLUDE_DIR OR NOT ZLIB_LIBRARY)
  message(FATAL_ERROR "zlib not found (Debian: zlib1g-dev; a cross build: zlib1g:<arch> too)")
endif()
add_library(tarnlet::zlib UNKNOWN IMPORTED)
set_target_properties(tarnlet::zlib PROPERTIES IMPORTED_LOCATION ${ZLIB_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${ZLIB_INCLUDE_DIR})
# libcrypt where there is one (glibc's, libxcrypt); else the C library's own (musl's on a router).
# Looked for in this order: a sanitizer runtime intercepts crypt, so that a link check alone would
# take the C library for it.
find_path(CRYPT_INCLUDE_DIR crypt.h)
find_library(CRYPT_LIBRARY NAMES crypt libcrypt.so.1)
add_library(tarnlet::crypt INTERFACE IMPORTED)
if(CRYPT_LIBRARY)
  # Kept however the linker drops libraries: the sanitizers' interceptor of crypt would
  # otherwise satisfy the link and leave nothing for it to call.
  set_target_properties(tarnlet::crypt PROPERTIES INTERFACE_LINK_LIBRARIES
    "-Wl,--push-state,--no-as-needed;${CRYPT_LIBRARY};-Wl,--pop-state")
  if(CRYPT_INCLUDE_DIR)
    set_target_properties(tarnlet::crypt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${CRYPT_INCLUDE_DIR})
  endif()
else()
  include(CheckFunctionExists)
  check_function_exists(crypt TARNLET_CRYPT_IN_LIBC)
  if(NOT TARNLET_CRYPT_IN_LIBC)
    message(FATAL_ERROR "crypt(3) not found (Debian: libcrypt-dev; a cross build: libcrypt1:<arch> too)")
  endif()
endif()

# The real libubox, libubus and libuci, as an OpenWrt build installs them.
find_path(UBOX_INCLUDE_DIR libubox/uloop.h)
find_library(UBOX_LIBRARY ubox)
find_library(BLOBMSG_JSON_LIBRARY blobmsg_json)
find_path(UBUS_INCLUDE_DIR libubus.h)
find_library(UBUS_LIBRARY ubus)
find_path(UCI_INCLUDE_DIR uci.h)
find_library(UCI_LIBRARY uci)

set(_tl_system_found FALSE)
if(UBOX_INCLUDE_DIR AND UBOX_LIBRARY AND BLOBMSG_JSON_LIBRARY AND UBUS_INCLUDE_DIR
   AND UBUS_LIBRARY AND UCI_INCLUDE_DIR AND UCI_LIBRARY)
  set(_tl_system_found TRUE)
endif()

if(TARNLET_PLATFORM STREQUAL "system")
  if(NOT _tl_system_found)
    message(FATAL_ERROR "TARNLET_PLATFORM=system but libubox, libblobmsg_json, libubus or libuci was not found")
  endif()
  set(TARNLET_USE_HOST FALSE)
elseif(TARNLET_PLATFORM STREQUAL "host")
  set(TARNLET_USE_HOST TRUE)
elseif(TARNLET_PLATFORM STREQUAL "auto")
  if(_tl_system_found)
    set(TARNLET_USE_HOST FALSE)
  else()
    set(TARNLET_USE_HOST TRUE)
  endif()
else()
  message(FATAL_ERROR "TARNLET_PLATFORM must be auto, system or host")
endif()

if(NOT TARNLET_USE_HOST)
  message(STATUS "tarnlet: using the system libubox, libubus and libuci")
  foreach(lib ubox blobmsg_json ubus uci)
    add_library(tarnlet::${lib} UNKNOWN IMPORTED)
  endforeach()
  set_target_properties(tarnlet::ubox PROPERTIES IMPORTED_LOCATION ${UBOX_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${UBOX_INCLUDE_DIR})
  set_target_properties(tarnlet::blobmsg_json PROPERTIES IMPORTED_LOCATION ${BLOBMSG_JSON_LIBRARY}
    INTERFACE_LINK_LIBRARIES "tarnlet::ubox;tarnlet::json-c")
  set_target_properties(tarnlet::ubus PROPERTIES IMPORTED_LOCATION ${UBUS_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${UBUS_INCLUDE_DIR} INTERFACE_LINK_LIBRARIES tarnlet::ubox)
  set_target_properties(tarnlet::uci PROPERTIES IMPORTED_LOCATION ${UCI_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${UCI_INCLUDE_DIR} INTERFACE_LINK_LIBRARIES tarnlet::ubox)
else()
  message(STATUS "tarnlet: using the host stand-ins of libubox, libubus and libuci")
  # host/ defines the targets ubox, blobmsg_json, ubus and uci and their tarnlet:: aliases.
endif()
