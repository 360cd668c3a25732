# The simulator tests check its answers with OpenSSL.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(test_${area} PRIVATE OpenSSL::Crypto)
# The command line is also parsed in-process.
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/hsmsim/options.cpp)
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/hsmsim)
