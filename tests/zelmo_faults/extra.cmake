# The base module's shared library as an application loads it.
target_link_libraries(test_${area} PRIVATE zelmo_base)
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/include)
