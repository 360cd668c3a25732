# tvx_use_e2e_stack(target): what a program that includes tests/e2e/stack.h
# needs besides the tolvex core: the provisioning's row writer (tolvexctl_db,
# or its one source when the tools are not built).
function(tvx_use_e2e_stack target)
  if(TARGET tolvexctl_db)
    target_link_libraries(${target} PRIVATE tolvexctl_db)
  else()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvexctl/keydb.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvexctl)
  endif()
endfunction()
