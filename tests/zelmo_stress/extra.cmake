# Both shared libraries as an application loads them; nothing else.
target_link_libraries(test_${area} PRIVATE zelmo_intstd zelmo_base)
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/include)
