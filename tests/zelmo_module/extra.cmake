# The security-module tests: the module's static core, OpenSSL's libcrypto
# (legacy provider for single DES) as the independent reference.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(test_${area} PRIVATE zelmo_base_core OpenSSL::Crypto)
# A writer that appends to a file while a command reads it: the test's own
# platform::File::read in front of the real one (files_test.cpp).
target_link_options(test_${area} PRIVATE -Wl,--wrap=_ZN8platform4File4readEPvm)
