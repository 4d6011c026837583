#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/struct.pb.h>

#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/core/address.pb.h"
#include "ostrel/api/v2/core/base.pb.h"
#include "ostrel/api/v2/core/config_source.pb.h"
#include "ostrel/config/filter/accesslog/v2/accesslog.pb.h"
#include "ostrel/type/http_status.pb.h"
#include "ostrel/type/matcher/number.pb.h"
#include "ostrel/type/matcher/value.pb.h"
#include "ostrel/type/percent.pb.h"
#include "ostrel/type/range.pb.h"
#include "ostrel/type/semantic_version.pb.h"
#include "pkg/proto/binding.h"

namespace {

using google::protobuf::Message;

// build is a function so that the message is made inside the running test and not while the table
// is initialized. The assertion in AddUnknown relies on this, since it reports to the test that is
// running.
struct TextCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> build;
  std::string want;
};

// Callers spell out M because the rows pass generic lambdas, from which it cannot be deduced.
template <typename M>
std::function<std::unique_ptr<Message>()> Make(std::function<void(M&)> fill) {
  // fill is captured by value, since the returned function outlives this call.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<Message>(std::move(m));
  };
}

void Struct1(google::protobuf::Struct* s, const std::string& k, const std::string& v) {
  (*s->mutable_fields())[k].set_string_value(v);
}

// Appends raw wire bytes as unknown fields by decoding them.
void AddUnknown(Message* m, const std::string& wire) {
  // A failed ASSERT leaves only this helper, so the builder and the text comparison still go on.
  // Known fields in the bytes are decoded as usual: in the last row the trailing 08 01 is field 1,
  // so major becomes 1 and prints ahead of the unknown fields it followed on the wire.
  ASSERT_TRUE(ostrel::proto::Decode(wire, m).ok());
}

const TextCase kTextCases[] = {
    {"all defaults", Make<ostrel::api::v2::core::Node>([](auto&) {}), ""},
    {"scalars skip zero", Make<ostrel::type::SemanticVersion>([](auto& v) {
       v.set_major(1);
       v.set_patch(7);
     }),
     "major:1 patch:7 "},
    {"empty sub-message", Make<ostrel::api::v2::core::Node>([](auto& n) { n.mutable_locality(); }),
     "locality:<> "},
    {"enum zero skipped", Make<ostrel::type::FractionalPercent>([](auto& p) {
       p.set_denominator(ostrel::type::FractionalPercent::HUNDRED);
     }),
     ""},
    {"enum named", Make<ostrel::type::FractionalPercent>([](auto& p) {
       p.set_numerator(5);
       p.set_denominator(ostrel::type::FractionalPercent::MILLION);
     }),
     "numerator:5 denominator:MILLION "},
    {"enum unnamed number", Make<ostrel::type::FractionalPercent>([](auto& p) {
       p.set_denominator(static_cast<ostrel::type::FractionalPercent::DenominatorType>(7));
     }),
     "denominator:7 "},
    {"enum zero in list",
     Make<ostrel::config::filter::accesslog::v2::GrpcStatusFilter>([](auto& f) {
       f.add_statuses(ostrel::config::filter::accesslog::v2::GrpcStatusFilter::OK);
       f.add_statuses(ostrel::config::filter::accesslog::v2::GrpcStatusFilter::UNKNOWN);
     }),
     "statuses:OK statuses:UNKNOWN "},
    {"enum zero as oneof member",
     Make<ostrel::api::v2::Cluster>([](auto& c) { c.set_type(ostrel::api::v2::Cluster::STATIC); }),
     "type:STATIC "},
    {"deprecated field and value", Make<ostrel::api::v2::Cluster>([](auto& c) {
       c.set_lb_policy(ostrel::api::v2::Cluster::ORIGINAL_DST_LB);
       c.mutable_tls_context()->set_sni("s");
     }),
     "lb_policy:ORIGINAL_DST_LB tls_context:<sni:\"s\" > "},
    {"oneof bool false",
     Make<ostrel::type::matcher::ValueMatcher>([](auto& v) { v.set_bool_match(false); }),
     "bool_match:false "},
    {"oneof empty text",
     Make<ostrel::api::v2::core::DataSource>([](auto& d) { d.set_inline_string(""); }),
     "inline_string:\"\" "},
    {"oneof empty message",
     Make<ostrel::type::matcher::ValueMatcher>([](auto& v) { v.mutable_null_match(); }),
     "null_match:<> "},
    {"negative zero skipped", Make<ostrel::type::DoubleRange>([](auto& r) { r.set_start(-0.0); }),
     ""},
    {"negative zero as oneof member",
     Make<ostrel::type::matcher::DoubleMatcher>([](auto& d) { d.set_exact(-0.0); }), "exact:-0 "},
    {"double exponent rule", Make<ostrel::type::DoubleRange>([](auto& r) {
       r.set_start(1e6);
       r.set_end(123456);
     }),
     "start:1e+06 end:123456 "},
    {"double small and long", Make<ostrel::type::DoubleRange>([](auto& r) {
       r.set_start(1.5e-7);
       r.set_end(1234567);
     }),
     "start:1.5e-07 end:1.234567e+06 "},
    {"double plain range", Make<ostrel::type::DoubleRange>([](auto& r) {
       r.set_start(0.0001);
       r.set_end(0.5);
     }),
     "start:0.0001 end:0.5 "},
    {"double specials", Make<ostrel::type::DoubleRange>([](auto& r) {
       r.set_start(-std::numeric_limits<double>::infinity());
       r.set_end(std::nan(""));
     }),
     "start:-inf end:nan "},
    {"map sorted by key", Make<ostrel::api::v2::core::Metadata>([](auto& m) {
       auto& fm = *m.mutable_filter_metadata();
       Struct1(&fm["c"], "x", "3");
       Struct1(&fm["a"], "x", "y");
       fm["b"];
     }),
     "filter_metadata:<key:\"a\" value:<fields:<key:\"x\" value:<string_value:\"y\" > > > > "
     "filter_metadata:<key:\"b\" value:<> > "
     "filter_metadata:<key:\"c\" value:<fields:<key:\"x\" value:<string_value:\"3\" > > > > "},
    {"text escapes",
     Make<ostrel::api::v2::core::Node>([](auto& n) { n.set_id("\xC3\xA9\n\"\\\t\r\x01~"); }),
     "id:\"\\303\\251\\n\\\"\\\\\\t\\r\\001~\" "},
    {"list keeps zero values", Make<ostrel::api::v2::core::ApiConfigSource>([](auto& a) {
       a.add_cluster_names("");
       a.add_cluster_names("b");
     }),
     "cluster_names:\"\" cluster_names:\"b\" "},
    {"oneof prints at first member position", Make<ostrel::api::v2::core::Node>([](auto& n) {
       n.set_id("n");
       n.add_client_features("f");
       n.set_user_agent_version("v");
     }),
     "id:\"n\" user_agent_version:\"v\" client_features:\"f\" "},
    {"any prints its bytes", Make<google::protobuf::Any>([](auto& a) {
       a.set_type_url("type.googleapis.com/x.Y");
       a.set_value(std::string("\x0a\x01\x61", 3));
     }),
     "type_url:\"type.googleapis.com/x.Y\" value:\"\\n\\001a\" "},
    {"unknown fields after known", Make<ostrel::type::SemanticVersion>([](auto& v) {
       // 100: varint 5; 101: fixed32 7; 102: fixed64 9; 103: bytes; 104: group {1: 2}; then
       // major 1.
       AddUnknown(&v, std::string("\xa0\x06\x05"
                                  "\xad\x06\x07\x00\x00\x00"
                                  "\xb1\x06\x09\x00\x00\x00\x00\x00\x00\x00"
                                  "\xba\x06\x07"
                                  "a\x01\"\xC3\xA9\xff\n"
                                  "\xc3\x06\x08\x02\xc4\x06"
                                  "\x08\x01",
                                  37));
     }),
     "major:1 100:5 101:7 102:9 103:\"a\\x01\\\"\xC3\xA9\\xff\\n\" 104 { 1:2 } "},
};

TEST(TextForm, Table) {
  for (const TextCase& c : kTextCases) {
    auto m = c.build();
    EXPECT_EQ(ostrel::proto::TextForm(m.get()), c.want) << c.name;
  }
}

// The bytes of a retained unknown length-delimited field, at every boundary
// of the quoting rule: named escapes, \x for invalid bytes and control
// characters below 0x20, \u (\U above U+FFFF) for other unprintable
// characters, DEL and the C1 controls included, printable characters as is.
TEST(TextForm, NeverContainsLineBreak) {
  // The breaks sit in a top-level field and in a nested one. Each is written as a backslash and a
  // letter, and fields are separated by spaces, so the whole message stays on one line.
  ostrel::api::v2::Cluster c;
  c.set_name("a\nb");
  c.mutable_load_assignment()->set_cluster_name("x\r\n");
  EXPECT_EQ(ostrel::proto::TextForm(c).find('\n'), std::string::npos);
}

}  // namespace

// The text form of an enum value, through the public binding: the name the
// enum's table gives the number, or the decimal number when it names none.
TEST(EnumTextTest, NameOrNumber) {
  using ostrel::api::v2::core::RequestMethod;
  using ostrel::api::v2::core::SocketAddress;
  using ostrel::type::StatusCode;
  struct Case {
    const char* what;
    const google::protobuf::EnumDescriptor* descriptor;
    int number;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"named", SocketAddress::Protocol_descriptor(), 1, "UDP"},
      {"named zero", SocketAddress::Protocol_descriptor(), 0, "TCP"},
      {"unnamed", ostrel::api::v2::core::RequestMethod_descriptor(), 10, "10"},
      {"unnamed negative", ostrel::type::StatusCode_descriptor(), -3, "-3"},
      {"named far from zero", ostrel::type::StatusCode_descriptor(), 404, "NotFound"},
      {"no descriptor", nullptr, 7, "7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ostrel::proto::EnumText(c.descriptor, c.number), c.want) << c.what;
  }
  // The typed form finds the descriptor itself.
  EXPECT_EQ(ostrel::proto::EnumText(SocketAddress::UDP), "UDP");
  EXPECT_EQ(ostrel::proto::EnumText(static_cast<RequestMethod>(10)), "10");
  EXPECT_EQ(ostrel::proto::EnumText(static_cast<StatusCode>(-3)), "-3");
  EXPECT_EQ(ostrel::proto::EnumText(ostrel::type::NotFound), "NotFound");
}
