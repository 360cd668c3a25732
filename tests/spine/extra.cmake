# The load tests open the shared library itself.
add_dependencies(test_spine tolvex)
target_link_libraries(test_spine PRIVATE ${CMAKE_DL_LIBS})
if(TOLVEX_W32_TESTS)
  # LoadLibrary under Wine: the build directory seen through drive Z:.
  target_compile_definitions(test_spine PRIVATE TOLVEX_SHARED_PATH="Z:$<TARGET_FILE:tolvex>")
else()
  target_compile_definitions(test_spine PRIVATE TOLVEX_SHARED_PATH="$<TARGET_FILE:tolvex>")
endif()
# Under Wine the DLL stays loaded after FreeLibrary once the database was
# used on a thread (its thread-local ODBC diagnostics have destructors, which
# pin the DLL until the thread ends), so the stop lines this case expects do
# not come; unloading at the end of such a thread hangs. Open fault of the
# Windows build, see docs/windows.md.
set(TOLVEX_TEST_FILTER "Load.StartUpConnectionAtLoadReachesTheDatabase")
