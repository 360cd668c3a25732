# The base module's shared library as an application loads it.
target_link_libraries(test_${area} PRIVATE zelmo_base)
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/include)
# zelmoctl, where the tools are built, for the link cases of mac-file.
if(TARGET zelmoctl)
  add_dependencies(test_${area} zelmoctl)
  target_compile_definitions(test_${area} PRIVATE ZELMOCTL_PATH="$<TARGET_FILE:zelmoctl>")
endif()
