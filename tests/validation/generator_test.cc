// The validator generator: its text helpers, the check plan it derives from rule
// options (as dumped), and its refusal of every rule kind it does not support.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "pkg/validation/gen/generator.h"
#include "pkg/validation/gen/plan.h"
#include "pkg/validation/gen/text.h"

namespace {

namespace gp = google::protobuf;
using ostrel::validation::gen::BuildPlan;
using ostrel::validation::gen::DumpRows;
using ostrel::validation::gen::MessagePlan;

TEST(GeneratorText, FieldTexts) {
  const std::pair<const char*, const char*> rows[] = {
      {"uri", "Uri"},
      {"port_value", "PortValue"},
      {"google_re2", "GoogleRe2"},
      {"sha256", "Sha256"},
      {"http2_protocol_options", "Http2ProtocolOptions"},
      {"deprecated_v1", "DeprecatedV1"},
      {"enforcing_consecutive_5xx", "EnforcingConsecutive_5Xx"},
      {"one_of", "OneOf"},
      {"camelCase", "CamelCase"},
      {"a__b", "A_B"},
      {"trailing_", "Trailing_"},
  };
  for (const auto& [name, want] : rows)
    EXPECT_EQ(ostrel::validation::gen::FieldText(name), want) << name;
}

TEST(GeneratorText, Durations) {
  // The expected text picks its unit by size: below one second it is ns, µs or ms with a decimal
  // fraction; from one minute up, the smaller units are written even when zero, as in `1h0m0s`.
  // The bytes C2 B5 are the micro sign in UTF-8. 4294967296 s is 1193046 h (4294965600 s) plus
  // 1696 s, so `28m16s`. The int64 minimum is included because its magnitude does not fit in
  // int64, so plainly negating it would overflow.
  const std::pair<int64_t, const char*> rows[] = {
      {0, "0s"},
      {1, "1ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {1000000, "1ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {60000000000, "1m0s"},
      {3600000000000, "1h0m0s"},
      {4294967296000000000, "1193046h28m16s"},
      {-1000000, "-1ms"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [nanos, want] : rows) {
    EXPECT_EQ(ostrel::validation::gen::FormatDurationNanos(nanos), want) << nanos;
  }
}

TEST(GeneratorText, Doubles) {
  const std::pair<double, const char*> rows[] = {
      {0.0, "0"},
      {1.0, "1"},
      {100.0, "100"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {2147483647.0, "2147483647"},
      {1.0 / 3, "0.3333333333333333"},
      {1e21, "1e+21"},
      {1e-5, "1e-05"},
  };
  for (const auto& [v, want] : rows)
    EXPECT_EQ(ostrel::validation::gen::FormatDouble(v), want) << want;
}

// Serves one in-memory schema file beside the real rules schema and well-known types.
class FixtureTree : public gp::compiler::SourceTree {
 public:
  explicit FixtureTree(std::string content) : content_(std::move(content)) {
    // Both directories are mapped to the same empty virtual prefix. DiskSourceTree tries mappings
    // in the order they were added, so a schema present in both places is taken from
    // OSTREL_API_DIR.
    disk_.MapPath("", OSTREL_API_DIR);
    disk_.MapPath("", "/usr/include");
  }
  gp::io::ZeroCopyInputStream* Open(const std::string& filename) override {
    // The in-memory name is tested before the disk, so a real file called fixture.proto can never
    // replace the test's content.
    if (filename == "fixture.proto") {
      // The caller takes ownership of the stream, but the stream only points into `content_` and
      // copies nothing, so this tree must outlive every stream it hands out.
      return new gp::io::ArrayInputStream(content_.data(), static_cast<int>(content_.size()));
    }
    // The imports that the fixture names, and whatever they import in turn, are resolved here.
    return disk_.Open(filename);
  }

 private:
  std::string content_;
  gp::compiler::DiskSourceTree disk_;
};

// Gathers parse and import errors as text, so that a broken fixture explains itself in the test
// output.
class Collector : public gp::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& file, int line, int, const std::string& message) override {
    text += file + ":" + std::to_string(line) + ": " + message + "\n";
  }
  std::string text;
};

// Plans message M of a fixture file whose body is `body`; returns the error or "".
struct Planned {
  // Empty when the plan was built. Otherwise it holds the parse errors behind a marker, or the
  // message set by BuildPlan.
  std::string error;
  // Filled only after BuildPlan succeeds, so it stays empty whenever planning or parsing fails.
  std::vector<std::string> rows;
};

// A fixture file with message Inner and, around `body`, message M.
class Fixture {
 public:
  explicit Fixture(const std::string& body)
      : tree_(
            "syntax = \"proto3\";\npackage ostrel.fixture;\n"
            "import \"validate/validate.proto\";\nimport \"google/protobuf/duration.proto\";\n"
            "import \"google/protobuf/timestamp.proto\";\nimport "
            "\"google/protobuf/wrappers.proto\";\n"
            "import \"google/protobuf/any.proto\";\n"
            "message Inner { string s = 1 [(validate.rules).string.min_bytes = 1]; }\n"
            "message M {\n" +
            body + "\n}\n"),
        importer_(&tree_, &errors_),
        file_(importer_.Import("fixture.proto")) {}

  // The file, or nullptr with errors() telling why.
  const gp::FileDescriptor* file() const { return file_; }
  // Filled while the constructor runs the import.
  const std::string& errors() const { return errors_.text; }

 private:
  // The declaration order matters, because members are initialised in this order: `importer_`
  // keeps pointers to `tree_` and `errors_`, and `file_` is set by an import that uses all three.
  FixtureTree tree_;
  Collector errors_;
  gp::compiler::Importer importer_;
  // Owned by the importer's descriptor pool, so it is valid only as long as this fixture lives.
  const gp::FileDescriptor* file_;
};

Planned PlanFixture(const std::string& body) {
  Fixture fixture(body);
  Planned out;
  // A fixture that does not parse must not pass for a refusal. Its text has a line number after
  // the file name, as in `fixture.proto:9:`, so it cannot match the `fixture.proto: field` prefix
  // that the refusal test looks for.
  if (fixture.file() == nullptr) {
    out.error = "<fixture does not parse> " + fixture.errors();
    return out;
  }
  MessagePlan plan;
  // The lookup takes the name relative to the file's package, hence `M` and not
  // `ostrel.fixture.M`.
  if (!BuildPlan(fixture.file()->FindMessageTypeByName("M"), &plan, &out.error)) return out;
  // The rows are turned into strings while `fixture` is still alive; its descriptors are gone once
  // this function returns.
  out.rows = DumpRows(plan);
  return out;
}

TEST(GeneratorPlan, RefusesUnsupportedRules) {
  const std::pair<const char*, const char*> rows[] = {
      {"int32 f = 1 [(validate.rules).int32.gt = 0];", "unsupported rule kind `int32`"},
      {"float f = 1 [(validate.rules).float.gt = 0];", "unsupported rule kind `float`"},
      {"bool f = 1 [(validate.rules).bool.const = true];", "unsupported rule kind `bool`"},
      {"google.protobuf.Timestamp f = 1 [(validate.rules).timestamp.required = true];",
       "unsupported rule kind `timestamp`"},
      {"google.protobuf.Any f = 1 [(validate.rules).any.required = true];",
       "unsupported rule kind `any`"},
      {"string f = 1 [(validate.rules).string.pattern = \"a\"];",
       "unsupported rule `string.pattern`"},
      {"string f = 1 [(validate.rules).string.email = true];", "unsupported rule `string.email`"},
      {"string f = 1 [(validate.rules).string.max_len = 3];", "unsupported rule `string.max_len`"},
      {"bytes f = 1 [(validate.rules).bytes.max_len = 3];", "unsupported rule `bytes.max_len`"},
      {"uint32 f = 1 [(validate.rules).uint32.const = 3];", "unsupported rule `uint32.const`"},
      {"uint32 f = 1 [(validate.rules).uint32 = {in: [1, 2]}];", "unsupported rule `uint32.in`"},
      {"Inner f = 1 [(validate.rules).message.skip = true];", "unsupported rule `message.skip`"},
      {"repeated string f = 1 [(validate.rules).repeated.unique = true];",
       "unsupported rule `repeated.unique`"},
      {"repeated string f = 1 [(validate.rules).repeated.items.string.prefix = \"x\"];",
       "unsupported rule `string.prefix`"},
      {"repeated Inner f = 1 [(validate.rules).repeated.items.message.required = true];",
       "`message` rules on a field that is not a singular message"},
      {"map<string, string> f = 1 [(validate.rules).map.min_pairs = 1];",
       "unsupported rule kind `map` on a map"},
      {"google.protobuf.Duration f = 1 [(validate.rules).duration.const = {seconds: 1}];",
       "unsupported rule `duration.const`"},
      {"enum E { A = 0; } E f = 1 [(validate.rules).enum = {in: [0]}];",
       "unsupported rule `enum.in`"},
      {"uint32 f = 1 [(validate.rules).string.min_bytes = 1];",
       "`string` rules on a field that is not a string"},
      {"uint64 f = 1 [(validate.rules).uint32.gt = 1];",
       "`uint32` rules on a field that is not a uint32 or UInt32Value"},
      {"google.protobuf.Int32Value f = 1 [(validate.rules).uint32.gt = 1];",
       "`uint32` rules on a field that is not a uint32 or UInt32Value"},
      {"repeated uint32 f = 1 [(validate.rules).uint32.gt = 1];",
       "`uint32` rules on a field that is not a uint32 or UInt32Value"},
      {"uint32 f = 1 [(validate.rules).uint32 = {gt: 5, lt: 3}];", "exclusive range"},
      {"uint32 f = 1 [(validate.rules).uint32 = {gt: 1, gte: 2}];", "both `gt` and `gte` set"},
      {"google.protobuf.Duration f = 1 [(validate.rules).duration.gt = {seconds: 1, nanos: -1}];",
       "`duration` bound that is not a valid duration"},
      {"oneof o { string f = 1 [(validate.rules).string.contains = \"x\"]; }",
       "unsupported rule `string.contains`"},
  };
  for (const auto& [decl, want] : rows) {
    const Planned p = PlanFixture(decl);
    EXPECT_NE(p.error.find("fixture.proto: field ostrel.fixture.M.f: "), std::string::npos)
        << decl << "\n  got: " << p.error;
    EXPECT_NE(p.error.find(want), std::string::npos) << decl << "\n  got: " << p.error;
  }
}

TEST(GeneratorPlan, RefusesDisabledMessages) {
  // The field has no rules, so the refusal can only come from the message option, and the error
  // names the message instead of a field.
  const Planned p = PlanFixture("option (validate.disabled) = true; string f = 1;");
  EXPECT_NE(p.error.find("fixture.proto: message ostrel.fixture.M"), std::string::npos) << p.error;
}

TEST(GeneratorPlan, RowsFollowCheckOrder) {
  const Planned p = PlanFixture(
      "oneof o { option (validate.required) = true;\n"
      "  string a = 1 [(validate.rules).string.min_bytes = 1];\n"
      "  Inner b = 2 [(validate.rules).message.required = true];\n"
      "  string c = 3; }\n"
      "google.protobuf.UInt32Value w = 9 [(validate.rules).uint32 = {gt: 0, lte: 96}];\n"
      "repeated uint32 l = 4 [(validate.rules).repeated = {min_items: 1, max_items: 2, items: "
      "{uint32: {gte: 100, lt: 600}}}];\n"
      "google.protobuf.Duration d = 5 [(validate.rules).duration = {required: true, gt: {nanos: "
      "1000000}}];\n"
      "google.protobuf.Duration e = 15 [(validate.rules).duration = {gte: {}, lt: {seconds: "
      "4294967296}}];\n"
      "string s = 6 [(validate.rules).string = {min_len: 2, min_bytes: 3, max_bytes: 3}];\n"
      "double x = 7 [(validate.rules).double = {gt: 0, lte: 0.5}];\n"
      "google.protobuf.Duration plain_duration = 8;\n"
      "repeated Inner items = 10;\n"
      "map<int32, Inner> by_number = 11;\n"
      "map<string, google.protobuf.UInt32Value> not_entered = 12;\n"
      "repeated string flags = 13 [(validate.rules).repeated.items.string = {in: [\"A\", "
      "\"B\"]}];\n"
      "Inner enforcing_5xx = 14;\n");
  ASSERT_EQ(p.error, "");
  const std::vector<std::string> want = {
      "| `M` | `W` | present: `in (0, 96]` | \"value must be inside range (0, 96]\" |",
      "|  | `L` | `items >= 1`, `items <= 2`, each item: `in [100, 600)` | \"value must contain at "
      "least 1 item(s)\", \"value must contain no more than 2 item(s)\", \"value must be inside "
      "range [100, 600)\" |",
      "|  | `D` | `required`, `valid duration`, `> 1ms` | \"value is required\", \"value is not a "
      "valid duration\", \"value must be greater than 1ms\" |",
      "|  | `E` | `valid duration`, `in [0s, 1193046h28m16s)` | \"value is not a valid duration\", "
      "\"value must be inside range [0s, 1193046h28m16s)\" |",
      "|  | `S` | `length >= 2 runes`, `length = 3 bytes` | \"value length must be at least 2 "
      "runes\", \"value length must be 3 bytes\" |",
      "|  | `X` | `in (0, 0.5]` | \"value must be inside range (0, 0.5]\" |",
      "|  | `Items` | each item: `embedded` | \xE2\x80\x94 |",
      "|  | `ByNumber` | each value: `embedded` | \xE2\x80\x94 |",
      "|  | `Flags` | each item: `in {A, B}` | \"value must be in list [A B]\" |",
      "|  | `Enforcing_5Xx` | `embedded` | \xE2\x80\x94 |",
      "|  | `A` (oneof `o`) | `length >= 1 bytes` | \"value length must be at least 1 bytes\" |",
      "|  | `B` (oneof `o`) | `required`, `embedded` | \"value is required\", \xE2\x80\x94 |",
      "|  | `O` (oneof, required) | `set` | \"value is required\" |",
  };
  EXPECT_EQ(p.rows, want);
}

// A wrapper value is always present as a list item: its checks run in a plain
// block, not under a presence test.
TEST(GeneratorSource, WrapperItemsAreCheckedWithoutPresenceTest) {
  Fixture fixture(
      "repeated google.protobuf.UInt32Value l = 1 "
      "[(validate.rules).repeated.items.uint32 = {gte: 1}];");
  // Fatal, because the descriptor is passed on to PlanFile and EmitSource below.
  ASSERT_NE(fixture.file(), nullptr) << fixture.errors();
  std::vector<ostrel::validation::gen::MessagePlan> plans;
  std::string error;
  ASSERT_TRUE(ostrel::validation::gen::PlanFile(fixture.file(), &plans, &error)) << error;
  const std::string source = ostrel::validation::gen::EmitSource(fixture.file(), plans);
  // A list item has no presence expression, so wrapping its checks in a presence test would leave
  // the condition empty and the generated code would not compile.
  EXPECT_EQ(source.find("if () {"), std::string::npos) << source;
  // These two searches show that the item's check was really emitted; without them, empty output
  // would satisfy the search above.
  EXPECT_NE(source.find("const auto wrapped = "), std::string::npos) << source;
  EXPECT_NE(source.find("value must be greater than or equal to 1"), std::string::npos) << source;
}

}  // namespace
