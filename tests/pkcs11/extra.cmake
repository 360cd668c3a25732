# The module's tests load the module and run tolvexctl, the simulator and
# the clients (tests/CMakeLists.txt leaves them out of a build without the
# module).
add_dependencies(test_pkcs11 tolvex_pkcs11 tolvexctl tolvex)
if(TARGET hsmsim)
  add_dependencies(test_pkcs11 hsmsim)
endif()
target_include_directories(test_pkcs11 PRIVATE ${P11KIT_INCLUDE_DIR})
target_link_libraries(test_pkcs11 PRIVATE OpenSSL::Crypto ${CMAKE_DL_LIBS})
# The real clients (pkcs11-tool, the OpenSSL engine, p11tool, Java) over
# one token stack. A client that is not installed is named and the test
# ends as skipped; scripts/deps.sh installs them all, so CI runs them.
add_test(NAME pkcs11.Clients
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/clients.sh ${PROJECT_BINARY_DIR})
set_tests_properties(pkcs11.Clients PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
