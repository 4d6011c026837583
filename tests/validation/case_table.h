// Table-driven validator cases: a message written in the text form (plus an optional
// edit for values the text form cannot express), and the exact error text expected
// from its Validate, or "" when it must validate.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "pkg/validation/validation.h"

namespace validation_test {

struct Case {
  std::string name;
  std::function<std::string()> run;
  std::string want;
};

template <class T>
Case Expect(std::string name, std::string text, std::string want,
            std::function<void(T&)> edit = nullptr) {
  auto run = [text, edit]() -> std::string {
    T m;
    if (!google::protobuf::TextFormat::ParseFromString(text, &m)) return "<bad test input>";
    if (edit) edit(m);
    const auto err = Validate(m);  // found by argument-dependent lookup
    return err ? err->Error() : std::string();
  };
  return Case{std::move(name), std::move(run), std::move(want)};
}

inline void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), c.want) << "case: " << c.name;
  }
}

}  // namespace validation_test
