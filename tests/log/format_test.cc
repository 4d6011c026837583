#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "absl/status/status.h"

#include "pkg/log/format.h"

namespace demo {

struct Counter {
  int fetches = 0;
  std::string name;
};

// Stands in Counter's own namespace, where argument-dependent lookup can find it. Handing spec on
// lets FormatRecord tell %v from %+v.
void FormatValue(std::string& out, const Counter& c, const ostrel::log::Spec& spec) {
  ostrel::log::FormatRecord(out, spec, "Fetches", c.fetches, "Name", c.name);
}

}  // namespace demo

namespace {

using ostrel::log::Format;

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  const std::vector<std::string> names = {"b", "a"};
  const std::map<std::string, bool> set = {{"b", true}, {"a", true}};
  // Iteration order is unspecified here, so the expected a, m, z shows that keys are sorted before
  // printing.
  const std::unordered_map<std::string, int> counts = {{"z", 1}, {"m", 2}, {"a", 3}};
  // Mistakes in a call show up in the text instead of failing: a missing argument, a surplus one
  // and a wrong type each leave a "%!" marker.
  const Case cases[] = {
      {Format("%s and %s", "text", std::string("more")), "text and more"},
      {Format("%d %d %d", 42, -5, uint64_t{18446744073709551615ULL}), "42 -5 18446744073709551615"},
      {Format("%v %v", true, false), "true false"},
      {Format("%v %v %v", 1e6, 123456.0, 0.5), "1e+06 123456 0.5"},
      {Format("%q", "a\"b\n\t\\"), "\"a\\\"b\\n\\t\\\\\""},
      {Format("%q", "\xC3\xA9\x01\xff"), "\"\xC3\xA9\\x01\\xff\""},
      {Format("%v", names), "[b a]"},
      {Format("%q", names), "[\"b\" \"a\"]"},
      {Format("%v", std::vector<int>{}), "[]"},
      {Format("%v", set), "map[a:true b:true]"},
      {Format("%v", counts), "map[a:3 m:2 z:1]"},
      {Format("100%%"), "100%"},
      {Format("%d"), "%!d(MISSING)"},
      {Format("x", 1, "y"), "x%!(EXTRA int32=1, string=y)"},
      {Format("%d", "abc"), "%!d(string=abc)"},
      {Format("%s", 5), "%!s(int32=5)"},
      {Format("%T %T %T", 1, std::string(), std::vector<std::string>{}), "int32 string []string"},
      {Format("trailing %"), "trailing %!(NOVERB)"},
      {Format("%s", static_cast<const char*>(nullptr)), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, Errors) {
  absl::Status err = absl::UnknownError("\"a\" not listed");
  EXPECT_EQ(Format("ADS mode: not responding to request: %v", err),
            "ADS mode: not responding to request: \"a\" not listed");
  // The quotes inside the message are escaped, then the whole is quoted.
  EXPECT_EQ(Format("%q", err), "\"\\\"a\\\" not listed\"");
  EXPECT_EQ(Format("%v", absl::OkStatus()), "<nil>");
}

TEST(Format, Records) {
  demo::Counter c{3, "x"};
  EXPECT_EQ(Format("%v", c), "{3 x}");
  EXPECT_EQ(Format("%+v", c), "{Fetches:3 Name:x}");
  std::vector<demo::Counter> list = {c, {0, ""}};
  // The plus flag reaches the elements of a list, and an empty name still prints its label.
  EXPECT_EQ(Format("%+v", list), "[{Fetches:3 Name:x} {Fetches:0 Name:}]");
}

}  // namespace
