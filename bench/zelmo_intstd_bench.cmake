# The intermediate library's benchmark: both shared libraries as an
# application links them, the intstd core for the key slots of the bare
# frames, the base core for writing a key file.
target_link_libraries(zelmo_intstd_bench PRIVATE zelmo_intstd zelmo_base zelmo_intstd_core
  zelmo_base_core)
target_include_directories(zelmo_intstd_bench PRIVATE ${PROJECT_SOURCE_DIR}/libzelmo_base)
