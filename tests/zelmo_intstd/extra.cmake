# The intermediate library's logic (static) for the unit tests and, for the
# tests through the exports, both shared libraries as an application loads
# them; the base core only for its hexadecimal conversion and key-file
# routine.
target_link_libraries(test_${area} PRIVATE zelmo_intstd_core zelmo_intstd zelmo_base
  zelmo_base_core ${CMAKE_DL_LIBS})
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/libzelmo_base)
target_compile_definitions(test_${area} PRIVATE
  ZELMO_INTSTD_SO="$<TARGET_FILE:zelmo_intstd>"
  ZELMO_INTSTD_DEFAULT_PIECES=${ZELMO_INTSTD_DEFAULT_PIECES})
# The demo round run as a program.
if(TARGET zelmo_intstd_demo AND NOT TOLVEX_W32_TESTS)
  add_dependencies(test_${area} zelmo_intstd_demo)
  target_compile_definitions(test_${area} PRIVATE
    ZELMO_INTSTD_DEMO_PATH="$<TARGET_FILE:zelmo_intstd_demo>")
endif()
