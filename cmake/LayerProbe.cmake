# LayerProbe.cmake - proves that the layers' include roots keep their order
# (cmake -P, run as the test Layers.IncludeAcrossTheOrderFails).
#
# For every layer it compiles (syntax only) a file with the layer's own
# include directories and definitions: one that includes every header of
# the layer, which must compile, and for every layer above it one that
# includes a header of that layer, which must fail because the header is
# not found. Needs no built tree: the compiler and the layers' flags only.
# A quoted include is looked for beside the including file first, where a
# path through ".." would reach any folder: no file of tolvex/ has one.
#
#   -DCXX=<compiler> -DWORK=<scratch directory> -DSOURCE=<tolvex/>
#   -DLAYERS=<name|name...>          from the bottom up
#   -DHEADERS_<name>=<h|h...>        the headers of a layer, as included
#   -DINCLUDES_<name>=<dir|dir...>   its include directories
#   -DDEFINES_<name>=<d|d...>        its compile definitions
foreach(var CXX WORK LAYERS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "LayerProbe: ${var} not given")
  endif()
endforeach()
string(REPLACE "|" ";" layers "${LAYERS}")
file(MAKE_DIRECTORY ${WORK})

# tvx_probe(<layer> <file> <text> <result var> <output var>)
function(tvx_probe layer file text rc_var out_var)
  string(REPLACE "|" ";" incs "${INCLUDES_${layer}}")
  string(REPLACE "|" ";" defs "${DEFINES_${layer}}")
  set(args -std=c++17 -fsyntax-only)
  foreach(d IN LISTS incs)
    if(d)
      list(APPEND args "-I${d}")
    endif()
  endforeach()
  foreach(d IN LISTS defs)
    if(d)
      list(APPEND args "-D${d}")
    endif()
  endforeach()
  file(WRITE ${WORK}/${file} "${text}")
  execute_process(COMMAND ${CXX} ${args} ${WORK}/${file} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  set(${rc_var} ${rc} PARENT_SCOPE)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

set(failures 0)
if(DEFINED SOURCE)
  file(GLOB_RECURSE files ${SOURCE}/*.h ${SOURCE}/*.cpp)
  foreach(f IN LISTS files)
    file(STRINGS ${f} up REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\./")
    if(up)
      message(SEND_ERROR "${f}: includes through \"..\": ${up}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endif()
set(index 0)
foreach(layer IN LISTS layers)
  string(REPLACE "|" ";" own "${HEADERS_${layer}}")
  if(NOT own)
    message(FATAL_ERROR "LayerProbe: no headers given for layer ${layer}")
  endif()
  set(text "")
  foreach(h IN LISTS own)
    string(APPEND text "#include \"${h}\"\n")
  endforeach()
  tvx_probe(${layer} ${layer}_own.cpp "${text}" rc out)
  if(rc EQUAL 0)
    message(STATUS "${layer}: its own headers compile")
  else()
    message(SEND_ERROR "${layer}: its own headers do not compile in its include root:\n${out}")
    math(EXPR failures "${failures} + 1")
  endif()

  # Every layer above this one.
  math(EXPR next "${index} + 1")
  list(LENGTH layers count)
  if(next LESS count)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${next} ${last})
      list(GET layers ${i} higher)
      string(REPLACE "|" ";" theirs "${HEADERS_${higher}}")
      list(GET theirs 0 h)
      tvx_probe(${layer} ${layer}_sees_${higher}.cpp "#include \"${h}\"\n" rc out)
      string(FIND "${out}" "${h}" named)
      if(rc EQUAL 0)
        message(SEND_ERROR "${layer}: includes \"${h}\" of the ${higher} layer, above it")
        math(EXPR failures "${failures} + 1")
      elseif(named EQUAL -1 OR NOT out MATCHES "No such file|not found")
        message(SEND_ERROR "${layer}: \"${h}\" of ${higher} failed, not for want of the header:\n${out}")
        math(EXPR failures "${failures} + 1")
      else()
        message(STATUS "${layer}: \"${h}\" of ${higher} is refused")
      endif()
    endforeach()
  endif()
  math(EXPR index "${index} + 1")
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "LayerProbe: ${failures} failed")
endif()
