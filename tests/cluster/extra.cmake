# Signatures are checked with libcrypto; the simulators are paused, killed
# and restarted with POSIX signals.
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
target_link_libraries(test_cluster PRIVATE Threads::Threads OpenSSL::Crypto)
target_compile_options(test_cluster PRIVATE -Wno-deprecated-declarations)
# Seeds the key database through the provisioning writer (e2e/stack.h).
tvx_use_e2e_stack(test_cluster)
