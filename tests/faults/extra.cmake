# The fault-injecting HSM proxy runs on a thread of its own.
find_package(Threads REQUIRED)
target_link_libraries(test_faults PRIVATE Threads::Threads)
