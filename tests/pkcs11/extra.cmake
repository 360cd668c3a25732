# The module's tests load the module and the library and run the native
# build's tolvexctl, simulator and clients: this build's on Linux; under
# Wine those of the native build whose simulator HSMSIM_PATH names
# (tools/hsmsim/hsmsim below it). tests/CMakeLists.txt leaves them out of a
# build without the module.
add_dependencies(test_pkcs11 tolvex_pkcs11 tolvex)
target_link_libraries(test_pkcs11 PRIVATE tolvex_p11_store)
if(TOLVEX_W32_TESTS)
  get_filename_component(p11_native "${HSMSIM_PATH}" DIRECTORY)
  get_filename_component(p11_native "${p11_native}" DIRECTORY)
  get_filename_component(p11_native "${p11_native}" DIRECTORY)
  target_compile_definitions(test_pkcs11 PRIVATE
    TOLVEX_P11_MODULE="Z:$<TARGET_FILE:tolvex_pkcs11>"
    TOLVEX_P11_LIBRARY="Z:$<TARGET_FILE:tolvex>"
    TOLVEX_P11_NATIVE_BUILD="${p11_native}"
    # CNG has no SHA-224.
    TOLVEX_P11_MECHANISMS=4)
  # The DLL's export table: the C_ functions by their plain names,
  # C_GetFunctionList at ordinal 1, and only system DLLs imported.
  add_test(NAME pkcs11.DllExports
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/dll-exports.sh $<TARGET_FILE:tolvex_pkcs11>
            ${PROJECT_SOURCE_DIR}/pkcs11/exports.cpp)
else()
  add_dependencies(test_pkcs11 tolvexctl)
  if(TARGET hsmsim)
    add_dependencies(test_pkcs11 hsmsim)
  endif()
  target_compile_definitions(test_pkcs11 PRIVATE
    TOLVEX_P11_MODULE="$<TARGET_FILE:tolvex_pkcs11>"
    TOLVEX_P11_LIBRARY="$<TARGET_FILE_DIR:tolvex>/$<TARGET_SONAME_FILE_NAME:tolvex>"
    TOLVEX_P11_NATIVE_BUILD="${PROJECT_BINARY_DIR}"
    TOLVEX_P11_MECHANISMS=5)
  # The real clients (pkcs11-tool, the OpenSSL engine, p11tool, Java) over
  # one token stack. A client that is not installed is named and the test
  # ends as skipped; scripts/deps.sh installs them all, so CI runs them.
  add_test(NAME pkcs11.Clients
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/clients.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(pkcs11.Clients PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
  # p11-kit finds and loads the module by its module file (a user's, as
  # the user nobody when the tests run as root).
  add_test(NAME pkcs11.P11KitModuleFile
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/p11kit.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(pkcs11.P11KitModuleFile PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
