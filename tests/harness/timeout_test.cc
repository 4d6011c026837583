// Without any proxy the driver gives up after its 60-second wait for the
// first request. This test takes that minute.
#include <gtest/gtest.h>

#include "client.h"
#include "program.h"

namespace {

TEST(FirstRequestWait, TimesOutWithStatusOne) {
  harness_test::ReservedPort port, gateway, upstream, als;
  harness_test::Program program(
      {"-port", std::to_string(port.port()), "-gateway", std::to_string(gateway.port()),
       "-upstream", std::to_string(upstream.port()), "-als", std::to_string(als.port())});
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.Wait(std::chrono::seconds(110)), 1);
  std::string err = program.Stderr();
  EXPECT_TRUE(harness_test::InOrder(
      err, {"waiting for the first request...\n", "timeout waiting for the first request\n"}))
      << err;
  EXPECT_EQ(err.find("initial snapshot"), std::string::npos);
}

}  // namespace
