# The package as an integrator meets it. The unload tests open the shared
# library itself; two more tests run outside GoogleTest: the export table
# of the .so, and the installed package used by a C99 client built through
# pkg-config and through find_package.
add_dependencies(test_package tolvex)
target_link_libraries(test_package PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(test_package PRIVATE TOLVEX_SHARED_PATH="$<TARGET_FILE:tolvex>")

add_test(NAME Package.ExportsAreTheHeadersFunctions
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-exports.sh $<TARGET_FILE:tolvex>
          ${PROJECT_SOURCE_DIR}/include/tolvex.h)

set(package_client_flags "")
if(TOLVEX_SANITIZE)
  # The installed library is instrumented: so must the client be.
  set(package_client_flags "-fsanitize=address,undefined -fno-omit-frame-pointer")
elseif(TOLVEX_TSAN)
  # The same for ThreadSanitizer: its runtime must come with the program, or
  # the threads the library starts (host-name look-ups) are never known to it.
  set(package_client_flags "-fsanitize=thread")
endif()
add_test(NAME Package.InstalledCClientSignsThroughPkgConfigAndFindPackage
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/installed_client.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
          "${package_client_flags}")
set_tests_properties(Package.InstalledCClientSignsThroughPkgConfigAndFindPackage PROPERTIES
  ENVIRONMENT "CMAKE_COMMAND=${CMAKE_COMMAND};CC=${CMAKE_C_COMPILER}" TIMEOUT 600
  SKIP_RETURN_CODE 77)

# The Debian packages, unpacked into a clean root, serve the same clients.
# The checked calls of _FORTIFY_SOURCE are looked for only in a build that
# has them (an optimised build without the sanitizers).
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR TOLVEX_SANITIZE OR TOLVEX_FUZZ OR TOLVEX_TSAN)
  set(package_fortified 0)
else()
  set(package_fortified 1)
endif()
add_test(NAME Package.DebianPackagesInstallAndServeTheClients
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/deb.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
          "${package_client_flags}")
set_tests_properties(Package.DebianPackagesInstallAndServeTheClients PROPERTIES
  ENVIRONMENT "CPACK_COMMAND=${CMAKE_CPACK_COMMAND};CMAKE_COMMAND=${CMAKE_COMMAND};CC=${CMAKE_C_COMPILER};TOLVEX_FORTIFIED=${package_fortified}"
  TIMEOUT 600 SKIP_RETURN_CODE 77)

# The zelmo libraries under their sonames: the export tables are the
# headers' functions, and libzelmo_intstd takes the base functions by name
# from libzelmo_base.so.0.
add_test(NAME Package.ZelmoExportsAreTheHeadersFunctions
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-exports.sh $<TARGET_SONAME_FILE:zelmo_base>
          ${PROJECT_SOURCE_DIR}/include/zelmo_base.h)
add_test(NAME Package.ZelmoIntstdExportsAreTheHeadersFunctions
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-exports.sh $<TARGET_SONAME_FILE:zelmo_intstd>
          ${PROJECT_SOURCE_DIR}/include/zelmo.h)
add_test(NAME Package.ZelmoIntstdImportsTheBaseBySoname
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-imports.sh $<TARGET_SONAME_FILE:zelmo_intstd>
          libzelmo_base ${PROJECT_SOURCE_DIR}/include/zelmo_base.h)

# The production configure: no tests, no simulator, no simulator package.
add_test(NAME Package.ProductionConfigureLeavesOutTestsAndSimulator
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/lean.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(Package.ProductionConfigureLeavesOutTestsAndSimulator PROPERTIES
  ENVIRONMENT "CMAKE_COMMAND=${CMAKE_COMMAND}" TIMEOUT 300)
