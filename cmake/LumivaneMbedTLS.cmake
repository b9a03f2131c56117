# SPDX-License-Identifier: Apache-2.0
# Mbed TLS 3.6, either the system's shared libraries or, where the system's is
# too old, embedded from the static archives of the 3.6 that scripts/setup
# unpacked into .deps/. Embedded, the installed library needs nothing beyond
# the C and C++ runtimes.
#
# Either way the targets are the package's own names (MbedTLS::mbedtls,
# MbedTLS::mbedx509, MbedTLS::mbedcrypto), so the library, the command and the
# tests all link the same Mbed TLS and none of them needs to know which.

# scripts/setup records a project-local prefix when the system's is too old.
set(_lumivane_local_mbedtls OFF)
if(EXISTS "${CMAKE_SOURCE_DIR}/.deps/mbedtls.prefix")
  file(READ "${CMAKE_SOURCE_DIR}/.deps/mbedtls.prefix" MBEDTLS_PREFIX)
  string(STRIP "${MBEDTLS_PREFIX}" MBEDTLS_PREFIX)
  list(PREPEND CMAKE_PREFIX_PATH "${MBEDTLS_PREFIX}")
  set(_lumivane_local_mbedtls ON)
endif()
# A cross build brings its own Mbed TLS; .deps/ holds this machine's.
if(CMAKE_CROSSCOMPILING)
  set(_lumivane_local_mbedtls OFF)
endif()
option(LUMIVANE_EMBED_MBEDTLS "Link Mbed TLS's static archives into the shared library"
       ${_lumivane_local_mbedtls})

if(NOT LUMIVANE_EMBED_MBEDTLS)
  find_package(MbedTLS 3.6 CONFIG REQUIRED)
  return()
endif()

find_path(LUMIVANE_MBEDTLS_INCLUDE_DIR mbedtls/build_info.h)
if(NOT LUMIVANE_MBEDTLS_INCLUDE_DIR)
  message(FATAL_ERROR "Mbed TLS 3.6 headers not found (run scripts/setup)")
endif()
file(STRINGS "${LUMIVANE_MBEDTLS_INCLUDE_DIR}/mbedtls/build_info.h" _v
     REGEX "^#define MBEDTLS_VERSION_STRING +\"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" MbedTLS_VERSION "${_v}")
if(NOT MbedTLS_VERSION MATCHES "^3\\.6\\.")
  message(FATAL_ERROR "Mbed TLS 3.6 needed, found '${MbedTLS_VERSION}' in ${LUMIVANE_MBEDTLS_INCLUDE_DIR}")
endif()
get_filename_component(_prefix "${LUMIVANE_MBEDTLS_INCLUDE_DIR}" DIRECTORY)

# Dependants last: each archive is followed by the ones it needs.
set(_needs_mbedtls mbedx509)
set(_needs_mbedx509 mbedcrypto)
set(_needs_mbedcrypto Threads::Threads)
foreach(c mbedcrypto mbedx509 mbedtls)
  find_library(LUMIVANE_${c}_ARCHIVE NAMES lib${c}.a HINTS "${_prefix}/lib"
               PATH_SUFFIXES ${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH)
  if(NOT LUMIVANE_${c}_ARCHIVE)
    message(FATAL_ERROR "lib${c}.a not found under ${_prefix}/lib")
  endif()
  add_library(MbedTLS::${c}_static STATIC IMPORTED)
  set(_link ${_needs_${c}})
  if(NOT c STREQUAL "mbedcrypto")
    set(_link MbedTLS::${_needs_${c}}_static)
  endif()
  set_target_properties(MbedTLS::${c}_static PROPERTIES
    IMPORTED_LOCATION "${LUMIVANE_${c}_ARCHIVE}"
    IMPORTED_LINK_INTERFACE_LANGUAGES C
    INTERFACE_INCLUDE_DIRECTORIES "${LUMIVANE_MBEDTLS_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${_link}")
  add_library(MbedTLS::${c} ALIAS MbedTLS::${c}_static)
endforeach()
message(STATUS "Mbed TLS ${MbedTLS_VERSION}: embedded from ${_prefix}/lib")
