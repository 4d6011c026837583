/*
 * Converts between hex and protobuf messages and holds the shared checks of the binding in
 * pkg/proto. Each check takes one table case, builds or decodes a message, and compares text
 * forms, bytes or the set oneof member with what the case expects. Both sides of a byte comparison
 * are brought to plain lower-case hex first, so tables may be grouped freely and mismatches print
 * readably. Types are looked up by full name in the generated pool, so their schema files must be
 * linked into the test binary.
 */
#include "tests/schema/schema_test_util.h"

#include <google/protobuf/message.h>

#include <cctype>

#include "pkg/proto/binding.h"
#include "pkg/proto/registry.h"

namespace schema_test {

namespace gp = google::protobuf;

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // Iterating as unsigned char keeps this shift within 0 to 15; a negative char would index
    // before the table.
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

std::string NormHex(std::string_view hex) {
  std::string out;
  for (char c : hex) {
    if (c == ' ') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string FromHex(std::string_view hex) {
  std::string digits = NormHex(hex);
  std::string out;
  // Needs the lower-case digits NormHex delivers: '7' gives 7 and 'c' gives 12.
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  // The bound i + 1 < size cannot wrap around on empty input. A last digit without a partner is
  // dropped, so "0a1" yields the single byte 0x0a.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(value(digits[i]) << 4 | value(digits[i + 1])));
  }
  return out;
}

MessagePtr NewMessage(std::string_view full_name) {
  const gp::Descriptor* d =
      gp::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
  if (d == nullptr) {
    ADD_FAILURE() << "no message type " << full_name;
    return nullptr;
  }
  // The factory keeps the prototype; New() makes a separate message that the returned pointer
  // owns.
  return MessagePtr(gp::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

std::string Encoded(const gp::Message& m) {
  std::string out;
  absl::Status st = ostrel::proto::Encode(&m, &out, true);
  EXPECT_TRUE(st.ok()) << st;
  return out;
}

MessagePtr Decoded(std::string_view full_name, std::string_view hex) {
  MessagePtr m = NewMessage(full_name);
  if (m == nullptr) return nullptr;
  absl::Status st = ostrel::proto::Decode(FromHex(hex), m.get());
  // A decoding error is reported but the message is still returned, so a null result means only an
  // unknown type name.
  EXPECT_TRUE(st.ok()) << full_name << " from " << hex << ": " << st;
  return m;
}

std::string SetMember(const gp::Message& m, std::string_view oneof) {
  const gp::OneofDescriptor* o = m.GetDescriptor()->FindOneofByName(std::string(oneof));
  if (o == nullptr) {
    ADD_FAILURE() << m.GetDescriptor()->full_name() << " has no oneof " << oneof;
    return "";
  }
  const gp::FieldDescriptor* f = m.GetReflection()->GetOneofFieldDescriptor(m, o);
  return f == nullptr ? "" : f->name();
}

void CheckWireCase(const WireCase& c) {
  MessagePtr m = c.build();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ostrel::proto::TextForm(*m), c.text);
  std::string bytes = Encoded(*m);
  EXPECT_EQ(Hex(bytes), NormHex(c.hex));
  EXPECT_EQ(ostrel::proto::Size(m.get()), bytes.size());

  // What was written reads back to the same content.
  MessagePtr back(m->New());
  // Reads the expected hex rather than the bytes just written, so decoding is checked against the
  // table even when encoding went wrong.
  absl::Status st = ostrel::proto::Decode(FromHex(c.hex), back.get());
  ASSERT_TRUE(st.ok()) << st;
  EXPECT_EQ(ostrel::proto::TextForm(*back), c.text) << "after decoding";
  EXPECT_EQ(Hex(Encoded(*back)), NormHex(c.hex)) << "after decoding";
}

void CheckDecodeCase(const DecodeCase& c) {
  MessagePtr m = Decoded(c.type, c.input_hex);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ostrel::proto::TextForm(*m), c.text);
  EXPECT_EQ(Hex(Encoded(*m)), NormHex(c.reencoded_hex));
}

void CheckUnknownCase(const UnknownCase& c) {
  // Normalised up front because the two parts are joined in both orders and compared with Hex
  // output directly.
  const std::string known = NormHex(c.known_hex);
  const std::string unknown = NormHex(c.unknown_hex);
  MessagePtr plain = Decoded(c.type, known);
  ASSERT_NE(plain, nullptr);
  const std::string known_text = ostrel::proto::TextForm(*plain);

  MessagePtr m = Decoded(c.type, known + unknown);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Hex(Encoded(*m)), known + unknown) << "retained fields are written back";
  EXPECT_EQ(ostrel::proto::TextForm(*m), known_text + c.unknown_text);

  // Feeds the retained fields first to show that output order does not follow input order: with
  // known "0801" and unknown "5002", input "50020801" must come back as "08015002".
  MessagePtr first = Decoded(c.type, unknown + known);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Hex(Encoded(*first)), known + unknown) << "retained fields come after the known ones";

  ostrel::proto::DiscardUnknown(m.get());
  EXPECT_EQ(Hex(Encoded(*m)), known) << "after discarding";
  EXPECT_EQ(ostrel::proto::TextForm(*m), known_text) << "after discarding";
}

void CheckMemberCase(const MemberCase& c) {
  MessagePtr m = Decoded(c.type, c.hex);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(SetMember(*m, c.oneof), c.member);
}

bool RegisteredFile(std::string_view path, gp::FileDescriptorProto* out) {
  std::string_view gz = ostrel::proto::FindFileDescriptor(path);
  if (gz.empty()) {
    ADD_FAILURE() << "no registered descriptor for " << path;
    return false;
  }
  std::string raw = ostrel::proto::Gunzip(gz);
  // The empty check is needed because protobuf parses zero bytes successfully, which would pass
  // off an empty descriptor as a registered one.
  if (raw.empty() || !out->ParseFromString(raw)) {
    ADD_FAILURE() << "registered descriptor of " << path << " does not inflate and parse";
    return false;
  }
  return true;
}

TEST_P(WireTable, TextFormEncodingAndRoundTrip) { CheckWireCase(GetParam()); }
TEST_P(DecodeTable, DecodesToTextAndReencodes) { CheckDecodeCase(GetParam()); }
TEST_P(UnknownTable, RetainsWritesBackPrintsAndDiscards) { CheckUnknownCase(GetParam()); }
TEST_P(MemberTable, OneofMemberAfterDecoding) { CheckMemberCase(GetParam()); }

}  // namespace schema_test
