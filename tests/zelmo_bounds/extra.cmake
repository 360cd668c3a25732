# The base module's core (its selector and the zelmo_base export) and both
# shared libraries for the intermediate library's exports, as
# tests/zelmo_intstd links them.
target_link_libraries(test_${area} PRIVATE zelmo_base_core zelmo_intstd zelmo_base)
