# DebLibraryScripts.cmake - runs after cpack has built the Debian packages
# (CPACK_POST_BUILD_SCRIPTS). cpack gives every package with a library under
# /usr/lib a postinst and postrm that call ldconfig; the library packages
# have the ldconfig trigger of libc-bin instead, so those two scripts are
# taken out of them and each package is built again from its own tree.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(TOLVEX_DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  string(REGEX REPLACE "_.*" "" package "${name}")
  if(NOT package IN_LIST CPACK_TOLVEX_LIBRARY_PACKAGES OR NOT name MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/relink-${package}")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${TOLVEX_DPKG_DEB} -R "${deb}" "${tree}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
  endif()
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  execute_process(COMMAND ${TOLVEX_DPKG_DEB} --root-owner-group -Zxz -b "${tree}" "${deb}"
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${tree} failed")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
