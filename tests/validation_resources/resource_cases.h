// Table-driven cases for the resource validators: each case builds one message from its
// text form (optionally adjusted in code for values the text form cannot carry) and
// states the exact error text its Validate must give, or "" when it must pass.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "tests/validation/case_table.h"

namespace resource_validation_test {

using validation_test::Case;
using validation_test::Expect;
using validation_test::RunTable;

// Like Expect, for a message built entirely in code.
template <class T>
Case ExpectBuilt(std::string name, std::function<void(T&)> build, std::string want) {
  return Expect<T>(std::move(name), "", std::move(want), std::move(build));
}

// Common pieces of expected texts.
inline const std::string kEmbedded = "embedded message failed validation | caused by: ";
inline const std::string kRequired = "value is required";
inline const std::string kMinBytes = "value length must be at least 1 bytes";
inline const std::string kUndefinedEnum = "value must be one of the defined enum values";
inline const std::string kNotDuration = "value is not a valid duration | caused by: duration: ";

}  // namespace resource_validation_test
