// InOrder: checks that a text holds some parts one after the other, for the
// tests that read what a program or a logger printed.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::test_support {

// Succeeds when every part occurs in `text`, each after the end of the one
// before it (parts may be separated by anything). The failure names the
// first part missing and shows the whole text.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts);

}  // namespace ostrel::test_support
