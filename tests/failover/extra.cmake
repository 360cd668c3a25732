# The failover test: a PostgreSQL primary and its synchronous standby
# (scripts/pg-pair.sh), signatures checked with libcrypto.
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
target_link_libraries(test_failover PRIVATE Threads::Threads OpenSSL::Crypto)
target_compile_options(test_failover PRIVATE -Wno-deprecated-declarations)
tvx_use_e2e_stack(test_failover)
# db-status is checked against both roles.
if(TARGET tolvexctl)
  add_dependencies(test_failover tolvexctl)
endif()
