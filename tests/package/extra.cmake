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
endif()
add_test(NAME Package.InstalledCClientSignsThroughPkgConfigAndFindPackage
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/installed_client.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
          "${package_client_flags}")
set_tests_properties(Package.InstalledCClientSignsThroughPkgConfigAndFindPackage PROPERTIES
  ENVIRONMENT "CMAKE_COMMAND=${CMAKE_COMMAND};CC=${CMAKE_C_COMPILER}" TIMEOUT 600
  SKIP_RETURN_CODE 77)

add_test(NAME Package.DebianPackageBuilds
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/deb.sh ${PROJECT_BINARY_DIR})
set_tests_properties(Package.DebianPackageBuilds PROPERTIES
  ENVIRONMENT "CPACK_COMMAND=${CMAKE_CPACK_COMMAND}" TIMEOUT 600 SKIP_RETURN_CODE 77)
