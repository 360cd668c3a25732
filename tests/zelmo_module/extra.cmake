# The security-module tests: the module's static core, OpenSSL's libcrypto
# (legacy provider for single DES) as the independent reference.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(test_${area} PRIVATE zelmo_base_core OpenSSL::Crypto)
