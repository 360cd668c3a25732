# The password tests run the operator tool itself.
if(TARGET tolvex_passwd)
  add_dependencies(test_config tolvex_passwd)
  target_compile_definitions(test_config PRIVATE
    TOLVEX_PASSWD_PATH="$<TARGET_FILE:tolvex_passwd>")
endif()
