# SPDX-License-Identifier: Apache-2.0
# The Debian package (scripts/package runs cpack): everything `cmake --install`
# puts under /usr, plus the files Debian wants beside every package.
set(LUMIVANE_PACKAGE_MAINTAINER "lumivane-acme-http01 maintainers <maintainers@lumivane-acme.example>"
    CACHE STRING "Maintainer field of the package")

# copyright, changelog.gz and lintian overrides, where Debian keeps them.
set(LUMIVANE_COPYRIGHT_EMBEDDED "")
set(LUMIVANE_LINTIAN_EMBEDDED "")
if(LUMIVANE_EMBED_MBEDTLS)
  file(READ ${CMAKE_SOURCE_DIR}/packaging/copyright-mbedtls LUMIVANE_COPYRIGHT_EMBEDDED)
  string(REPLACE "@MbedTLS_VERSION@" "${MbedTLS_VERSION}" LUMIVANE_COPYRIGHT_EMBEDDED
         "${LUMIVANE_COPYRIGHT_EMBEDDED}")
  set(LUMIVANE_LINTIAN_EMBEDDED "# Mbed TLS 3.6 is embedded where the system's is older.
lumivane-acme: embedded-library mbedtls *")
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${CMAKE_BINARY_DIR}/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/lintian-overrides.in ${CMAKE_BINARY_DIR}/lintian/lumivane-acme @ONLY)

# The changelog's one entry is dated by the commit it was built from.
set(LUMIVANE_CHANGELOG_DATE "Thu, 01 Jan 1970 00:00:00 +0000")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%aD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_date)
    set(LUMIVANE_CHANGELOG_DATE "${_date}")
  endif()
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/changelog VERBATIM)
add_custom_target(lumivane_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES ${CMAKE_BINARY_DIR}/lintian/lumivane-acme
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT runtime)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumivane-acme)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${LUMIVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TLS certificates from an ACME CA with the HTTP-01 challenge")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"A shared library with a plain C interface and the lumivane-acme command
that obtain and renew TLS certificates from an ACME certificate authority
(RFC 8555), proving control of each domain with the HTTP-01 challenge. The
answers are served by a built-in listener or written into a web root, and
a self-check from outside runs before the CA is asked.

The package also holds the header, pkg-config and CMake files for building
hosts of the library, and template systemd units for a daily renewal.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends computed from the ELF files, as dpkg-shlibdeps does for Debian's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library's own shlibs entry, so hosts packaged later depend on it rightly.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Maintainer scripts as debhelper writes them: systemd reloads its units, and
# the loader cache is refreshed by a trigger rather than a call to ldconfig.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/deb/postinst
    ${CMAKE_SOURCE_DIR}/packaging/deb/postrm ${CMAKE_SOURCE_DIR}/packaging/deb/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/LumivaneDebStage.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
