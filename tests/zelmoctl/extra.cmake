# zelmoctl and zelmo_keyfile run as programs; the direct calls they are
# compared with go through both shared libraries as an application links
# them.
target_link_libraries(test_${area} PRIVATE zelmo_intstd zelmo_base)
if(TARGET zelmoctl AND TARGET zelmo_keyfile)
  add_dependencies(test_${area} zelmoctl zelmo_keyfile)
  target_compile_definitions(test_${area} PRIVATE
    ZELMOCTL_PATH="$<TARGET_FILE:zelmoctl>" ZELMO_KEYFILE_PATH="$<TARGET_FILE:zelmo_keyfile>")
endif()
# The progress line is a pure function of the bytes done and the time.
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/zelmoctl/progress.cpp)
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/zelmoctl)
find_package(Threads REQUIRED)
target_link_libraries(test_${area} PRIVATE Threads::Threads)
