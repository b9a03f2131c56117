# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts under the prefix: the header, the shared library
# with its SONAME links, a pkg-config file and a CMake package, the systemd
# units and the documents. The command and its man page install from tools/.
include(CMakePackageConfigHelpers)

set(LUMIVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/LumivaneAcmeHttp01)
set(LUMIVANE_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where the systemd units install, relative to the prefix")
set(LUMIVANE_SYSTEMD_GENERATOR_DIR lib/systemd/system-generators CACHE STRING
    "Where the systemd generator installs, relative to the prefix")

set_target_properties(lumivane_shared PROPERTIES EXPORT_NAME lumivane-acme-http01)
# NAMELINK_COMPONENT keeps the .so link with the files for building hosts, as
# Debian's -dev packages do; a single package carries both components.
install(TARGETS lumivane_shared EXPORT LumivaneAcmeHttp01Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/include/lumivane_acme.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

install(EXPORT LumivaneAcmeHttp01Targets NAMESPACE LumivaneAcmeHttp01::
  DESTINATION ${LUMIVANE_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/packaging/LumivaneAcmeHttp01Config.cmake.in
  ${CMAKE_BINARY_DIR}/LumivaneAcmeHttp01Config.cmake INSTALL_DESTINATION ${LUMIVANE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/LumivaneAcmeHttp01ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/LumivaneAcmeHttp01Config.cmake
              ${CMAKE_BINARY_DIR}/LumivaneAcmeHttp01ConfigVersion.cmake
  DESTINATION ${LUMIVANE_CMAKE_DIR} COMPONENT dev)

# The .pc file names the prefix the tree is installed to, which
# `cmake --install --prefix` may choose after configuring: it is written then.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(LUMIVANE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(LUMIVANE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(LUMIVANE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(LUMIVANE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(LUMIVANE_PC_PREFIX "@LUMIVANE_PC_PREFIX@")
configure_file(${CMAKE_SOURCE_DIR}/packaging/lumivane-acme-http01.pc.in
  ${CMAKE_BINARY_DIR}/lumivane-acme-http01.pc.in @ONLY)
install(CODE "
  set(LUMIVANE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_BINARY_DIR}/lumivane-acme-http01.pc.in\"
                 \"${CMAKE_BINARY_DIR}/lumivane-acme-http01.pc\" @ONLY)" COMPONENT dev)
install(FILES ${CMAKE_BINARY_DIR}/lumivane-acme-http01.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Template units for the daily renewal of one certificate per instance.
configure_file(${CMAKE_SOURCE_DIR}/packaging/lumivane-acme@.service.in
  ${CMAKE_BINARY_DIR}/lumivane-acme@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/lumivane-acme@.service ${CMAKE_SOURCE_DIR}/packaging/lumivane-acme@.timer
  DESTINATION ${LUMIVANE_SYSTEMD_UNIT_DIR} COMPONENT runtime)
# One pass over every certificate, twice a day.
configure_file(${CMAKE_SOURCE_DIR}/packaging/lumivane-acme-renew.service.in
  ${CMAKE_BINARY_DIR}/lumivane-acme-renew.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/lumivane-acme-renew.service ${CMAKE_SOURCE_DIR}/packaging/lumivane-acme-renew.timer
  DESTINATION ${LUMIVANE_SYSTEMD_UNIT_DIR} COMPONENT runtime)
# Each instance's write access, from its environment file.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/lumivane-acme-generator
  DESTINATION ${LUMIVANE_SYSTEMD_GENERATOR_DIR} COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/example.env
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT runtime)
# The administrator's guide, beside the man page's reference.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
