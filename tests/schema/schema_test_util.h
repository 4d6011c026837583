// Shared helpers of the schema behaviour tests: hex conversion, building and
// decoding messages by full name, and table-driven checks of the binding.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace schema_test {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;
using Builder = std::function<MessagePtr()>;

// Lower-case hex without separators.
std::string Hex(std::string_view bytes);
// Bytes from hex; blanks between digits are ignored.
std::string FromHex(std::string_view hex);
// Strips blanks and lower-cases, so expected hex may be grouped for reading.
std::string NormHex(std::string_view hex);

// A fresh, empty message of a type of the generated pool (fails the test and
// returns nullptr when the name is unknown).
MessagePtr NewMessage(std::string_view full_name);

// Builds a message of type T and lets `fill` set its fields.
template <typename T, typename F>
Builder Build(F fill) {
  return [fill]() -> MessagePtr {
    auto m = std::make_unique<T>();
    fill(*m);
    return m;
  };
}

// Deterministic encoding through the binding; a failure is reported.
std::string Encoded(const google::protobuf::Message& m);
// Decodes hex into a fresh message of the given type; a failure is reported.
MessagePtr Decoded(std::string_view full_name, std::string_view hex);

// Name of the set member of the named oneof, "" when it is empty.
std::string SetMember(const google::protobuf::Message& m, std::string_view oneof);

// A message built in memory: its one-line text form and its deterministic
// encoding; decoding the encoding must give back the same text and bytes.
struct WireCase {
  std::string name;
  Builder build;
  std::string text;
  std::string hex;
};
void CheckWireCase(const WireCase& c);

// Bytes read from the wire: the text form after decoding and the encoding
// written back.
struct DecodeCase {
  std::string name;
  std::string type;
  std::string input_hex;
  std::string text;
  std::string reencoded_hex;
};
void CheckDecodeCase(const DecodeCase& c);

// Fields under numbers the type does not declare: retained, written back after
// the known fields, printed after them, and dropped by discarding.
struct UnknownCase {
  std::string name;
  std::string type;
  std::string known_hex;
  std::string unknown_hex;
  std::string unknown_text;
};
void CheckUnknownCase(const UnknownCase& c);

// Which member a oneof holds after decoding.
struct MemberCase {
  std::string name;
  std::string type;
  std::string hex;
  std::string oneof;
  std::string member;  // "" for an empty oneof
};
void CheckMemberCase(const MemberCase& c);

// The registered compressed descriptor of a schema file, inflated and parsed;
// a missing or undecodable descriptor is reported and gives false.
bool RegisteredFile(std::string_view path, google::protobuf::FileDescriptorProto* out);

// Parameterized tables; each test file instantiates them with its cases.
class WireTable : public testing::TestWithParam<WireCase> {};
class DecodeTable : public testing::TestWithParam<DecodeCase> {};
class UnknownTable : public testing::TestWithParam<UnknownCase> {};
class MemberTable : public testing::TestWithParam<MemberCase> {};

// Failure messages name the case instead of dumping its bytes.
inline void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }
inline void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
inline void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }
inline void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.name; }

// Test names for parameterized tables.
template <typename C>
std::string CaseName(const testing::TestParamInfo<C>& info) {
  return info.param.name;
}

}  // namespace schema_test
