# The whole-stack benchmark shares the end-to-end tests' setup (tests/e2e).
target_include_directories(e2e_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
find_package(Threads REQUIRED)
target_link_libraries(e2e_bench PRIVATE Threads::Threads)
# The operating-system services of that setup (tests/support).
target_sources(e2e_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/common.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/posix.cpp)
tvx_use_e2e_stack(e2e_bench)
# The C-API ceiling of the SQLite group commit (sqlite3 directly, no ODBC).
find_package(SQLite3 REQUIRED)
target_link_libraries(e2e_bench PRIVATE SQLite::SQLite3)
# The physical floor's RSA signature (OpenSSL).
find_package(OpenSSL REQUIRED)
target_link_libraries(e2e_bench PRIVATE OpenSSL::Crypto)
