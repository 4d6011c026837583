// KeepGrpcInitialized: the gRPC library stays initialised until the process
// ends, for test programs that start and stop servers test after test.
#pragma once

namespace ostrel::test_support {

// Otherwise the last gRPC object of a test shuts the library down, which
// joins its executor threads: one asleep in a poll waits out its timer (up
// to about ten seconds) before the next test can go on. Thread-safe; only
// the first call does anything.
void KeepGrpcInitialized();

}  // namespace ostrel::test_support
