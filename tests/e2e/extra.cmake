# The end-to-end tests can spoil one service answer in flight (the sequence
# check of the API cannot be reached otherwise): every call of the service
# dispatcher goes through a wrapper defined in the test.
target_link_options(test_e2e PRIVATE -Wl,--wrap=_Z15process_commandPKciPcPt)
find_package(Threads REQUIRED)
target_link_libraries(test_e2e PRIVATE Threads::Threads)
