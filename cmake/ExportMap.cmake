# ExportMap.cmake - keeps a shared library's ELF symbol table to the functions
# its public header declares.
#
# tolvex_export_only(TARGET HEADER NAME_REGEX) writes a linker version script
# that makes global exactly the names matching NAME_REGEX followed by "(" in
# HEADER, and everything else local: the C++ standard library's template
# instantiations and unique symbols (STB_GNU_UNIQUE, which would pin the
# library in memory after dlclose) stay inside the library. The script is
# rewritten whenever the header changes.
function(tolvex_export_only target header name_regex)
  file(STRINGS "${header}" lines REGEX "${name_regex}\\(")
  string(REGEX MATCHALL "${name_regex}\\(" calls "${lines}")
  set(names "")
  foreach(call IN LISTS calls)
    string(REGEX REPLACE "\\($" "" name "${call}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  if(NOT names)
    message(FATAL_ERROR "tolvex_export_only: no exported names in ${header}")
  endif()
  set(text "/* Generated from ${header}; do not edit. */\n{\n  global:\n")
  foreach(name IN LISTS names)
    string(APPEND text "    ${name};\n")
  endforeach()
  string(APPEND text "  local:\n    *;\n};\n")
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  # Written through a copy so that an unchanged script keeps its time stamp
  # and does not relink the library.
  file(WRITE "${map}.new" "${text}")
  configure_file("${map}.new" "${map}" COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
endfunction()
