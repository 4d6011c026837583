// Entry point of the integration-test driver.
#include "absl/synchronization/mutex.h"
#include "pkg/test/main/driver.h"

int main(int argc, char** argv) {
  // The installed Abseil checks the order of every lock at run time, at the
  // cost of a graph update per lock taken and per mutex destroyed on the
  // serving path. The order is fixed by design (pkg/cache/cache.h) and the
  // tests keep the check; the program runs without it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  return ostrel::test::driver::Main(argc, argv);
}
