# The module's tests load the module and run tolvexctl, the simulator and
# the clients; they need the module built (a native build with the tools).
if(TARGET tolvex_pkcs11)
  add_dependencies(test_pkcs11 tolvex_pkcs11 tolvexctl hsmsim tolvex)
  target_include_directories(test_pkcs11 PRIVATE ${P11KIT_INCLUDE_DIR})
  target_link_libraries(test_pkcs11 PRIVATE OpenSSL::Crypto ${CMAKE_DL_LIBS})
  # The real clients (pkcs11-tool, the OpenSSL engine, p11tool, Java) over
  # one token stack; a missing client fails here, so CI must install them
  # (scripts/deps.sh), and TOLVEX_P11_CLIENTS_OPTIONAL=1 turns that into a skip.
  add_test(NAME pkcs11.Clients
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/clients.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(pkcs11.Clients PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
else()
  message(STATUS "tests/pkcs11: the module is not built here")
endif()
