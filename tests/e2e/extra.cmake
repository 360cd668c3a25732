# The end-to-end tests can spoil one service answer in flight (the sequence
# check of the API cannot be reached otherwise), fail one socket send and
# one local-address lookup: those calls go through wrappers defined in the
# test.
# platform::sock_send(Socket, const void *, size_t, int *): Socket is
# intptr_t, so its symbol names long and unsigned long on 64-bit targets and
# int and unsigned int on 32-bit ones (the Windows build).
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(sock_send_symbol _ZN8platform9sock_sendElPKvmPi)
else()
  set(sock_send_symbol _ZN8platform9sock_sendEiPKvjPi)
endif()
target_compile_definitions(test_e2e PRIVATE TOLVEX_SOCK_SEND_REAL=__real_${sock_send_symbol}
                           TOLVEX_SOCK_SEND_WRAP=__wrap_${sock_send_symbol})
target_link_options(test_e2e PRIVATE -Wl,--wrap=_Z15process_commandPKciPcPt
                    -Wl,--wrap=${sock_send_symbol} -Wl,--wrap=_Z10getLocalIPPcS_)
find_package(Threads REQUIRED)
target_link_libraries(test_e2e PRIVATE Threads::Threads)
# Seeds the key database through the provisioning writer (e2e/stack.h).
tvx_use_e2e_stack(test_e2e)
# The same tests once more with kept HSM connections and four database
# sessions. Two tests stay out: the refusing proxy of one serves one
# exchange per connection and waits for the library to close it; the other
# fails the first send of a call, which on a kept connection (nothing
# written) is retried on a new one and succeeds by design.
gtest_discover_tests(test_e2e TEST_PREFIX pooled. DISCOVERY_TIMEOUT 60
                     TEST_FILTER "-E2E.HsmRefusalInsideComposedOperations:E2E.FailedSendGivesDriverError81"
                     PROPERTIES TIMEOUT 300 ENVIRONMENT
                     "TOLVEX_E2E_HSM_CONNECTIONS=4;TOLVEX_E2E_DB_CONNECTIONS=4")
