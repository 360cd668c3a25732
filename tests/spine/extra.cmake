# The load tests open the shared library itself.
add_dependencies(test_spine tolvex)
target_link_libraries(test_spine PRIVATE ${CMAKE_DL_LIBS})
if(TOLVEX_W32_TESTS)
  # LoadLibrary under Wine: the build directory seen through drive Z:.
  target_compile_definitions(test_spine PRIVATE TOLVEX_SHARED_PATH="Z:$<TARGET_FILE:tolvex>")
else()
  target_compile_definitions(test_spine PRIVATE TOLVEX_SHARED_PATH="$<TARGET_FILE:tolvex>")
endif()
