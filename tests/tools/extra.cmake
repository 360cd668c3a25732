# The tool tests run tolvexctl and tolvex_passwd themselves, and use the
# shared option and value code directly (compiled here when the tools are
# not built).
if(TARGET tolvex_toolkit)
  target_link_libraries(test_tools PRIVATE tolvex_toolkit)
else()
  target_sources(test_tools PRIVATE ${PROJECT_SOURCE_DIR}/tools/common/cli.cpp
                 ${PROJECT_SOURCE_DIR}/tools/common/io.cpp
                 ${PROJECT_SOURCE_DIR}/tools/common/secret_file.cpp
                 ${PROJECT_SOURCE_DIR}/tools/common/values.cpp)
  target_include_directories(test_tools PRIVATE ${PROJECT_SOURCE_DIR}/tools/common
                             ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(test_tools PRIVATE TOLVEX_VERSION="${PROJECT_VERSION}")
endif()
if(TARGET tolvexctl AND TARGET tolvex_passwd)
  add_dependencies(test_tools tolvexctl tolvex_passwd)
  target_compile_definitions(test_tools PRIVATE
    TOLVEXCTL_PATH="$<TARGET_FILE:tolvexctl>"
    TOLVEX_PASSWD_PATH="$<TARGET_FILE:tolvex_passwd>")
endif()
# Seeds the key database through the provisioning writer (e2e/stack.h).
tvx_use_e2e_stack(test_tools)
# The log reader of tolvexctl, tested on its own.
if(NOT TARGET tolvexctl_db)
  target_sources(test_tools PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvexctl/logscan.cpp)
endif()
# The demo's table, run over the same stack.
if(TARGET tolvex_demo)
  add_dependencies(test_tools tolvex_demo)
  target_compile_definitions(test_tools PRIVATE TOLVEX_DEMO_PATH="$<TARGET_FILE:tolvex_demo>")
endif()
