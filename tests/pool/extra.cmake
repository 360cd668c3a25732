# Signatures are checked with libcrypto; the low-level RSA calls are kept
# for brevity.
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
target_link_libraries(test_pool PRIVATE Threads::Threads OpenSSL::Crypto)
target_compile_options(test_pool PRIVATE -Wno-deprecated-declarations)
# Seeds the key database through the provisioning writer (e2e/stack.h).
tvx_use_e2e_stack(test_pool)
# SQLite's fsync and fdatasync calls are counted by functions the program
# exports in their place.
set_target_properties(test_pool PROPERTIES ENABLE_EXPORTS ON)
target_link_libraries(test_pool PRIVATE ${CMAKE_DL_LIBS})
