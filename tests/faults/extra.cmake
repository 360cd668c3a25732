# The fault-injecting HSM proxy runs on a thread of its own.
find_package(Threads REQUIRED)
target_link_libraries(test_faults PRIVATE Threads::Threads)
# Seeds the key database through the provisioning writer (e2e/stack.h).
tvx_use_e2e_stack(test_faults)
