# The simulator tests check its answers with OpenSSL.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(test_${area} PRIVATE OpenSSL::Crypto)
