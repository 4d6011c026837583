// The rules every message binding follows: the one-line text form of each kind
// of value, the order of the encoding, decoding of repeated and misplaced
// fields, retained unknown fields, UTF-8 checks, malformed input, merge and
// size.
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/core/base.pb.h"
#include "ostrel/api/v2/core/grpc_service.pb.h"
#include "ostrel/api/v2/core/health_check.pb.h"
#include "ostrel/api/v2/core/protocol.pb.h"
#include "ostrel/api/v2/discovery.pb.h"
#include "ostrel/config/filter/accesslog/v2/accesslog.pb.h"
#include "ostrel/data/accesslog/v2/accesslog.pb.h"
#include "ostrel/type/matcher/number.pb.h"
#include "ostrel/type/matcher/value.pb.h"
#include "ostrel/type/percent.pb.h"
#include "ostrel/type/range.pb.h"
#include "ostrel/type/semantic_version.pb.h"
#include "ostrel/type/tracing/v2/custom_tag.pb.h"
#include "pkg/proto/binding.h"
#include "pkg/proto/internal/binding.h"
#include "tests/schema/schema_test_util.h"
#include "tests/support/capture.h"
#include "validate/validate.pb.h"

using ostrel::test_support::OutputCapture;
using ostrel::test_support::Stream;

namespace schema_test {
namespace {

namespace core = ostrel::api::v2::core;
namespace type = ostrel::type;
using ostrel::proto::TextForm;

// Pins down how message bindings turn wire bytes and built messages into text forms, encodings,
// errors and merged content. Named rows sit in tables that feed value-parameterized tests, while
// plain tests cover rules that need loops or a few direct calls. Rows hold builders or hex strings
// instead of finished messages, so the test bodies create their own messages when they run and
// share no mutable state. Expected bytes are compared as hex, with the spaces in the tables
// serving only to group tags, lengths and payloads. The text form also serves as the view of a
// message's content after a failed decode, a discard or a merge.
TEST(TextForm, AbsentDefaultAndSetMessages) {
  // Absent and empty are kept apart: a null pointer gives "<nil>", while a message with nothing
  // set gives an empty string.
  EXPECT_EQ(TextForm(nullptr), "<nil>");
  type::SemanticVersion v;
  EXPECT_EQ(TextForm(v), "");
  v.set_major(1);
  // Setting a plain proto3 scalar to zero leaves no trace of presence, so minor is missing from
  // the text exactly as if it had not been set.
  v.set_minor(0);
  v.set_patch(7);
  // The space follows each field instead of separating fields, so the last one ends with a space
  // too. Expected texts throughout the tables need it.
  EXPECT_EQ(TextForm(v), "major:1 patch:7 ");
}

// Returns a builder, not a message, and captures the number by value because the builder sits in a
// table and runs long after this call has returned. The wire cases and the merge cases both use
// it.
Builder PercentOf(double value) {
  return Build<type::Percent>([value](auto& m) { m.set_value(value); });
}

// Byte 09 is field 1 with wire type 1 (1<<3 | 1), followed by the eight bytes of the double,
// lowest first: 0.5 is 0x3fe0000000000000 and so reads 000000000000e03f. The text uses the
// shortest digits that read back to the same double, plain for decimal exponents from -4 to 5 and
// scientific outside that, with at least two exponent digits: 123456 stays plain, 1234567 becomes
// 1.234567e+06.
const std::vector<WireCase> kDoubleCases = {
    // Negative zero is written (its bits are not all zero) but not printed.
    {"NegativeZero", PercentOf(-0.0), "", "09 0000000000000080"},
    {"OneMillion", PercentOf(1e6), "value:1e+06 ", "09 0000000080842e41"},
    {"ExponentFiveIsPlain", PercentOf(123456), "value:123456 ", "09 000000000024fe40"},
    {"Half", PercentOf(0.5), "value:0.5 ", "09 000000000000e03f"},
    {"ExponentMinusFourIsPlain", PercentOf(0.0001), "value:0.0001 ", "09 2d431cebe2361a3f"},
    {"ExponentMinusFiveIsScientific", PercentOf(1e-05), "value:1e-05 ", "09 f168e388b5f8e43e"},
    {"SmallWithFraction", PercentOf(1.5e-07), "value:1.5e-07 ", "09 76830df4f521843e"},
    {"LargeWithFraction", PercentOf(1234567), "value:1.234567e+06 ", "09 0000000087d63241"},
    {"TwoDigitExponent", PercentOf(1e21), "value:1e+21 ", "09 50efe2d6e41a4b44"},
    {"Negative", PercentOf(-2.5), "value:-2.5 ", "09 00000000000004c0"},
    {"ShortestRoundTrip", PercentOf(0.1), "value:0.1 ", "09 9a9999999999b93f"},
};
INSTANTIATE_TEST_SUITE_P(Doubles, WireTable, testing::ValuesIn(kDoubleCases), CaseName<WireCase>);

// Known text and bytes fields are escaped byte by byte, so even valid UTF-8 such as c3 a9 comes
// out as octal \303\251, unlike the quoting of unknown fields further down. Map entries are
// ordered by key bytes and not by insertion: "z", "a", "B" are added in that order but come out as
// B (42), a (61), z (7a). A oneof member is written even at its zero value, since which member is
// set is information in itself.
const std::vector<WireCase> kValueCases = {
    {"TextEscapes", Build<core::Node>([](auto& m) { m.set_id("q\"b\\s\n\r\t\x01\x7f\xc3\xa9~"); }),
     "id:\"q\\\"b\\\\s\\n\\r\\t\\001\\177\\303\\251~\" ", "0a0d 7122625c730a0d09017fc3a97e"},
    {"BytesEscapes",
     Build<core::DataSource>([](auto& m) { m.set_inline_bytes(std::string("\0\"\n", 3)); }),
     "inline_bytes:\"\\000\\\"\\n\" ", "1203 00220a"},
    {"PresentEmptySubMessage", Build<core::Node>([](auto& m) { m.mutable_locality(); }),
     "locality:<> ", "2200"},
    {"ListKeepsZeroElements", Build<core::Node>([](auto& m) {
       // An empty element still takes a tag and a zero length (52 00). Dropping it as a default
       // value would change the list's length and shift the elements after it.
       m.add_client_features("");
       m.add_client_features("x");
     }),
     "client_features:\"\" client_features:\"x\" ", "5200 520178"},
    {"EnumZeroAsListElement",
     Build<ostrel::config::filter::accesslog::v2::GrpcStatusFilter>([](auto& m) {
       // Repeated enums are packed: tag 0a, length 01, then the value 00. The zero has to stay
       // here because it is an element, whereas the singular enum in the next row disappears at
       // zero.
       m.add_statuses(ostrel::config::filter::accesslog::v2::GrpcStatusFilter::OK);
     }),
     "statuses:OK ", "0a01 00"},
    {"EnumZeroFieldLeftOut",
     Build<ostrel::config::filter::accesslog::v2::ComparisonFilter>(
         [](auto& m) { m.set_op(ostrel::config::filter::accesslog::v2::ComparisonFilter::EQ); }),
     "", ""},
    {"BoolMemberFalse",
     Build<type::matcher::ValueMatcher>([](auto& m) { m.set_bool_match(false); }),
     "bool_match:false ", "2000"},
    {"TextMemberEmpty", Build<core::DataSource>([](auto& m) { m.set_filename(""); }),
     "filename:\"\" ", "0a00"},
    // Any prints its two fields; the packed message is never unfolded.
    {"AnyPrintsBytes", Build<core::TransportSocket>([](auto& m) {
       // The value printed starts with \t because its first byte is the tag 09, and ends in Y@
       // because 100.0 ends in the bytes 59 40. Outer length 0x34 is 52: 2 + 39 for the type URL
       // and 2 + 9 for the value.
       auto* any = m.mutable_typed_config();
       any->set_type_url("type.googleapis.com/ostrel.type.Percent");
       any->set_value(FromHex("09 0000000000005940"));
     }),
     "typed_config:<type_url:\"type.googleapis.com/ostrel.type.Percent\" "
     "value:\"\\t\\000\\000\\000\\000\\000\\000Y@\" > ",
     "1a34 0a27 747970652e676f6f676c65617069732e636f6d2f6f737472656c2e747970652e50657263656e74 "
     "1209 090000000000005940"},
    {"DurationPrintsFields", Build<core::HealthCheck>([](auto& m) {
       // The well-known type gets no special form such as "1.5s". Its length 08 covers two bytes
       // for the seconds and six for the nanos, one tag plus a five-byte varint.
       m.mutable_timeout()->set_seconds(1);
       m.mutable_timeout()->set_nanos(500000000);
     }),
     "timeout:<seconds:1 nanos:500000000 > ", "0a08 0801 1080cab5ee01"},
    // A Struct is an ordinary message; NULL_VALUE is value 0 as a set member.
    {"StructPrintsFields", Build<core::Node>([](auto& m) {
       // The null element is encoded as 0a02 0800: the 0800 is written although its value is zero,
       // because null_value belongs to a oneof. Without it the element would decode as a value of
       // no kind.
       auto* list = (*m.mutable_metadata()->mutable_fields())["a"].mutable_list_value();
       list->add_values()->set_bool_value(true);
       list->add_values()->set_null_value(google::protobuf::NULL_VALUE);
     }),
     "metadata:<fields:<key:\"a\" value:<list_value:<values:<bool_value:true > "
     "values:<null_value:NULL_VALUE > > > > > ",
     "1a11 0a0f 0a0161 120a 3208 0a02 2001 0a02 0800"},
    {"StringMapValuesAlwaysPrinted",
     Build<ostrel::data::accesslog::v2::HTTPResponseProperties>([](auto& m) {
       (*m.mutable_response_headers())["z"] = "";
       (*m.mutable_response_headers())["a"] = "1";
       (*m.mutable_response_headers())["B"] = "2";
     }),
     "response_headers:<key:\"B\" value:\"2\" > response_headers:<key:\"a\" value:\"1\" > "
     "response_headers:<key:\"z\" value:\"\" > ",
     "2206 0a0142 120132 2206 0a0161 120131 2205 0a017a 1200"},
};
INSTANTIATE_TEST_SUITE_P(Values, WireTable, testing::ValuesIn(kValueCases), CaseName<WireCase>);

// Retained unknown fields of every wire type print after the known fields.
const std::vector<UnknownCase> kUnknownFormCases = {
    {"Varint", "ostrel.type.SemanticVersion", "0801", "2009", "4:9 "},
    {"VarintUnsigned", "ostrel.type.SemanticVersion", "0801", "50 ffffffffffffffffff01",
     "10:18446744073709551615 "},
    {"Fixed64", "ostrel.type.SemanticVersion", "0801", "29 0100000000000000", "5:1 "},
    {"Fixed32", "ostrel.type.SemanticVersion", "0801", "35 02000000", "6:2 "},
    {"LengthDelimited", "ostrel.type.SemanticVersion", "0801", "3a03 610a22", "7:\"a\\n\\\"\" "},
    {"InvalidUtf8AndControl", "ostrel.type.SemanticVersion", "0801", "4202 ff01",
     "8:\"\\xff\\x01\" "},
    {"NamedEscapes", "ostrel.type.SemanticVersion", "0801", "4203 070b5c", "8:\"\\a\\v\\\\\" "},
    {"UnprintableCharacter", "ostrel.type.SemanticVersion", "0801", "4202 c2a0", "8:\"\\u00a0\" "},
    {"PrintableCharacter", "ostrel.type.SemanticVersion", "0801", "4202 c3a9", "8:\"\xc3\xa9\" "},
    {"Group", "ostrel.type.SemanticVersion", "0801", "4b 0805 4c", "9 { 1:5 } "},
    {"SeveralInReadOrder", "ostrel.type.SemanticVersion", "0801", "3801 2002", "7:1 4:2 "},
    // A declared number with a wire type that does not fit is unknown too.
    {"DeclaredNumberWrongWireType", "ostrel.type.SemanticVersion", "1002", "0a0161", "1:\"a\" "},
    // Field 1000 on a cluster and, alone, on the types a cluster holds as a
    // list element, a map value and a oneof member.
    {"ClusterField1000", "ostrel.api.v2.Cluster", "0a0163", "c03e07", "1000:7 "},
    {"LocalityLbEndpointsField1000", "ostrel.api.v2.endpoint.LocalityLbEndpoints", "", "c03e07",
     "1000:7 "},
    {"EndpointField1000", "ostrel.api.v2.endpoint.Endpoint", "", "c03e07", "1000:7 "},
    {"AggregatedConfigSourceField1000", "ostrel.api.v2.core.AggregatedConfigSource", "", "c03e07",
     "1000:7 "},
};
// A tag is the field number times 8 plus the wire type, so 2009 is field 4, varint 9, and prints
// as "4:9 ". Groups use a start and an end tag, 4b and 4c for field 9, and print with braces. The
// two-byte tag c03e is 0x40 + 0x3e * 128 = 8000, which is field 1000 with wire type 0.
INSTANTIATE_TEST_SUITE_P(UnknownFieldForms, UnknownTable, testing::ValuesIn(kUnknownFormCases),
                         CaseName<UnknownCase>);

// Field 1000, length-delimited, alone on a node: how its bytes are quoted.
const std::vector<UnknownCase> kUnknownQuotingCases = {
    {"Nul", "ostrel.api.v2.core.Node", "", "c23e01 00", "1000:\"\\x00\" "},
    {"Byte1f", "ostrel.api.v2.core.Node", "", "c23e01 1f", "1000:\"\\x1f\" "},
    {"Space", "ostrel.api.v2.core.Node", "", "c23e01 20", "1000:\" \" "},
    {"Tilde", "ostrel.api.v2.core.Node", "", "c23e01 7e", "1000:\"~\" "},
    {"Del7f", "ostrel.api.v2.core.Node", "", "c23e01 7f", "1000:\"\\u007f\" "},
    {"LoneByte80", "ostrel.api.v2.core.Node", "", "c23e01 80", "1000:\"\\x80\" "},
    {"LoneByte9f", "ostrel.api.v2.core.Node", "", "c23e01 9f", "1000:\"\\x9f\" "},
    {"U0080", "ostrel.api.v2.core.Node", "", "c23e02 c280", "1000:\"\\u0080\" "},
    {"U009F", "ostrel.api.v2.core.Node", "", "c23e02 c29f", "1000:\"\\u009f\" "},
    {"U00A0", "ostrel.api.v2.core.Node", "", "c23e02 c2a0", "1000:\"\\u00a0\" "},
    {"U00A1", "ostrel.api.v2.core.Node", "", "c23e02 c2a1", "1000:\"\xc2\xa1\" "},
    {"U00AD", "ostrel.api.v2.core.Node", "", "c23e02 c2ad", "1000:\"\\u00ad\" "},
    {"UFFFF", "ostrel.api.v2.core.Node", "", "c23e03 efbfbf", "1000:\"\\uffff\" "},
    {"U1F600", "ostrel.api.v2.core.Node", "", "c23e04 f09f9880", "1000:\"\xf0\x9f\x98\x80\" "},
    {"UE0001", "ostrel.api.v2.core.Node", "", "c23e04 f3a08081", "1000:\"\\U000e0001\" "},
    {"NamedEscapes", "ostrel.api.v2.core.Node", "", "c23e07 07080c0a0d090b",
     "1000:\"\\a\\b\\f\\n\\r\\t\\v\" "},
    {"QuoteAndBackslash", "ostrel.api.v2.core.Node", "", "c23e02 225c", "1000:\"\\\"\\\\\" "},
    {"InvalidContinuation", "ostrel.api.v2.core.Node", "", "c23e02 c328", "1000:\"\\xc3(\" "},
    {"CutSequence", "ostrel.api.v2.core.Node", "", "c23e02 e282", "1000:\"\\xe2\\x82\" "},
    {"Overlong", "ostrel.api.v2.core.Node", "", "c23e02 c080", "1000:\"\\xc0\\x80\" "},
    {"Surrogate", "ostrel.api.v2.core.Node", "", "c23e03 eda080", "1000:\"\\xed\\xa0\\x80\" "},
    {"ByteFf", "ostrel.api.v2.core.Node", "", "c23e01 ff", "1000:\"\\xff\" "},
};
INSTANTIATE_TEST_SUITE_P(UnknownBytesQuoting, UnknownTable, testing::ValuesIn(kUnknownQuotingCases),
                         CaseName<UnknownCase>);

// Each row gives the input, the text after decoding and the encoding of the result, which need not
// equal the input. A repeated plain message field merges, so region and zone from two localities
// end up in one 2206 field, but a repeated oneof message starts anew: 1203 0a0161 followed by 1200
// leaves an empty literal. A map entry lacking its key or value gets the default and is written
// back in full, so 6a03 0a0161 grows to 6a05 0a0161 1200. Unknown fields move behind the known
// ones.
const std::vector<DecodeCase> kRepeatedInputCases = {
    {"ScalarLastWins", "ostrel.type.SemanticVersion", "0801 0802", "major:2 ", "0802"},
    {"PlainMessageMerged", "ostrel.api.v2.core.Node", "2203 0a0172 2203 12017a",
     "locality:<region:\"r\" zone:\"z\" > ", "2206 0a0172 12017a"},
    {"OneofMessageKeepsSecondOnly", "ostrel.type.tracing.v2.CustomTag", "1203 0a0161 1200",
     "literal:<> ", "1200"},
    {"OneofOtherMemberReplaces", "ostrel.type.matcher.ValueMatcher", "2001 1a02 0a00",
     "string_match:<exact:\"\" > ", "1a02 0a00"},
    {"ListElementsAppended", "ostrel.api.v2.core.Node", "520161 520162",
     "client_features:\"a\" client_features:\"b\" ", "520161 520162"},
    {"FieldsInAnyOrder", "ostrel.type.SemanticVersion", "1803 0801 1002",
     "major:1 minor:2 patch:3 ", "0801 1002 1803"},
    {"MapEntryWithoutValue", "ostrel.data.accesslog.v2.HTTPRequestProperties", "6a03 0a0161",
     "request_headers:<key:\"a\" value:\"\" > ", "6a05 0a0161 1200"},
    {"MapEntryWithoutKey", "ostrel.data.accesslog.v2.HTTPRequestProperties", "6a03 120162",
     "request_headers:<key:\"\" value:\"b\" > ", "6a05 0a00 120162"},
    {"MapEqualKeyReplaced", "ostrel.data.accesslog.v2.HTTPRequestProperties",
     "6a06 0a0161 120131 6a06 0a0161 120132", "request_headers:<key:\"a\" value:\"2\" > ",
     "6a06 0a0161 120132"},
    // locality {region r}, locality {zone z}: merged; user_agent_build_version
    // {version {major 1}}, then {metadata {}}: only the last; id "a", id "b":
    // the last.
    {"NodeMergedLastAndReplaced", "ostrel.api.v2.core.Node",
     "2203 0a0172 2203 12017a 4204 0a020801 4202 1200 0a0161 0a0162",
     "id:\"b\" locality:<region:\"r\" zone:\"z\" > user_agent_build_version:<metadata:<> > ",
     "0a0162 2206 0a0172 12017a 4202 1200"},
    // The same inside a message decoded by the fast path otherwise.
    {"OneofMessageKeepsSecondOnlyUnderFastPath", "ostrel.api.v2.DiscoveryRequest",
     "120a 4204 0a020801 4202 1200", "node:<user_agent_build_version:<metadata:<> > > ",
     "1204 4202 1200"},
    // A single occurrence of a oneof message member is kept as read.
    {"OneofMessageSingleOccurrenceUnderFastPath", "ostrel.api.v2.DiscoveryRequest",
     "1206 4204 0a020801", "node:<user_agent_build_version:<version:<major:1 > > > ",
     "1206 4204 0a020801"},
    // Unpacked 1, packed [2 3], unpacked 4: one list, written packed.
    {"PackedAndUnpackedElementsJoin", "ostrel.config.filter.accesslog.v2.GrpcStatusFilter",
     "0801 0a02 0203 0804",
     "statuses:CANCELED statuses:UNKNOWN statuses:INVALID_ARGUMENT statuses:DEADLINE_EXCEEDED ",
     "0a04 01020304"},
    // {a:1}, {a:2}, {value 3} (no key), {key b} (no value).
    {"MapEntriesFoldByKey", "ostrel.api.v2.DeltaDiscoveryRequest",
     "2a06 0a0161 120131 2a06 0a0161 120132 2a03 120133 2a03 0a0162",
     "initial_resource_versions:<key:\"\" value:\"3\" > "
     "initial_resource_versions:<key:\"a\" value:\"2\" > "
     "initial_resource_versions:<key:\"b\" value:\"\" > ",
     "2a05 0a00 120133 2a06 0a0161 120132 2a05 0a0162 1200"},
    // Message values: equal keys fold, in the text form and the encoding too.
    {"MapMessageValuesFoldByKey", "ostrel.api.v2.core.Metadata",
     "0a05 0a0161 1200 0a0c 0a0161 1207 0a05 0a0178 1200",
     "filter_metadata:<key:\"a\" value:<fields:<key:\"x\" value:<> > > > ",
     "0a0c 0a0161 1207 0a05 0a0178 1200"},
    // The same through the exact decoder, forced by a repeated oneof message
    // member.
    {"MapValuesFoldUnderExactDecoder", "ostrel.api.v2.core.Node",
     "4200 4200 1a09 0a07 0a0161 1202 0800 1a09 0a07 0a0161 1202 2001",
     "metadata:<fields:<key:\"a\" value:<bool_value:true > > > user_agent_build_version:<> ",
     "1a09 0a07 0a0161 1202 2001 4200"},
    // A declared number with a wire type that does not fit is kept unknown.
    {"DeclaredNumberWrongWireTypeKeptUnknown", "ostrel.api.v2.core.Node", "0805 120163",
     "cluster:\"c\" 1:5 ", "120163 0805"},
};
INSTANTIATE_TEST_SUITE_P(RepeatedInput, DecodeTable, testing::ValuesIn(kRepeatedInputCases),
                         CaseName<DecodeCase>);

// Unknown fields vanish from every message reachable from the one discarded:
// plain message fields, list elements, oneof members and map values. Until
// then they stay where they were read, through a second decoding too.
struct NestedUnknownCase {
  std::string name;
  std::string type;
  // May hold fields in an order the encoder would not choose, which is why the expected encoding
  // is a separate column.
  std::string input_hex;
  // Expected after the first decoding and again after decoding that output, so it has to be a form
  // the encoder reproduces unchanged.
  std::string encoded_hex;
  // Enclosing lengths shrink along with the removed bytes: a locality of 2205 0a0172 7801 becomes
  // 2203 0a0172.
  std::string discarded_hex;
  std::string discarded_text;
};
// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing row would be reported as a raw byte dump.
void PrintTo(const NestedUnknownCase& c, std::ostream* os) { *os << c.name; }

// Has the same name as ostrel::proto::DiscardUnknown, so the test body has to call that function
// by its qualified name.
class DiscardUnknown : public testing::TestWithParam<NestedUnknownCase> {};

// Works on two messages: the first is encoded, then stripped, while the second exists just to show
// that unknown fields survive a full round trip.
TEST_P(DiscardUnknown, ReachesEveryNestedMessage) {
  const NestedUnknownCase& c = GetParam();
  MessagePtr m = Decoded(c.type, c.input_hex);
  // The helper's result is dereferenced on the next line, so a null has to end the test here.
  ASSERT_NE(m, nullptr);
  const std::string encoded = Encoded(*m);
  EXPECT_EQ(Hex(encoded), NormHex(c.encoded_hex));
  MessagePtr again = Decoded(c.type, Hex(encoded));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Hex(Encoded(*again)), NormHex(c.encoded_hex)) << "decoded a second time";
  // Applied to the message that was already encoded once with its unknown fields. The encoding
  // below must therefore carry fresh lengths for the nested messages instead of those of the
  // earlier pass.
  ostrel::proto::DiscardUnknown(m.get());
  EXPECT_EQ(Hex(Encoded(*m)), NormHex(c.discarded_hex));
  EXPECT_EQ(TextForm(*m), c.discarded_text);
}

// In the Node row the extension (4a, field 9) comes out ahead of user_agent_build_version (42,
// field 8), because oneof members are written after the plain fields. The top-level unknown a00101
// stays last. In the Cluster row the load assignment shrinks from 0f to 09: 15 bytes were 5 for
// the endpoint list and 10 for the named endpoint, and each of the two loses the three bytes
// c03e07.
const std::vector<NestedUnknownCase> kNestedUnknownCases = {
    {"Node", "ostrel.api.v2.core.Node",
     "2205 0a0172 7801"  // locality with unknown field 15
     "4202 2801"         // user_agent_build_version with unknown 5
     "4a05 0a0165 4801"  // extension with unknown 9
     "a00101",           // unknown 20 at the top
     "2205 0a0172 7801 4a05 0a0165 4801 4202 2801 a00101", "2203 0a0172 4a03 0a0165 4200",
     "locality:<region:\"r\" > user_agent_build_version:<> extensions:<name:\"e\" > "},
    {"MetadataMapValue", "ostrel.api.v2.core.Metadata", "0a07 0a016b 1202 2801",
     "0a07 0a016b 1202 2801", "0a05 0a016b 1200", "filter_metadata:<key:\"k\" value:<> > "},
    // Field 1000 in a load assignment's endpoint list element and named
    // endpoint map value, in the ads member of the eds config source, and at
    // the top.
    {"Cluster", "ostrel.api.v2.Cluster",
     "0a0163"
     "1a07 0a05 1a03 c03e07"
     "8a020f 1203 c03e07 2a08 0a016e 1203 c03e07"
     "c03e07",
     "0a0163 1a07 0a05 1a03 c03e07 8a020f 1203 c03e07 2a08 0a016e 1203 c03e07 c03e07",
     "0a0163 1a04 0a02 1a00 8a0209 1200 2a05 0a016e 1200",
     "name:\"c\" eds_cluster_config:<eds_config:<ads:<> > > "
     "load_assignment:<endpoints:<> named_endpoints:<key:\"n\" value:<> > > "},
};
INSTANTIATE_TEST_SUITE_P(Nested, DiscardUnknown, testing::ValuesIn(kNestedUnknownCases),
                         CaseName<NestedUnknownCase>);

// Invalid UTF-8 in a proto3 text: decoding reads to the end, keeps what it
// read, then fails naming the innermost message and its schema field name.
// protobuf stays silent on standard error.
struct Utf8DecodeCase {
  std::string name;
  std::string type;
  std::string hex;
  // For a bad region inside a node this is ostrel.api.v2.core.Locality.region: the type that
  // declares the text comes first, not the path from the outer message.
  std::string field;
  std::string text;  // after decoding
};
void PrintTo(const Utf8DecodeCase& c, std::ostream* os) { *os << c.name; }
class DecodeUtf8 : public testing::TestWithParam<Utf8DecodeCase> {};

// Calls Decode directly on a new message because both results matter: the error status and the
// content left behind in spite of it.
TEST_P(DecodeUtf8, ReadsToTheEndThenFailsNamingTheField) {
  const Utf8DecodeCase& c = GetParam();
  MessagePtr m = NewMessage(c.type);
  ASSERT_NE(m, nullptr);
  // Started right before the decoding and stopped right after it, so that only output of that call
  // is compared with the empty string.
  OutputCapture err_capture(Stream::kStderr);
  absl::Status st = ostrel::proto::Decode(FromHex(c.hex), m.get());
  EXPECT_EQ(err_capture.Stop(), "");
  EXPECT_EQ(st.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(st.message(), "proto: field \"" + c.field + "\" contains invalid UTF-8");
  // Checked although the status is an error. Fields that follow the bad text must be there as
  // well, which a decoder stopping at the first fault would miss.
  EXPECT_EQ(TextForm(*m), c.text);
}

// The bytes c3 28 are invalid because c3 announces a two-byte character and 28 is not a
// continuation byte. They are kept unchanged and show up in the text as \303 followed by "(".
const std::vector<Utf8DecodeCase> kUtf8DecodeCases = {
    {"KeepsWhatWasRead", "ostrel.api.v2.core.Node", "0a02 c328 1201 63",
     "ostrel.api.v2.core.Node.id", "id:\"\\303(\" cluster:\"c\" "},
    {"UnknownFieldAfterTheText", "ostrel.api.v2.core.Node", "0a02 c328 1201 63 c03e01",
     "ostrel.api.v2.core.Node.id", "id:\"\\303(\" cluster:\"c\" 1000:1 "},
    {"NestedMessage", "ostrel.api.v2.core.Node", "2204 0a02 c328",
     "ostrel.api.v2.core.Locality.region", "locality:<region:\"\\303(\" > "},
    {"NestedInRequest", "ostrel.api.v2.DiscoveryRequest", "1204 0a02 c328 2201 74",
     "ostrel.api.v2.core.Node.id", "node:<id:\"\\303(\" > type_url:\"t\" "},
    // A type the generated parser reads otherwise.
    {"TypeOfTheGeneratedParser", "ostrel.api.v2.DiscoveryResponse", "0a02 c328 2201 74",
     "ostrel.api.v2.DiscoveryResponse.version_info", "version_info:\"\\303(\" type_url:\"t\" "},
};
INSTANTIATE_TEST_SUITE_P(InvalidText, DecodeUtf8, testing::ValuesIn(kUtf8DecodeCases),
                         CaseName<Utf8DecodeCase>);

// Malformed input fails with what was read before the fault kept, on a type
// the generated parser reads and on one it reads otherwise (field 1 is a
// text in both).
TEST(Decode, MalformedInputFailsKeepingWhatWasRead) {
  const struct {
    const char* hex;
    const char* kept;
  } cases[] = {
      {"0a05 61", ""},                           // length past the end
      {"08", ""},                                // missing varint
      {"0f", ""},                                // wire type 7
      {"ff ff ff ff ff ff ff ff ff ff ff", ""},  // tag beyond 64 bits
      {"0a0161 1205 63", "a"},                   // length past the end
      {"0a0161 12", "a"},                        // missing length
      {"0a0161 0001", "a"},                      // field number 0
      {"0a0161 0f", "a"},                        // wire type 7
      {"0a0161 0c", "a"},                        // end group without start
  };
  for (const auto& c : cases) {
    for (const char* type : {"ostrel.api.v2.core.Node", "ostrel.api.v2.DiscoveryResponse"}) {
      MessagePtr m = NewMessage(type);
      ASSERT_NE(m, nullptr);
      absl::Status st = ostrel::proto::Decode(FromHex(c.hex), m.get());
      EXPECT_EQ(st.code(), absl::StatusCode::kInvalidArgument) << c.hex << " " << type;
      const auto* first = m->GetDescriptor()->FindFieldByNumber(1);
      EXPECT_EQ(m->GetReflection()->GetString(*m, first), c.kept) << c.hex << " " << type;
    }
  }
}

// Invalid UTF-8 in a proto3 text: the encoding completes (the same bytes as
// the reference encoder, of the cached size), then fails naming the first
// offending field in encoding order by its camel-case name. protobuf stays
// silent on standard error.
struct Utf8EncodeCase {
  std::string name;
  // Run inside the test body. The generated setters accept invalid UTF-8, which is how the bad
  // text gets into the message.
  Builder build;
  // Here the last part is the camel-case name, ostrel.api.v2.core.Node.Id, whereas the decoding
  // error spells the same field as id.
  std::string field;
  std::string hex;
};
void PrintTo(const Utf8EncodeCase& c, std::ostream* os) { *os << c.name; }
class EncodeUtf8 : public testing::TestWithParam<Utf8EncodeCase> {};

// Encodes the same message twice, with the normal encoder and with the one based on reflection,
// and requires the same error and the same bytes from both. A change to the rules of one has to be
// made in the other.
TEST_P(EncodeUtf8, FailsNamingTheFirstFieldAfterCompleting) {
  const Utf8EncodeCase& c = GetParam();
  MessagePtr m = c.build();
  const std::string want = "proto: field \"" + c.field + "\" contains invalid UTF-8";
  std::string out;
  OutputCapture err_capture2(Stream::kStderr);
  absl::Status st = ostrel::proto::Encode(m.get(), &out, true);
  EXPECT_EQ(err_capture2.Stop(), "");
  EXPECT_EQ(st.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(st.message(), want);
  // The buffer is filled even though the call fails, so callers cannot take an untouched buffer as
  // the sign of an error.
  EXPECT_EQ(Hex(out), NormHex(c.hex)) << "the encoding is complete";
  // Encoding appends, so this comparison holds because the buffer was empty at the start.
  EXPECT_EQ(out.size(), m->ByteSizeLong());
  std::string ref;
  EXPECT_EQ(ostrel::proto::internal::EncodeByReflection(*m, &ref, true).message(), want);
  EXPECT_EQ(Hex(ref), Hex(out));
}

const std::vector<Utf8EncodeCase> kUtf8EncodeCases = {
    {"DigitsAfterUnderscoreKeepIt",
     Build<core::Http1ProtocolOptions>([](auto& m) { m.set_default_host_for_http_10("\xc3\x28"); }),
     "ostrel.api.v2.core.Http1ProtocolOptions.DefaultHostForHttp_10", "1a02 c328"},
    {"OnlyTheFirstIsNamed", Build<core::Node>([](auto& m) {
       m.set_id("\xc3\x28");
       m.set_cluster("\xff");
     }),
     "ostrel.api.v2.core.Node.Id", "0a02 c328 1201 ff"},
    {"PlainFieldBeforeAValidOne", Build<core::Node>([](auto& m) {
       m.set_id("\xc3\x28");
       m.set_cluster("c");
     }),
     "ostrel.api.v2.core.Node.Id", "0a02 c328 1201 63"},
    // The plain list is written before the oneof member numbered below it.
    {"FirstInEncodingOrder", Build<core::Node>([](auto& m) {
       m.set_user_agent_version("\xc3\x28");
       m.add_client_features("\xc3\x28");
     }),
     "ostrel.api.v2.core.Node.ClientFeatures", "5202 c328 3a02 c328"},
    {"NestedMessageField",
     Build<core::Node>([](auto& m) { m.mutable_locality()->set_sub_zone("\xff"); }),
     "ostrel.api.v2.core.Locality.SubZone", "2203 1a01 ff"},
    {"NestedInAResource", Build<ostrel::api::v2::Cluster>([](auto& m) {
       m.set_name("ok");
       m.mutable_load_assignment()->set_cluster_name("\xc3\x28");
     }),
     "ostrel.api.v2.ClusterLoadAssignment.ClusterName", "0a02 6f6b 8a02 04 0a02 c328"},
    {"MapKey", Build<core::Metadata>([](auto& m) { (*m.mutable_filter_metadata())["\xc3\x28"]; }),
     "ostrel.api.v2.core.Metadata.FilterMetadata", "0a06 0a02 c328 1200"},
    {"LetterAfterDigitUpperCased",
     Build<core::RemoteDataSource>([](auto& m) { m.set_sha256("\xff"); }),
     "ostrel.api.v2.core.RemoteDataSource.Sha256", "1201 ff"},
    {"ListElement", Build<core::Node>([](auto& m) { m.add_client_features("\xff"); }),
     "ostrel.api.v2.core.Node.ClientFeatures", "5201 ff"},
    {"OneofMember", Build<core::DataSource>([](auto& m) { m.set_inline_string("\xff"); }),
     "ostrel.api.v2.core.DataSource.InlineString", "1a01 ff"},
};
INSTANTIATE_TEST_SUITE_P(InvalidText, EncodeUtf8, testing::ValuesIn(kUtf8EncodeCases),
                         CaseName<Utf8EncodeCase>);

// Encoding or decoding an absent message fails naming the call, and writes
// nothing.
TEST(AbsentMessage, EncodeAndDecodeFail) {
  const struct {
    std::string name;
    // Takes the output buffer so that all calls fit one signature. The decoding calls ignore it,
    // and their check for an empty buffer holds trivially.
    std::function<absl::Status(std::string*)> call;
    std::string message;
  } cases[] = {
      {"Encode", [](std::string* out) { return ostrel::proto::Encode(nullptr, out, false); },
       "proto: Marshal called with nil"},
      {"EncodeDeterministic",
       [](std::string* out) { return ostrel::proto::Encode(nullptr, out, true); },
       "proto: Marshal called with nil"},
      {"Decode", [](std::string*) { return ostrel::proto::Decode("\x08\x01", nullptr); },
       "proto: Unmarshal called with nil"},
      {"DecodeExact",
       [](std::string*) { return ostrel::proto::internal::DecodeExact("\x08\x01", nullptr); },
       "proto: Unmarshal called with nil"},
  };
  for (const auto& c : cases) {
    std::string out;
    const absl::Status st = c.call(&out);
    EXPECT_EQ(st.code(), absl::StatusCode::kInvalidArgument) << c.name;
    EXPECT_EQ(st.message(), c.message) << c.name;
    EXPECT_EQ(out, "") << c.name;
  }
  // Size returns a plain number and has no status to fail with, so an absent message counts as
  // zero bytes.
  EXPECT_EQ(ostrel::proto::Size(nullptr), 0u);
}

// Encoding appends to what the buffer holds; without the deterministic flag
// a message without maps encodes the same.
TEST(Encode, AppendsAndFlagChangesOnlyMapOrder) {
  // The node mixes a plain field, a list and a oneof member but has no map, so nothing in it
  // depends on the deterministic flag. Its expected bytes come from Encoded, while the version's
  // are written out: 1801 is field 3 with value 1.
  core::Node node;
  node.set_id("n");
  node.add_client_features("f");
  node.set_user_agent_version("v");
  type::SemanticVersion version;
  version.set_patch(1);
  const struct {
    const google::protobuf::Message* m;
    std::string hex;
  } cases[] = {{&node, Hex(Encoded(node))}, {&version, "1801"}};
  for (const auto& c : cases) {
    // Stands for content the caller already has. For the version the result must be these three
    // bytes followed by 18 01; an encoder that cleared the buffer or wrote from its start would
    // fail the first check.
    std::string out = "pre";
    ASSERT_TRUE(ostrel::proto::Encode(c.m, &out, false).ok());
    EXPECT_EQ(out.substr(0, 3), "pre");
    EXPECT_EQ(Hex(out.substr(3)), NormHex(c.hex));
  }
}

struct MergeCase {
  std::string name;
  Builder dst;
  Builder src;
  // The destination after the merge, in text form.
  std::string text;
};
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }
class Merge : public testing::TestWithParam<MergeCase> {};

TEST_P(Merge, IntoDestination) {
  const MergeCase& c = GetParam();
  MessagePtr dst = c.dst();
  MessagePtr src = c.src();
  // The source comes first and is passed by reference, the destination second and by pointer.
  // Swapping them would still give the right text in rows whose fields do not overlap.
  ostrel::proto::Merge(*src, dst.get());
  // Only the text form is compared, so a row needs a destination value whose loss would show. If
  // -0.0 overwrote the 5, the text would be empty instead of "value:5 ", since negative zero is
  // not printed.
  EXPECT_EQ(TextForm(*dst), c.text);
}

// Generated setters cannot create unknown fields, so rows that need them start from wire bytes.
// Both strings are copied into the builder, which outlives the arguments.
Builder DecodedAs(std::string type, std::string hex) {
  return [type, hex] { return Decoded(type, hex); };
}

using ostrel::data::accesslog::v2::HTTPRequestProperties;
using ostrel::type::tracing::v2::CustomTag;
using type::matcher::ValueMatcher;
// Plain scalars overwrite only when they are not zero, and negative zero counts as zero here
// although the encoder writes it. Oneof members overwrite even at zero, because being set is what
// counts. Merging also differs from decoding for a oneof message: two request_header values with a
// name and a default value combine into one, whereas two occurrences on the wire keep just the
// second.
const std::vector<MergeCase> kMergeCases = {
    {"NonZeroScalarsOverwrite", Build<type::SemanticVersion>([](auto& m) {
       // The source has major and minor at zero, so 1 and 2 stay and only the patch arrives.
       m.set_major(1);
       m.set_minor(2);
     }),
     Build<type::SemanticVersion>([](auto& m) { m.set_patch(3); }), "major:1 minor:2 patch:3 "},
    {"NegativeZeroDoesNotOverwrite", PercentOf(5), PercentOf(-0.0), "value:5 "},
    {"MessageFieldsMerge",
     Build<core::Node>([](auto& m) { m.mutable_locality()->set_region("r"); }),
     Build<core::Node>([](auto& m) { m.mutable_locality()->set_zone("z"); }),
     "locality:<region:\"r\" zone:\"z\" > "},
    {"AbsentDestinationMessageCreated", Build<core::Node>([](auto&) {}),
     Build<core::Node>([](auto& m) { m.mutable_locality(); }), "locality:<> "},
    {"ListsAppend", Build<core::Node>([](auto& m) { m.add_client_features("a"); }),
     Build<core::Node>([](auto& m) { m.add_client_features("b"); }),
     "client_features:\"a\" client_features:\"b\" "},
    {"MapEqualKeysReplaced", Build<HTTPRequestProperties>([](auto& m) {
       (*m.mutable_request_headers())["a"] = "1";
       (*m.mutable_request_headers())["b"] = "1";
     }),
     Build<HTTPRequestProperties>([](auto& m) {
       (*m.mutable_request_headers())["b"] = "2";
       (*m.mutable_request_headers())["c"] = "2";
     }),
     "request_headers:<key:\"a\" value:\"1\" > request_headers:<key:\"b\" value:\"2\" > "
     "request_headers:<key:\"c\" value:\"2\" > "},
    {"OneofOtherMemberReplaces", Build<ValueMatcher>([](auto& m) { m.set_bool_match(true); }),
     Build<ValueMatcher>([](auto& m) { m.mutable_string_match()->set_exact("x"); }),
     "string_match:<exact:\"x\" > "},
    {"OneofSameMessageMemberMerges",
     Build<CustomTag>([](auto& m) { m.mutable_request_header()->set_name("h"); }),
     Build<CustomTag>([](auto& m) { m.mutable_request_header()->set_default_value("d"); }),
     "request_header:<name:\"h\" default_value:\"d\" > "},
    {"OneofSameScalarOverwrittenByZero",
     Build<ValueMatcher>([](auto& m) { m.set_bool_match(true); }),
     Build<ValueMatcher>([](auto& m) { m.set_bool_match(false); }), "bool_match:false "},
    {"DeprecatedMemberIntoEmpty",
     Build<ostrel::config::filter::accesslog::v2::AccessLog>([](auto&) {}),
     Build<ostrel::config::filter::accesslog::v2::AccessLog>([](auto& m) {
       // The destination has neither field, so the nested Struct has to be created there down to
       // the map entry and its value.
       m.set_name("a");
       (*m.mutable_config()->mutable_fields())["k"].set_string_value("v");
     }),
     "name:\"a\" config:<fields:<key:\"k\" value:<string_value:\"v\" > > > "},
    {"UnknownFieldsAppended", DecodedAs("ostrel.type.SemanticVersion", "0801 2001"),
     DecodedAs("ostrel.type.SemanticVersion", "2802"), "major:1 4:1 5:2 "},
    {"EveryRuleAtOnce", Build<core::Node>([](auto& m) {
       m.set_id("keep");
       m.mutable_locality()->set_region("r");
       m.add_client_features("a");
       // Source and destination have the same oneof member set, so the merge descends into its
       // version and yields major 1 with patch 2. A different member in the source would have
       // discarded this one.
       m.mutable_user_agent_build_version()->mutable_version()->set_major(1);
     }),
     Build<core::Node>([](auto& m) {
       m.set_cluster("c");
       m.mutable_locality()->set_zone("z");
       m.add_client_features("b");
       m.mutable_user_agent_build_version()->mutable_version()->set_patch(2);
       // Decoding adds unknown field 1000 to the fields set above without clearing them.
       // ASSERT_TRUE returns from the enclosing function, which works because this lambda returns
       // void; a failure leaves the lambda alone, and the test body goes on with a message lacking
       // that field.
       ASSERT_TRUE(ostrel::proto::Decode(FromHex("c03e01"), &m).ok());
     }),
     "id:\"keep\" cluster:\"c\" locality:<region:\"r\" zone:\"z\" > "
     "user_agent_build_version:<version:<major:1 patch:2 > > "
     "client_features:\"a\" client_features:\"b\" 1000:1 "},
    {"OneofOtherMemberReplacesEvenWithItsZeroValue", Build<core::Node>([](auto& m) {
       m.set_id("keep");
       // Dropped entirely by the merge, although the source sets its own member to an empty
       // string: switching members depends on presence, not on the value.
       m.mutable_user_agent_build_version()->mutable_version()->set_major(1);
     }),
     Build<core::Node>([](auto& m) { m.set_user_agent_version(""); }),
     "id:\"keep\" user_agent_version:\"\" "},
    {"OneofSameDoubleOverwrittenByZero",
     Build<type::matcher::DoubleMatcher>([](auto& m) { m.set_exact(2); }),
     Build<type::matcher::DoubleMatcher>([](auto& m) { m.set_exact(0); }), "exact:0 "},
    {"PlainNegativeZeroDoubleDoesNotOverwrite",
     Build<type::DoubleRange>([](auto& m) { m.set_start(3); }),
     Build<type::DoubleRange>([](auto& m) { m.set_start(-0.0); }), "start:3 "},
    {"MapEqualKeyReplacedOnce", Build<ostrel::api::v2::DeltaDiscoveryRequest>([](auto& m) {
       (*m.mutable_initial_resource_versions())["k"] = "1";
     }),
     Build<ostrel::api::v2::DeltaDiscoveryRequest>([](auto& m) {
       (*m.mutable_initial_resource_versions())["k"] = "2";
       (*m.mutable_initial_resource_versions())["l"] = "3";
     }),
     "initial_resource_versions:<key:\"k\" value:\"2\" > "
     "initial_resource_versions:<key:\"l\" value:\"3\" > "},
};
INSTANTIATE_TEST_SUITE_P(Rules, Merge, testing::ValuesIn(kMergeCases), CaseName<MergeCase>);

// Decoding merges into the current content instead of replacing it.
TEST(Decode, MergesIntoExistingContent) {
  core::Node node;
  // Set before decoding and missing from the input. A parse that clears the message first, as
  // protobuf's ParseFromString does, would lose it and leave only the cluster.
  node.set_id("n");
  ASSERT_TRUE(ostrel::proto::Decode(FromHex("1201 63"), &node).ok());
  EXPECT_EQ(TextForm(node), "id:\"n\" cluster:\"c\" ");
}

}  // namespace
}  // namespace schema_test
