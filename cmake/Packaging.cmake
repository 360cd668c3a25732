# Packaging.cmake - what `cmake --install` puts into a prefix, the
# pkg-config file and CMake package of tolvex, and the Debian packages that
# `cpack -G DEB` builds from the same rules.
#
# Layout under the prefix (GNUInstallDirs; LIBDIR is lib/<multiarch> on
# Debian, such as lib/x86_64-linux-gnu):
#   LIBDIR/libtolvex.so.0.2.0, .so.0, .so     the library (bin/tolvex.dll on Windows)
#   LIBDIR/libzelmo_base.so.0.2.0, .so.0, .so the software security module
#   LIBDIR/libzelmo_intstd.so.0.2.0, .so.0, .so  its application interface
#   include/tolvex.h, tolvex_codes.h           the public headers of tolvex
#   include/zelmo.h, zelmo_base.h              those of the zelmo libraries
#   bin/                                       the tools that were built
#   share/man/manN/NAME.N.gz                   the man pages of docs/man
#   LIBDIR/pkgconfig/tolvex.pc, zelmo.pc       pkg-config
#   LIBDIR/cmake/tolvex/                       find_package(tolvex) -> tolvex::tolvex,
#                                              tolvex::zelmo_base, tolvex::zelmo_intstd
#   lib/systemd/system/hsmsim.service          the simulator as a service
#   /etc/default/hsmsim                        its settings (a conffile of the package)
#   share/doc/PACKAGE/copyright, changelog.gz  the licence and the changes, one per package
#   share/doc/tolvex/                          README, docs, examples/tolvex.ini and
#                                              examples/tolvex-postgresql.ini
#   share/tolvex/db, share/tolvex/scripts      the key database schemas, the PostgreSQL
#                                              grants and mkdb.sh
#
# Components, one Debian package each:
#   libtolvex    libtolvex0      libtolvex.so.0 and its version file
#   libzelmo     libzelmo0       libzelmo_base.so.0, libzelmo_intstd.so.0
#   development  tolvex-dev      headers, .so links, pkg-config, CMake package
#   tools        tolvex-tools    tolvexctl, tolvex_passwd, zelmoctl, zelmo_keyfile, their
#                                man pages, the schemas and mkdb.sh, the docs
#   hsmsim       tolvex-hsmsim   the simulator, its man page and unit (not for production
#                                hosts; TOLVEX_BUILD_HSMSIM=OFF leaves it out)
include(CMakePackageConfigHelpers)

set(TOLVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolvex)
set(TOLVEX_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS tolvex EXPORT tolvexTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libtolvex
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libtolvex
          NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(TARGETS zelmo_base zelmo_intstd EXPORT tolvexTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libzelmo
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libzelmo
          NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/tolvex.h ${PROJECT_SOURCE_DIR}/include/tolvex_codes.h
              ${PROJECT_SOURCE_DIR}/include/zelmo.h ${PROJECT_SOURCE_DIR}/include/zelmo_base.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# Tools: whichever of them this build has; the simulator on its own.
foreach(tool tolvexctl tolvex_passwd zelmoctl zelmo_keyfile)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()
if(TARGET hsmsim)
  install(TARGETS hsmsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT hsmsim)
  # The unit names the program by its path under the prefix of the
  # install (/usr for the Debian package), known only when it runs.
  # Its settings go to /etc/default under /usr (the Debian package, where
  # they are a conffile), else to PREFIX/etc/default; the unit reads them
  # from there.
  install(CODE "
    set(HSMSIM_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/hsmsim\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(HSMSIM_DEFAULTS /etc/default/hsmsim)
    else()
      set(HSMSIM_DEFAULTS \"\${CMAKE_INSTALL_PREFIX}/etc/default/hsmsim\")
    endif()
    if(EXISTS \"\$ENV{DESTDIR}\${HSMSIM_DEFAULTS}\")
      message(STATUS \"Up-to-date (kept as edited): \$ENV{DESTDIR}\${HSMSIM_DEFAULTS}\")
    else()
      configure_file(\"${PROJECT_SOURCE_DIR}/cmake/debian/hsmsim.default\"
        \"\$ENV{DESTDIR}\${HSMSIM_DEFAULTS}\" COPYONLY NO_SOURCE_PERMISSIONS)
      message(STATUS \"Installing: \$ENV{DESTDIR}\${HSMSIM_DEFAULTS}\")
    endif()
    configure_file(\"${PROJECT_SOURCE_DIR}/tools/hsmsim/hsmsim.service.in\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/hsmsim.service\" @ONLY
      NO_SOURCE_PERMISSIONS)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/hsmsim.service\")"
    COMPONENT hsmsim)
endif()

# What lintian is told to accept, each with its reason: texts the system
# writes exactly as they are, and libzelmo0 holding both zelmo libraries.
foreach(pair "libtolvex;libtolvex0" "libzelmo;libzelmo0" "tools;tolvex-tools")
  list(GET pair 0 component)
  list(GET pair 1 package)
  if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/${package}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
      COMPONENT ${component})
  endif()
endforeach()

# The licence of each Debian package, in the machine-readable form Debian
# uses, and its changes (gzip -9n: the same bytes at every build).
file(READ ${PROJECT_SOURCE_DIR}/LICENSE TOLVEX_LICENSE_TEXT)
string(REGEX REPLACE "\n$" "" TOLVEX_LICENSE_TEXT "${TOLVEX_LICENSE_TEXT}")
string(REGEX REPLACE "\n\n" "\n.\n" TOLVEX_LICENSE_TEXT "${TOLVEX_LICENSE_TEXT}")
string(REGEX REPLACE "\n" "\n " TOLVEX_LICENSE_TEXT "${TOLVEX_LICENSE_TEXT}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/copyright.in
  ${PROJECT_BINARY_DIR}/copyright @ONLY)
set(CPACK_PACKAGE_CONTACT "tolvex maintainers <maintainers@tolvex.invalid>")
if(NOT WIN32)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
    ${PROJECT_BINARY_DIR}/changelog @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
    COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/changelog VERBATIM)
  add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
endif()
foreach(pair "libtolvex;libtolvex0" "libzelmo;libzelmo0" "development;tolvex-dev"
             "tools;tolvex-tools" "hsmsim;tolvex-hsmsim")
  list(GET pair 0 component)
  list(GET pair 1 package)
  if(WIN32 OR (component STREQUAL "hsmsim" AND NOT TARGET hsmsim))
    continue()
  endif()
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# Man pages: docs/man/NAME.N goes to share/man/manN as NAME.N.gz (gzip -9n:
# the same bytes at every build), with the package of its program, when the
# build has that program.
file(GLOB TOLVEX_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.[1-9])
set(TOLVEX_MAN_GZ)
foreach(page IN LISTS TOLVEX_MAN_PAGES)
  get_filename_component(name ${page} NAME)
  string(REGEX MATCH "[1-9]$" section "${name}")
  string(REGEX REPLACE "\\.[1-9]$" "" program "${name}")
  if(NOT TARGET ${program})
    continue()  # a page of a tool this build does not have
  endif()
  set(gz ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9nc ${page} > ${gz}
    DEPENDS ${page} VERBATIM)
  list(APPEND TOLVEX_MAN_GZ ${gz})
  set(component tools)
  if(program STREQUAL "hsmsim")
    set(component hsmsim)
  endif()
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${TOLVEX_MAN_GZ})

# Documentation, the licence and the commented sample configuration.
file(GLOB TOLVEX_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
# The licence is in each package's copyright file.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${TOLVEX_DOCS}
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/tolvex.ini
              ${PROJECT_SOURCE_DIR}/docs/examples/tolvex-postgresql.ini
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tools)

# The key database: schemas, error texts and the SQLite maker, which finds
# db/ beside its own scripts/ directory.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/db/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvex/db COMPONENT tools)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/mkdb.sh
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvex/scripts COMPONENT tools)

# pkg-config: written when it is installed, with the prefix of that install
# (cmake --install --prefix, /usr for the Debian package), so the paths are
# plain ones (-I/usr/include); a tree unpacked elsewhere is used with
# pkg-config --define-variable=prefix=ROOT/usr.
# Absolute install directories can only be written as they are.
set(TOLVEX_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TOLVEX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(TOLVEX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TOLVEX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(TOLVEX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(IS_ABSOLUTE "${TOLVEX_PKGCONFIG_DIR}")
  set(pc_dest "\$ENV{DESTDIR}${TOLVEX_PKGCONFIG_DIR}")
else()
  set(pc_dest "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TOLVEX_PKGCONFIG_DIR}")
endif()
foreach(pc tolvex zelmo)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/${pc}.pc.in
    ${PROJECT_BINARY_DIR}/${pc}.pc.in @ONLY)
  install(CODE "
    set(pc \"${pc_dest}/${pc}.pc\")
    configure_file(\"${PROJECT_BINARY_DIR}/${pc}.pc.in\" \"\${pc}\" @ONLY NO_SOURCE_PERMISSIONS)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")
    message(STATUS \"Installing: \${pc}\")"
    COMPONENT development)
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

# Debian packages: cpack -G DEB in the build directory, one package per
# component. The libraries' packages carry their soname's major version in
# the name; the others depend on them at exactly this version. Shared-library
# dependencies on the system (libodbc2, libstdc++6, libssl3) come from
# dpkg-shlibdeps; the libraries of this build are found in their own
# packages' trees.
set(CPACK_PACKAGE_NAME tolvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tolvex project")
# Each package's description: its first line is the summary.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The library packages say which package gives each soname (shlibs), so
# programs built against them depend on this version or later.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Programs and libraries go stripped; their debug information goes into a
# PACKAGE-dbgsym .ddeb beside each package, as Debian ships it.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The loader's cache is rebuilt by the ldconfig trigger of libc-bin, not by
# maintainer scripts: cpack writes an ldconfig postinst and postrm into
# every package with a library under /usr/lib, which the script after the
# build takes out of the library packages again.
set(CPACK_DEBIAN_LIBTOLVEX_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/libs/triggers)
set(CPACK_DEBIAN_LIBZELMO_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/libs/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebLibraryScripts.cmake)
set(CPACK_TOLVEX_LIBRARY_PACKAGES libtolvex0 libzelmo0)
set(CPACK_COMPONENTS_ALL libtolvex libzelmo development tools)
if(TARGET hsmsim)
  list(APPEND CPACK_COMPONENTS_ALL hsmsim)
endif()
set(TOLVEX_DEB_LIBS "libtolvex0 (= ${PROJECT_VERSION}), libzelmo0 (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_LIBTOLVEX_PACKAGE_NAME libtolvex0)
set(CPACK_DEBIAN_LIBTOLVEX_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBTOLVEX_DESCRIPTION
  "RSA signatures and 3DES/RSA encryption through a Racal-family HSM\nlibtolvex turns plain exported calls into host commands for a Racal-family HSM\nover TCP and keeps keys and audit rows in a SQL key database through ODBC.")
set(CPACK_DEBIAN_LIBTOLVEX_PACKAGE_RECOMMENDS "libsqliteodbc | odbc-postgresql | tdsodbc")

set(CPACK_DEBIAN_LIBZELMO_PACKAGE_NAME libzelmo0)
set(CPACK_DEBIAN_LIBZELMO_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBZELMO_DESCRIPTION
  "zelmo software security module libraries\nlibzelmo_base and libzelmo_intstd: a master key in a key file, record and\nfile MACs, password and data encipherment, without an HSM.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME tolvex-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${TOLVEX_DEB_LIBS}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "development files of libtolvex and the zelmo libraries\nHeaders, the .so links, pkg-config files (tolvex, zelmo) and the CMake\npackage (find_package(tolvex)).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tolvex-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${TOLVEX_DEB_LIBS}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "libsqliteodbc | odbc-postgresql | tdsodbc, sqlite3")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "operator tools of libtolvex and the zelmo libraries\ntolvexctl (provisioning, HSM key indexes, every export from the shell),\ntolvex_passwd, zelmoctl and zelmo_keyfile, the key database schemas and\nmkdb.sh, the documentation.")

set(CPACK_DEBIAN_HSMSIM_PACKAGE_NAME tolvex-hsmsim)
set(CPACK_DEBIAN_HSMSIM_PACKAGE_SECTION devel)
# The unit enabled, started, stopped and reloaded as Debian's own services
# are (deb-systemd-helper, deb-systemd-invoke); /etc/default/hsmsim kept
# as the operator edits it.
set(CPACK_DEBIAN_HSMSIM_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_HSMSIM_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/hsmsim/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/hsmsim/prerm
  ${PROJECT_SOURCE_DIR}/cmake/debian/hsmsim/postrm ${PROJECT_SOURCE_DIR}/cmake/debian/hsmsim/conffiles)
set(CPACK_COMPONENT_HSMSIM_DESCRIPTION
  "HSM simulator for testing libtolvex\nhsmsim serves the Racal host commands of libtolvex over TCP with software\nkeys, for test and integration hosts; it is no security module. The\nsystemd unit hsmsim.service runs it as a service.")

# dpkg-shlibdeps finds libzelmo_base.so.0 and libzelmo_intstd.so.0 (needed
# by the tools) in the tree of their package; it runs in the tree of the
# package it works for, beside the others.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../libzelmo/usr/${CMAKE_INSTALL_LIBDIR})
include(CPack)
