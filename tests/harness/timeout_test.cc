// Without any proxy the driver gives up after its wait for the first
// request. The program waits 60 seconds; the test runs the driver's entry in
// a child process with a short wait and checks what it prints and its exit
// status.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/test/main/driver.h"
#include "tests/support/in_order.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"

namespace {

namespace drv = ostrel::test::driver;
using ostrel::test_support::ChildProcess;
using ostrel::test_support::InOrder;
using ostrel::test_support::ReservedPort;

TEST(FirstRequestWait, ProgramWaitsOneMinute) {
  EXPECT_EQ(drv::RunOptions().first_request_timeout, std::chrono::seconds(60));
}

TEST(FirstRequestWait, TimesOutWithStatusOne) {
  ReservedPort port, gateway, upstream, als;
  std::vector<std::string> args = {
      "ostrel-xds-harness",           "-port",     std::to_string(port.port()),     "-gateway",
      std::to_string(gateway.port()), "-upstream", std::to_string(upstream.port()), "-als",
      std::to_string(als.port())};
  ChildProcess program([&args] {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    drv::RunOptions run;
    run.first_request_timeout = std::chrono::milliseconds(100);
    return drv::Main(static_cast<int>(args.size()), argv.data(), run);
  });
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.Wait(std::chrono::seconds(60)), 1);
  std::string err = program.Stderr();
  EXPECT_TRUE(InOrder(
      err, {"waiting for the first request...\n", "timeout waiting for the first request\n"}))
      << err;
  EXPECT_EQ(err.find("initial snapshot"), std::string::npos);
}

}  // namespace
