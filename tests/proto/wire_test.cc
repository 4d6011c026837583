#include <gtest/gtest.h>

#include <thread>

#include <google/protobuf/struct.pb.h>

#include <google/protobuf/util/message_differencer.h>

#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/core/base.pb.h"
#include "ostrel/api/v2/core/protocol.pb.h"
#include "ostrel/api/v2/discovery.pb.h"
#include "ostrel/api/v2/endpoint.pb.h"
#include "ostrel/api/v2/route.pb.h"
#include "ostrel/config/filter/accesslog/v2/accesslog.pb.h"
#include "ostrel/type/matcher/value.pb.h"
#include "ostrel/type/range.pb.h"
#include "ostrel/type/semantic_version.pb.h"
#include "pkg/proto/binding.h"
#include "pkg/proto/internal/binding.h"
#include "validate/validate.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using ostrel::api::v2::Cluster;
using ostrel::api::v2::core::Node;

// The size comes from the array type, so NUL bytes inside the literal are kept and only the
// terminator is dropped: B("\x20\x00") has N = 3 and gives two bytes. Callers split literals such
// as "\x01" "c" because a hex escape takes every hex digit after it, and "\x01c" would be the
// single byte 1C.
template <size_t N>
std::string B(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// Deterministic by default, so that map entries come out sorted by key and results can be compared
// byte for byte. A failed encode is reported, but the string is returned all the same.
std::string Enc(const Message& m, bool det = true) {
  std::string out;
  EXPECT_TRUE(ostrel::proto::Encode(&m, &out, det).ok());
  return out;
}

// Takes the same arguments as Enc, so a test can compare the two encoders in either mode.
std::string RefEnc(const Message& m, bool det = true) {
  std::string out;
  EXPECT_TRUE(ostrel::proto::internal::EncodeByReflection(m, &out, det).ok());
  return out;
}

// A cluster touching misordered oneofs at several depths, maps, lists and
// unknown fields.
Cluster BigCluster(int endpoints) {
  Cluster c;
  c.set_name("cluster-0");
  c.set_type(Cluster::EDS);
  c.mutable_connect_timeout()->set_seconds(5);
  c.mutable_eds_cluster_config()->set_service_name("svc");
  auto* src = c.mutable_eds_cluster_config()->mutable_eds_config();
  src->mutable_ads();
  auto* la = c.mutable_load_assignment();
  la->set_cluster_name("cluster-0");
  auto* lle = la->add_endpoints();
  lle->mutable_locality()->set_region("r");
  for (int i = 0; i < endpoints; ++i) {
    auto* ep = lle->add_lb_endpoints();
    auto* sa = ep->mutable_endpoint()->mutable_address()->mutable_socket_address();
    sa->set_address("127.0.0.1");
    sa->set_port_value(10000 + i);
    ep->set_endpoint_name("ep" + std::to_string(i));
    (*ep->mutable_metadata()->mutable_filter_metadata())["z"]
        .mutable_fields()
        ->
        operator[]("k")
        .set_number_value(i);
    (*ep->mutable_metadata()->mutable_filter_metadata())["a"];
  }
  (*la->mutable_named_endpoints())["b"].mutable_address()->mutable_pipe()->set_path("/p");
  (*la->mutable_named_endpoints())["a"].mutable_health_check_config()->set_port_value(7);
  auto& ext = *c.mutable_typed_extension_protocol_options();
  ext["y"].set_type_url("type.googleapis.com/x");
  ext["x"].set_value("v");
  c.mutable_metadata()->mutable_filter_metadata();
  return c;
}

TEST(Encode, OneofAfterPlainFields) {
  Cluster c;
  c.set_name("c");
  c.set_type(Cluster::STATIC);
  c.mutable_connect_timeout()->set_seconds(5);
  // name (1), connect_timeout (4), then the oneof member type (2) at zero.
  EXPECT_EQ(Enc(c), B("\x0a\x01"
                      "c"
                      "\x22\x02\x08\x05"
                      "\x10\x00"));

  Node n;
  n.set_id("i");
  n.set_user_agent_version("v");
  n.add_client_features("f");
  EXPECT_EQ(Enc(n), B("\x0a\x01i"
                      "\x52\x01"
                      "f"
                      "\x3a\x01v"));

  // The same order inside a message whose own fields are in order.
  ostrel::api::v2::DiscoveryRequest r;
  *r.mutable_node() = n;
  r.set_type_url("t");
  EXPECT_EQ(Enc(r), B("\x12\x09"
                      "\x0a\x01i"
                      "\x52\x01"
                      "f"
                      "\x3a\x01v"
                      "\x22\x01t"));
}

// Whether a zero is written depends on the kind of field. A plain double is skipped only when all
// its bits are zero, so -0.0, whose sign bit is the final 80 byte, is encoded even though the text
// form leaves it out. A oneof member is written whatever its value, since the tag alone tells
// which member is set.
TEST(Encode, ZeroValues) {
  ostrel::type::DoubleRange r;
  r.set_start(-0.0);
  EXPECT_EQ(Enc(r), B("\x09\x00\x00\x00\x00\x00\x00\x00\x80"));
  r.set_start(0.0);
  EXPECT_EQ(Enc(r), "");

  ostrel::type::matcher::ValueMatcher v;
  EXPECT_EQ(Enc(v), "");
  v.set_bool_match(false);
  EXPECT_EQ(Enc(v), B("\x20\x00"));
  ostrel::api::v2::core::DataSource d;
  d.set_inline_string("");
  EXPECT_EQ(Enc(d), B("\x1a\x00"));
}

TEST(Encode, DeterministicMapOrderAndPackedLists) {
  ostrel::api::v2::DeltaDiscoveryRequest d;
  auto& m = *d.mutable_initial_resource_versions();
  m["c"] = "3";
  m["a"] = "1";
  m["b"] = "";
  EXPECT_EQ(Enc(d), B("\x2a\x06\x0a\x01"
                      "a"
                      "\x12\x01"
                      "1"
                      "\x2a\x05\x0a\x01"
                      "b"
                      "\x12\x00"
                      "\x2a\x06\x0a\x01"
                      "c"
                      "\x12\x01"
                      "3"));

  ostrel::config::filter::accesslog::v2::GrpcStatusFilter f;
  f.add_statuses(ostrel::config::filter::accesslog::v2::GrpcStatusFilter::OK);
  f.add_statuses(ostrel::config::filter::accesslog::v2::GrpcStatusFilter::UNKNOWN);
  EXPECT_EQ(Enc(f), B("\x0a\x02\x00\x02"));
}

TEST(Encode, MatchesReferenceEncoder) {
  Cluster c = BigCluster(20);
  // Unknown fields at two depths.
  ASSERT_TRUE(ostrel::proto::Decode(B("\xc0\x3e\x01"), &c).ok());
  // The tag bytes c0 3e decode to 0x40 + (0x3e << 7) = 8000, which is 1000 * 8 + 0: field 1000 as
  // a varint. The tests use it as a field number the messages do not know.
  ASSERT_TRUE(ostrel::proto::Decode(B("\xc0\x3e\x02"), c.mutable_load_assignment()).ok());
  EXPECT_EQ(Enc(c), RefEnc(c));
  // Without the deterministic flag map entries may come in another order, so only the length can
  // be compared with the sorted encoding, not the bytes.
  std::string nondet;
  ASSERT_TRUE(ostrel::proto::Encode(&c, &nondet, false).ok());
  EXPECT_EQ(nondet.size(), Enc(c).size());
  EXPECT_EQ(ostrel::proto::Size(&c), nondet.size());

  Cluster back;
  ASSERT_TRUE(ostrel::proto::Decode(Enc(c), &back).ok());
  EXPECT_TRUE(MessageDifferencer::Equals(c, back));

  // Several misordered types nested in lists, with unknown fields after a
  // reordered oneof member.
  ostrel::api::v2::RouteConfiguration rc;
  rc.set_name("r");
  for (int h = 0; h < 3; ++h) {
    auto* vh = rc.add_virtual_hosts();
    vh->set_name("vh");
    for (int i = 0; i < 3; ++i) {
      auto* route = vh->add_routes();
      route->set_name("n");
      route->mutable_match()->set_prefix("/");
      // True only for the middle route. In the others the wrapper message is present but holds
      // false, so it is encoded with length zero; the timeout of zero seconds in the first route
      // is the same case.
      route->mutable_match()->mutable_case_sensitive()->set_value(i == 1);
      route->mutable_route()->set_cluster("c");
      route->mutable_route()->mutable_timeout()->set_seconds(i);
      ASSERT_TRUE(ostrel::proto::Decode(B("\xc0\x3e\x09"), route).ok());
      ASSERT_TRUE(ostrel::proto::Decode(B("\xc0\x3e\x08"), route->mutable_route()).ok());
    }
  }
  EXPECT_EQ(Enc(rc), RefEnc(rc));
  // rc has no map entries, so even the encoding without sorting has a single possible order and
  // the bytes can be compared.
  EXPECT_EQ(Enc(rc, false), RefEnc(rc, false));
}

TEST(Encode, MembersOfSeveralOneofsInNumberOrder) {
  // Declared scheme_rewrite_specifier (https_redirect 4) before
  // path_rewrite_specifier (path_redirect 2): the members still come in
  // number order, after the plain fields host_redirect (1) and strip_query (6).
  ostrel::api::v2::route::RedirectAction r;
  r.set_host_redirect("h");
  r.set_path_redirect("/p");
  r.set_https_redirect(true);
  r.set_strip_query(true);
  EXPECT_EQ(Enc(r), B("\x0a\x01h"
                      "\x30\x01"
                      "\x12\x02/p"
                      "\x20\x01"));
  EXPECT_EQ(RefEnc(r), Enc(r));

  // cluster_type (38) of the first oneof and ring_hash_lb_config (23) of the
  // second, inside a list of routes' redirect actions and a cluster.
  Cluster c;
  c.set_name("c");
  c.mutable_cluster_type()->set_name("t");
  c.mutable_ring_hash_lb_config()->mutable_minimum_ring_size()->set_value(3);
  c.mutable_connect_timeout()->set_seconds(1);
  EXPECT_EQ(Enc(c), RefEnc(c));
  ostrel::api::v2::RouteConfiguration rc;
  for (int i = 0; i < 3; ++i) {
    auto* route = rc.add_virtual_hosts()->add_routes();
    route->set_name("n");
    route->mutable_match()->set_prefix("/");
    *route->mutable_redirect() = r;
  }
  EXPECT_EQ(Enc(rc), RefEnc(rc));
  EXPECT_EQ(Enc(rc, false), RefEnc(rc, false));
}

TEST(Encode, ReorderedMembersOfAnySize) {
  // A member larger than the room the reordering keeps on its stack, and
  // many unknown fields after a member, each followed by plain fields.
  struct Case {
    std::string name;
    std::string cluster;  // the member RouteAction.cluster
    int unknown;          // unknown fields decoded into the route
  };
  const std::vector<Case> cases = {
      {"small", "c", 0},
      {"just below the room", std::string(250, 'c'), 0},
      {"larger than the room", std::string(300, 'c'), 0},
      {"much larger", std::string(5000, 'c'), 3},
      {"many unknown fields", "c", 40},
      {"large member and many unknown fields", std::string(700, 'c'), 40},
  };
  for (const Case& k : cases) {
    ostrel::api::v2::RouteConfiguration rc;
    rc.set_name("r");
    auto* vh = rc.add_virtual_hosts();
    vh->set_name("vh");
    // Two routes, so that the first reordered route has more output after it. A wrong length or a
    // misplaced byte there would shift the second.
    for (int i = 0; i < 2; ++i) {
      auto* route = vh->add_routes();
      route->set_name("n" + std::to_string(i));
      route->mutable_match()->set_prefix("/");
      route->mutable_match()->mutable_case_sensitive()->set_value(true);
      route->mutable_route()->set_cluster(k.cluster);
      route->mutable_route()->mutable_timeout()->set_seconds(i + 1);
      std::string unknown;
      // Each turn appends field 1000 with value u in three bytes, so 40 turns give 120. u must
      // stay below 128: from there on the byte would carry the continuation bit and no longer be a
      // complete varint. With k.unknown at 0 the input is empty, which must decode successfully.
      for (int u = 0; u < k.unknown; ++u) unknown += B("\xc0\x3e") + std::string(1, char(u));
      ASSERT_TRUE(ostrel::proto::Decode(unknown, route).ok()) << k.name;
      ASSERT_TRUE(ostrel::proto::Decode(unknown, route->mutable_route()).ok()) << k.name;
    }
    EXPECT_EQ(Enc(rc), RefEnc(rc)) << k.name;
    // Again no map entries are present, so the unsorted bytes are comparable.
    EXPECT_EQ(Enc(rc, false), RefEnc(rc, false)) << k.name;
    ostrel::api::v2::RouteConfiguration back;
    ASSERT_TRUE(ostrel::proto::Decode(Enc(rc), &back).ok()) << k.name;
    EXPECT_TRUE(MessageDifferencer::Equals(rc, back)) << k.name;
  }
}

// Many threads may size, encode and print one shared message at once: every
// encoding equals the reference encoder's, every text form the first one.
TEST(Encode, ConcurrentEncodersAgree) {
  Node node;
  node.set_id("n");
  node.mutable_locality()->set_region("r");
  for (const char* k : {"z", "a", "m"}) {
    (*node.mutable_metadata()->mutable_fields())[k].set_string_value(k);
  }
  const Cluster big = BigCluster(50);
  const struct {
    const char* name;
    const Message* m;
    int rounds;
  } cases[] = {{"nested lists, maps and misordered oneofs", &big, 20},
               {"a node with a map of values", &node, 200}};
  for (const auto& c : cases) {
    // The expected bytes and text are computed before any thread starts, so they cannot be
    // affected by the concurrent calls.
    const std::string want = RefEnc(*c.m);
    EXPECT_EQ(Enc(*c.m), want) << c.name;
    const std::string want_text = ostrel::proto::TextForm(c.m);
    std::vector<std::thread> threads;
    // Both vectors get their full size up front and thread i touches only element i, so the
    // threads need no lock and no element moves while they run.
    std::vector<std::string> got(8), got_text(8);
    for (size_t i = 0; i < got.size(); ++i) {
      // i is captured by value because the loop changes it. Everything else is captured by
      // reference, so the threads must be joined before these locals go out of scope.
      threads.emplace_back([&, i] {
        for (int k = 0; k < c.rounds; ++k) {
          got[i].clear();
          EXPECT_TRUE(ostrel::proto::Encode(c.m, &got[i], true).ok());
          got_text[i] = ostrel::proto::TextForm(c.m);
          // Stopping at the first mismatch leaves the differing result in the slot, where the
          // comparison after the join reports it. A later round that succeeds would otherwise
          // overwrite it.
          if (got[i] != want || got_text[i] != want_text) return;
        }
      });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], want) << c.name << ", thread " << i;
      EXPECT_EQ(got_text[i], want_text) << c.name << ", thread " << i;
    }
  }
}

TEST(Utf8, RulesSchemaIsNotChecked) {
  validate::StringRules s;
  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte, so the text is invalid
  // UTF-8. The rules schema accepts it in both directions, whereas PackAny refuses a Node holding
  // invalid text in the Any test.
  s.set_const_(B("\xC3\x28"));
  std::string out;
  ASSERT_TRUE(ostrel::proto::Encode(&s, &out, true).ok());
  validate::StringRules back;
  ASSERT_TRUE(ostrel::proto::Decode(out, &back).ok());
  EXPECT_EQ(back.const_(), B("\xC3\x28"));
  // Proto2 presence: a field set to its default still encodes and prints.
  validate::StringRules zero;
  // Compare with the plain proto3 fields above, where zero gives no bytes at all: here the field
  // keeps a record of being set, so tag 10 (field 2) is written with value 0.
  zero.set_min_len(0);
  EXPECT_EQ(Enc(zero), B("\x10\x00"));
  EXPECT_EQ(ostrel::proto::TextForm(zero), "min_len:0 ");
}

// Whatever path decodes an input (protobuf's generated parser where it is
// known to agree, the exact rules otherwise), the result is the same, fields
// with a mismatched wire type are retained where a record can hold them, and
// the encoding decodes back to the same message and re-encodes to the same
// bytes. Rows are inputs the decode fuzzer found or their neighbours.
// The differences between two messages, "" when equal. Unknown fields count,
// also those of map entries (a reporter makes protobuf compare maps entry by
// entry instead of by key and value).
std::string Differences(const Message& a, const Message& b) {
  std::string out;
  MessageDifferencer d;
  // The reporter must be installed before Compare runs. out is declared before d, so it is still
  // alive when d is destroyed.
  d.ReportDifferencesToString(&out);
  if (d.Compare(a, b)) return "";
  // Keeps the result non-empty when the messages differ but nothing was reported; an empty string
  // would read as equal.
  return out.empty() ? "differ" : out;
}

TEST(Decode, PathIndependentAndRoundTrips) {
  using ostrel::api::v2::DiscoveryRequest;
  using ostrel::config::filter::accesslog::v2::GrpcStatusFilter;
  struct Case {
    const char* name;
    const Message& type;
    std::string wire;
    std::string text;  // "" with ok false: the input is malformed
    bool ok = true;
  };
  const Case cases[] = {
      // Node.metadata {fields {1: varint 0x4a}}, then user_agent_build_version
      // twice, each {1: varint 1}.
      {"map entry key with a mismatched wire type, oneof member twice", Node::default_instance(),
       B("\x1a\x04\x0a\x02\x08\x4a"
         "\x42\x02\x08\x01"
         "\x42\x02\x08\x01"),
       "metadata:<fields:<key:\"\" value:<> > > user_agent_build_version:<1:1 > "},
      {"the same with the oneof member once", Node::default_instance(),
       B("\x1a\x04\x0a\x02\x08\x4a"
         "\x42\x02\x08\x01"),
       "metadata:<fields:<key:\"\" value:<> > > user_agent_build_version:<1:1 > "},
      {"map entry field of another number", Node::default_instance(),
       B("\x42\x00\x42\x00"
         "\x1a\x09\x0a\x07\x0a\x01"
         "k"
         "\x18\x05\x12\x00"),
       "metadata:<fields:<key:\"k\" value:<> > > user_agent_build_version:<> "},
      {"map entry value with a mismatched wire type", Node::default_instance(),
       B("\x42\x00\x42\x00"
         "\x1a\x07\x0a\x05\x0a\x01"
         "k"
         "\x10\x07"),
       "metadata:<fields:<key:\"k\" value:<> > > user_agent_build_version:<> "},
      {"unknown field inside a map value is the value's", Node::default_instance(),
       B("\x42\x00\x42\x00"
         "\x1a\x09\x0a\x07\x0a\x01"
         "k"
         "\x12\x02\x38\x01"),
       "metadata:<fields:<key:\"k\" value:<7:1 > > > user_agent_build_version:<> "},
      {"oneof member with a mismatched wire type between occurrences", Node::default_instance(),
       B("\x42\x02\x08\x01"
         "\x40\x05"
         "\x42\x02\x12\x00"),
       "user_agent_build_version:<metadata:<> > 8:5 "},
      {"plain message field twice, holding a oneof message member each time",
       DiscoveryRequest::default_instance(),
       B("\x12\x06\x42\x04\x0a\x02\x08\x01"
         "\x12\x04\x42\x02\x12\x00"),
       "node:<user_agent_build_version:<metadata:<> > > "},
      {"list element with a mismatched wire type, packed and unpacked",
       GrpcStatusFilter::default_instance(),
       B("\x08\x01"
         "\x0d\x02\x00\x00\x00"
         "\x0a\x02\x03\x04"
         "\x09\x05\x00\x00\x00\x00\x00\x00\x00"),
       "statuses:CANCELED statuses:INVALID_ARGUMENT statuses:DEADLINE_EXCEEDED 1:2 1:5 "},
      {"tag beyond 32 bits", GrpcStatusFilter::default_instance(),
       B("\x08\x01"
         "\xc8\xc7\xc7\xce\x38\x01"),
       "", false},
      {"tag beyond 32 bits in a nested message", DiscoveryRequest::default_instance(),
       B("\x12\x07\x0a\x01"
         "a"
         "\xc8\xc7\xc7\xce\x38\x01"),
       "", false},
      {"varint beyond 64 bits", GrpcStatusFilter::default_instance(),
       B("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"), "", false},
      {"packed varint beyond 64 bits", GrpcStatusFilter::default_instance(),
       B("\x0a\x0b\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"), "", false},
      {"unknown varint beyond 64 bits", Node::default_instance(),
       B("\xc0\x3e\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"), "", false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Message> m(c.type.New());
    absl::Status st = ostrel::proto::Decode(c.wire, m.get());
    EXPECT_EQ(st.ok(), c.ok) << c.name << ": " << st;
    if (c.ok) {
      const std::string bytes = Enc(*m);
      std::unique_ptr<Message> again(c.type.New());
      ASSERT_TRUE(ostrel::proto::Decode(bytes, again.get()).ok()) << c.name;
      EXPECT_EQ(Differences(*m, *again), "") << c.name;
      EXPECT_EQ(Enc(*again), bytes) << c.name;
    }
    std::unique_ptr<Message> exact(c.type.New());
    absl::Status exact_st = ostrel::proto::internal::DecodeExact(c.wire, exact.get());
    EXPECT_EQ(st, exact_st) << c.name;
    EXPECT_EQ(Differences(*m, *exact), "") << c.name;
    if (c.ok) {
      EXPECT_EQ(ostrel::proto::TextForm(*m), c.text) << c.name;
    }
  }
}

TEST(Decode, DeepNestingIsRefused) {
  // Struct -> Value -> Struct ... far deeper than any configuration.
  google::protobuf::Value v;
  google::protobuf::Value* cur = &v;
  // Each turn nests a ListValue and a Value inside it, so 300 turns put 600 message levels below
  // v. Writing has no depth limit in protobuf, so the input can be built normally and only the
  // decoder is asked to refuse it.
  for (int i = 0; i < 300; ++i) cur = cur->mutable_list_value()->add_values();
  std::string deep;
  ASSERT_TRUE(v.SerializeToString(&deep));
  google::protobuf::Value back;
  EXPECT_FALSE(ostrel::proto::Decode(deep, &back).ok());
}

TEST(Reset, DropsMembersUnknownFieldsAndCachedSize) {
  Node node;
  node.set_id("n");
  node.mutable_user_agent_build_version()->mutable_version()->set_major(1);
  Node unknown_only;
  ASSERT_TRUE(ostrel::proto::Decode(B("\xc0\x3e\x07"), &unknown_only).ok());
  google::protobuf::Struct with_map;
  (*with_map.mutable_fields())["k"].set_string_value("v");
  Cluster big = BigCluster(2);
  // id, locality, the oneof member user_agent_version, unknown field 20.
  Node decoded;
  ASSERT_TRUE(ostrel::proto::Decode(B("\x0a\x01"
                                      "n"
                                      "\x22\x00"
                                      "\x3a\x01"
                                      "v"
                                      "\xa0\x01\x01"),
                                    &decoded)
                  .ok());
  struct Case {
    const char* name;
    Message* m;
  } cases[] = {{"fields and a oneof", &node},
               {"unknown fields only", &unknown_only},
               {"a map", &with_map},
               {"nested lists and maps", &big},
               {"decoded fields, oneof member and unknown field", &decoded}};
  for (const Case& c : cases) {
    ASSERT_GT(ostrel::proto::Size(c.m), 0u) << c.name;
    ASSERT_EQ(static_cast<size_t>(c.m->GetCachedSize()), Enc(*c.m).size()) << c.name;
    ostrel::proto::Reset(c.m);
    EXPECT_EQ(c.m->GetCachedSize(), 0) << c.name;
    EXPECT_EQ(Enc(*c.m), "") << c.name;
    EXPECT_EQ(ostrel::proto::TextForm(c.m), "") << c.name;
    const auto* d = c.m->GetDescriptor();
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      EXPECT_EQ(c.m->GetReflection()->GetOneofFieldDescriptor(*c.m, d->oneof_decl(i)), nullptr)
          << c.name;
    }
    EXPECT_EQ(ostrel::proto::Size(c.m), 0u) << c.name;
  }
}

TEST(Any, PackAndUnpack) {
  Cluster c = BigCluster(3);
  google::protobuf::Any any;
  ASSERT_TRUE(ostrel::proto::PackAny(c, &any).ok());
  EXPECT_EQ(any.type_url(), "type.googleapis.com/ostrel.api.v2.Cluster");
  EXPECT_EQ(any.value(), Enc(c, true));

  Cluster back;
  back.set_name("stale");
  ASSERT_TRUE(ostrel::proto::UnpackAny(any, &back).ok());
  EXPECT_TRUE(MessageDifferencer::Equals(c, back));

  any.set_type_url("example.com/x/ostrel.api.v2.Cluster");
  EXPECT_TRUE(ostrel::proto::UnpackAny(any, &back).ok());

  Node n;
  absl::Status st = ostrel::proto::UnpackAny(any, &n);
  EXPECT_EQ(st.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(
      st.message(),
      "mismatched message type: got \"ostrel.api.v2.Cluster\" want \"ostrel.api.v2.core.Node\"");

  n.set_id(B("\xff"));
  google::protobuf::Any none;
  EXPECT_FALSE(ostrel::proto::PackAny(n, &none).ok());
  EXPECT_EQ(none.type_url(), "");
}

TEST(Internal, CamelCase) {
  EXPECT_EQ(ostrel::proto::internal::CamelCase("default_host_for_http_10"),
            "DefaultHostForHttp_10");
  EXPECT_EQ(ostrel::proto::internal::CamelCase("enforcing_consecutive_5xx"),
            "EnforcingConsecutive_5Xx");
  EXPECT_EQ(ostrel::proto::internal::CamelCase("id"), "Id");
  EXPECT_EQ(ostrel::proto::internal::CamelCase("_x"), "XX");
}

}  // namespace

namespace {

// The wire-format readers: every varint AppendVarint writes reads back, and
// truncated or over-long input is refused where it ends.
TEST(WireFormat, VarintsAndFixedValues) {
  using ostrel::proto::ReadStatus;
  struct Case {
    std::string what;
    std::string bytes;
    ReadStatus want;
    uint64_t value;  // when kOk
    size_t used;     // bytes consumed when kOk
  };
  const std::vector<Case> cases = {
      {"zero", B("\x00"), ReadStatus::kOk, 0, 1},
      {"one byte", B("\x7f"), ReadStatus::kOk, 127, 1},
      {"two bytes", B("\x80\x01"), ReadStatus::kOk, 128, 2},
      {"trailing bytes left", B("\x01\x02"), ReadStatus::kOk, 1, 1},
      {"largest", B("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"), ReadStatus::kOk, ~uint64_t{0}, 10},
      {"empty", "", ReadStatus::kTruncated, 0, 0},
      {"cut short", B("\x80\x80"), ReadStatus::kTruncated, 0, 0},
      {"tenth byte above one", B("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"), ReadStatus::kOverflow,
       0, 0},
      {"eleven bytes", B("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00"), ReadStatus::kOverflow, 0,
       0},
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
    const uint8_t* start = p;
    uint64_t v = 0;
    EXPECT_EQ(ostrel::proto::ReadVarint(&p, start + c.bytes.size(), &v), c.want) << c.what;
    if (c.want != ReadStatus::kOk) continue;
    EXPECT_EQ(v, c.value) << c.what;
    EXPECT_EQ(static_cast<size_t>(p - start), c.used) << c.what;
    std::string written;
    ostrel::proto::AppendVarint(written, c.value);
    EXPECT_EQ(written, c.bytes.substr(0, c.used)) << c.what;
    EXPECT_EQ(ostrel::proto::VarintSize(c.value), c.used) << c.what;
    const char* own = written.data();
    EXPECT_EQ(ostrel::proto::ReadOwnVarint(own), c.value) << c.what;
  }

  std::string fixed;
  ostrel::proto::AppendFixed(fixed, 0x0102030405060708ull, 8);
  ostrel::proto::AppendFixed(fixed, 0x0a0b0c0du, 4);
  EXPECT_EQ(fixed, B("\x08\x07\x06\x05\x04\x03\x02\x01\x0d\x0c\x0b\x0a"));
  const auto* p = reinterpret_cast<const uint8_t*>(fixed.data());
  const uint8_t* end = p + fixed.size();
  uint64_t v = 0;
  ASSERT_TRUE(ostrel::proto::ReadFixed(&p, end, 8, &v));
  EXPECT_EQ(v, 0x0102030405060708ull);
  ASSERT_TRUE(ostrel::proto::ReadFixed(&p, end, 4, &v));
  EXPECT_EQ(v, 0x0a0b0c0du);
  EXPECT_FALSE(ostrel::proto::ReadFixed(&p, end, 4, &v));

  EXPECT_EQ(ostrel::proto::MakeTag(3, ostrel::proto::kWireBytes), 26u);
  EXPECT_EQ(ostrel::proto::TagField(26), 3u);
  EXPECT_EQ(ostrel::proto::TagWireType(26), ostrel::proto::kWireBytes);
}

}  // namespace
