// Table-driven cases for the resource validators: each case builds one message from its
// text form (optionally adjusted in code for values the text form cannot carry) and
// states the exact error text its Validate must give, or "" when it must pass.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "pkg/validation/validation.h"

namespace resource_validation_test {

struct Case {
  std::string name;
  std::function<std::string()> run;
  std::string want;
};

// Parses `text` into a T (failing the case on bad input), applies `edit` and validates.
template <class T>
Case Expect(std::string name, std::string text, std::string want,
            std::function<void(T&)> edit = nullptr) {
  auto run = [text, edit]() -> std::string {
    T m;
    if (!google::protobuf::TextFormat::ParseFromString(text, &m)) return "<unparsable case input>";
    if (edit) edit(m);
    const auto err = Validate(m);  // the generated overload, found by argument-dependent lookup
    return err ? err->Error() : std::string();
  };
  return Case{std::move(name), std::move(run), std::move(want)};
}

// Like Expect, for a message built entirely in code.
template <class T>
Case ExpectBuilt(std::string name, std::function<void(T&)> build, std::string want) {
  return Expect<T>(std::move(name), "", std::move(want), std::move(build));
}

inline void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), c.want) << "case: " << c.name;
  }
}

// Common pieces of expected texts.
inline const std::string kEmbedded = "embedded message failed validation | caused by: ";
inline const std::string kRequired = "value is required";
inline const std::string kMinBytes = "value length must be at least 1 bytes";
inline const std::string kUndefinedEnum = "value must be one of the defined enum values";
inline const std::string kNotDuration = "value is not a valid duration | caused by: duration: ";

}  // namespace resource_validation_test
