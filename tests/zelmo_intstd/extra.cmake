target_link_libraries(test_${area} PRIVATE zelmo_intstd_core zelmo_base_core)
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/libzelmo_base)
