/*
 * Searches from left to right, resuming behind each match, so matches cannot overlap.
 */
#include "tests/support/in_order.h"

namespace ostrel::test_support {

::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const auto& part : parts) {
    const std::size_t found = text.find(part, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << part << "\" missing (in order) from:\n"
                                           << text;
    }
    // In "aa", the parts "a", "a" succeed, but "aa", "a" fail.
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ostrel::test_support
