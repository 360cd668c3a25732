# Packaging.cmake - what `cmake --install` puts into a prefix, the
# pkg-config file and CMake package of tolvex, and the Debian package that
# `cpack -G DEB` builds from the same rules.
#
# Layout under the prefix (GNUInstallDirs):
#   lib/libtolvex.so.0.2.0, .so.0, .so     the library (bin/tolvex.dll on Windows)
#   lib/libzelmo_base.so.0.2.0, .so.0, .so the software security module
#   lib/libzelmo_intstd.so.0.2.0, .so.0, .so  its application interface
#   include/tolvex.h, tolvex_codes.h         the public headers of tolvex
#   include/zelmo.h, zelmo_base.h            those of the zelmo libraries
#   bin/                                     the tools that were built
#   share/man/manN/                          the man pages of docs/man
#   lib/pkgconfig/tolvex.pc, zelmo.pc        pkg-config
#   lib/cmake/tolvex/                        find_package(tolvex) -> tolvex::tolvex,
#                                            tolvex::zelmo_base, tolvex::zelmo_intstd
#   share/doc/tolvex/                        README, LICENSE, docs, examples/tolvex.ini
#   share/tolvex/db, share/tolvex/scripts    the key database schemas and mkdb.sh
include(CMakePackageConfigHelpers)

set(TOLVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolvex)
set(TOLVEX_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS tolvex zelmo_base zelmo_intstd EXPORT tolvexTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/tolvex.h ${PROJECT_SOURCE_DIR}/include/tolvex_codes.h
              ${PROJECT_SOURCE_DIR}/include/zelmo.h ${PROJECT_SOURCE_DIR}/include/zelmo_base.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# Tools: whichever of them this build has.
foreach(tool tolvexctl hsmsim tolvex_passwd zelmoctl zelmo_keyfile)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# Man pages: docs/man/NAME.N goes to share/man/manN.
file(GLOB TOLVEX_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.[1-9])
foreach(page IN LISTS TOLVEX_MAN_PAGES)
  string(REGEX MATCH "[1-9]$" section "${page}")
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tools)
endforeach()

# Documentation, the licence and the commented sample configuration.
file(GLOB TOLVEX_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${TOLVEX_DOCS}
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/tolvex.ini
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT runtime)

# The key database: schemas, error texts and the SQLite maker, which finds
# db/ beside its own scripts/ directory.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/db/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvex/db COMPONENT runtime)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/mkdb.sh
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvex/scripts COMPONENT runtime)

# pkg-config: the paths are relative to the .pc file itself, so the file is
# right wherever the prefix is chosen (cmake --install --prefix, DESTDIR,
# the Debian package).
# Absolute install directories can only be written as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TOLVEX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TOLVEX_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(TOLVEX_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH to_prefix "/prefix/${TOLVEX_PKGCONFIG_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  set(TOLVEX_PC_PREFIX "\${pcfiledir}/${to_prefix}")
  set(TOLVEX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(TOLVEX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(pc tolvex zelmo)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/${pc}.pc.in
    ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc
    DESTINATION ${TOLVEX_PKGCONFIG_DIR} COMPONENT development)
endforeach()

# CMake package: find_package(tolvex) gives the imported targets
# tolvex::tolvex, tolvex::zelmo_base and tolvex::zelmo_intstd (which brings
# tolvex::zelmo_base along). One package: the three libraries share the
# version and the release.
install(EXPORT tolvexTargets NAMESPACE tolvex::
  DESTINATION ${TOLVEX_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/tolvexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolvexConfig.cmake INSTALL_DESTINATION ${TOLVEX_CMAKE_DIR})
# 0.x releases keep the soname libtolvex.so.0, so the same major version is
# compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tolvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolvexConfig.cmake
              ${PROJECT_BINARY_DIR}/tolvexConfigVersion.cmake
  DESTINATION ${TOLVEX_CMAKE_DIR} COMPONENT development)

# Debian package: cpack -G DEB in the build directory. One package with
# every component; the shared-library dependencies (libodbc2, libstdc++6,
# libssl3 for the simulator) are computed by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME tolvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tolvex project")
set(CPACK_PACKAGE_CONTACT "tolvex maintainers <maintainers@tolvex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Client-side security toolkit: RSA signatures, 3DES/RSA encryption through an HSM")
set(CPACK_PACKAGE_DESCRIPTION
  "libtolvex turns plain exported calls into host commands for a Racal-family HSM over TCP and keeps keys and audit rows in a SQL key database through ODBC. libzelmo_base and libzelmo_intstd form a software security module (key file, record and file MACs, password and data encipherment). The package holds the libraries, their headers, pkg-config and CMake files, the operator tools (tolvexctl, zelmoctl, zelmo_keyfile), the HSM simulator, the key database schemas and the documentation.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libsqliteodbc | odbc-postgresql | tdsodbc, sqlite3")
set(CPACK_DEB_COMPONENT_INSTALL OFF)
include(CPack)
