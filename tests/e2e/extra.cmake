find_package(Threads REQUIRED)
target_link_libraries(test_e2e PRIVATE Threads::Threads)
# Seeds the key database through the provisioning writer (e2e/stack.h).
tvx_use_e2e_stack(test_e2e)
# The same tests once more with kept HSM connections and four database
# sessions, but for the pooled entries of tests/exclusions.txt.
tvx_excluded(pooled e2e pooled_out)
set(pooled_filter)
if(pooled_out)
  string(REPLACE ";" ":" pooled_out "${pooled_out}")
  set(pooled_filter TEST_FILTER "-${pooled_out}")
endif()
gtest_discover_tests(test_e2e TEST_PREFIX pooled. DISCOVERY_TIMEOUT 60 ${pooled_filter}
                     PROPERTIES TIMEOUT 300 ENVIRONMENT
                     "TOLVEX_E2E_HSM_CONNECTIONS=4;TOLVEX_E2E_DB_CONNECTIONS=4")
