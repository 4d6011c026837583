// How long a test waits for an event that must happen.
#pragma once

#include <chrono>

namespace ostrel::test_support {

// Upper bound for waiting on an event that must happen; it only keeps a
// broken build from hanging, it is not a speed expectation.
inline constexpr std::chrono::seconds kPatience{60};

}  // namespace ostrel::test_support
