find_package(Threads REQUIRED)
target_link_libraries(test_stress PRIVATE Threads::Threads)
