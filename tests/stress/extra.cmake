find_package(Threads REQUIRED)
target_link_libraries(test_stress PRIVATE Threads::Threads)
# Seeds the key database through the provisioning writer (e2e/stack.h).
tvx_use_e2e_stack(test_stress)
# The same runs with kept HSM connections and four database sessions, fewer
# of each than the threads.
gtest_discover_tests(test_stress TEST_PREFIX pooled. DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 300 ENVIRONMENT
                     "TOLVEX_E2E_HSM_CONNECTIONS=8;TOLVEX_E2E_DB_CONNECTIONS=4")
