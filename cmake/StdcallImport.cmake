# stdcall_import_library(TARGET DEF) - the import library of a Windows DLL
# whose stdcall functions are exported under their plain names (--kill-at).
# The linker's own import library would carry the plain names as symbols,
# which a client compiled against the header (decorated references such as
# _zelmo_base@8) cannot resolve; dlltool -k makes one whose symbols keep the
# decoration and whose import names are the plain ones.
function(stdcall_import_library target def)
  find_program(STDCALL_DLLTOOL NAMES ${TOOLCHAIN_PREFIX}-dlltool dlltool REQUIRED)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${STDCALL_DLLTOOL} -k -d ${def} -D $<TARGET_FILE_NAME:${target}>
            -l $<TARGET_LINKER_FILE:${target}>
    COMMENT "Import library of $<TARGET_FILE_NAME:${target}> with decorated symbols"
    VERBATIM)
endfunction()

# stdcall_dll(TARGET DEF DESCRIPTION) - a zelmo DLL: the stdcall definitions
# DEF names (decorated) exported under their plain names (--kill-at), a
# version resource with DESCRIPTION, and the import library above.
function(stdcall_dll target def description)
  target_sources(${target} PRIVATE ${def})
  set(ZELMO_RC_NAME lib${target})
  set(ZELMO_RC_FILE lib${target}.dll)
  set(ZELMO_RC_DESCRIPTION "${description}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/zelmo.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  target_link_options(${target} PRIVATE -Wl,--kill-at)
  stdcall_import_library(${target} ${def})
endfunction()
