# The end-to-end tests can spoil one service answer in flight (the sequence
# check of the API cannot be reached otherwise), fail one socket send and
# one local-address lookup: those calls go through wrappers defined in the
# test.
target_link_options(test_e2e PRIVATE -Wl,--wrap=_Z15process_commandPKciPcPt
                    -Wl,--wrap=_ZN8platform9sock_sendElPKvmPi -Wl,--wrap=_Z10getLocalIPPcS_)
find_package(Threads REQUIRED)
target_link_libraries(test_e2e PRIVATE Threads::Threads)
# Seeds the key database through the provisioning writer (e2e/stack.h).
tvx_use_e2e_stack(test_e2e)
