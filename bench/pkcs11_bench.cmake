# The module's benchmark loads the module over the module tests' stack.
if(TARGET tolvex_pkcs11)
  add_dependencies(pkcs11_bench tolvex_pkcs11 tolvexctl tolvex)
  target_include_directories(pkcs11_bench PRIVATE ${P11KIT_INCLUDE_DIR})
  target_compile_definitions(pkcs11_bench PRIVATE TOLVEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_sources(pkcs11_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/common.cpp
                 ${PROJECT_SOURCE_DIR}/tests/support/posix.cpp)
  target_link_libraries(pkcs11_bench PRIVATE ${CMAKE_DL_LIBS})
endif()
