# The base-module tests call the core directly; the load test also opens the
# shared library as an application would.
target_link_libraries(test_zelmo_base PRIVATE zelmo_base_core ${CMAKE_DL_LIBS})
add_dependencies(test_zelmo_base zelmo_base)
if(TOLVEX_W32_TESTS)
  # LoadLibrary under Wine: the build directory seen through drive Z:.
  target_compile_definitions(test_zelmo_base PRIVATE
    ZELMO_BASE_SHARED_PATH="Z:$<TARGET_FILE:zelmo_base>")
else()
  target_compile_definitions(test_zelmo_base PRIVATE
    ZELMO_BASE_SHARED_PATH="$<TARGET_FILE:zelmo_base>")
endif()
string(TOUPPER "${ZELMO_KEYFILE_KEY_ORDER}" _zelmo_order)
target_compile_definitions(test_zelmo_base PRIVATE ZELMO_TEST_KEYFILE_KEY_ORDER="${_zelmo_order}")
if(TARGET zelmo_keyfile)
  add_dependencies(test_zelmo_base zelmo_keyfile)
  target_compile_definitions(test_zelmo_base PRIVATE
    ZELMO_KEYFILE_PATH="$<TARGET_FILE:zelmo_keyfile>")
endif()
