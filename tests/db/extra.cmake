# Under Wine: a reconnect that waits out a live operation, run after another
# reconnect in the same process, ends in a heap fault inside free(); alone it
# passes, and natively it passes under AddressSanitizer. Left out of the
# Windows run until that is understood (the other reconnect cases run).
set(TOLVEX_TEST_FILTER "Db/ManagerTest.ReconnectWaitsForLiveOperationThenGoesAhead/sqlite")
