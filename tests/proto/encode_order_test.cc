// Byte order of the encoder where nested messages carry oneof members that
// the binding writes after the other fields: at several depths, in lists, in
// map values, empty, and next to unknown fields. The expected bytes are
// pinned, and the reflection encoder must give the same bytes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>

#include "ostrel/api/v2/auth/cert.pb.h"
#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/discovery.pb.h"
#include "ostrel/api/v2/endpoint.pb.h"
#include "ostrel/api/v2/listener.pb.h"
#include "ostrel/api/v2/route.pb.h"
#include "pkg/proto/binding.h"
#include "pkg/proto/internal/binding.h"

namespace {

using google::protobuf::Message;
using ostrel::api::v2::ClusterLoadAssignment;
using ostrel::api::v2::RouteConfiguration;
using ostrel::api::v2::route::Route;
using ostrel::api::v2::route::RouteAction;
using ostrel::api::v2::route::VirtualHost;

// Spells bytes as two lower-case digits, the form the pinned strings use, so a mismatch can be
// read from the test log. Byte 0xfb becomes "fb".
std::string Hex(const std::string& s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string h;
  // The unsigned type matters: where char is signed, a byte of 0x80 or more would be negative, and
  // the shift below would give a negative index into kDigits.
  for (unsigned char c : s) {
    h += kDigits[c >> 4];
    h += kDigits[c & 15];
  }
  return h;
}

// A route whose own oneof (action) and whose match's and action's oneofs
// are all numbered below fields outside them.
void FillRoute(Route* r, const std::string& n) {
  r->set_name("route-" + n);
  // The prefix is field 1 and case_sensitive field 4, yet the prefix is expected last. For n = "0"
  // the match is 22020801, then 0a032f7030.
  r->mutable_match()->set_prefix("/p" + n);
  r->mutable_match()->mutable_case_sensitive()->set_value(true);
  RouteAction* a = r->mutable_route();
  // cluster (field 1) and host_rewrite (field 6) belong after prefix_rewrite (field 5) and timeout
  // (field 8). With n = "0" the tags in the expected bytes run 2a, 42, 0a, 32, so moved members
  // keep number order among themselves.
  a->set_cluster("cluster-" + n);
  a->set_prefix_rewrite("/x");
  a->set_host_rewrite("h" + n);
  a->mutable_timeout()->set_seconds(15);
  // The metadata is field 4 and the name field 14, so the action, field 2, has to move past both.
  // The map holds a single entry, which leaves no entry order to settle here.
  auto& fields = *(*r->mutable_metadata()->mutable_filter_metadata())["f"].mutable_fields();
  fields["k"].set_string_value("v");
}

// Adds four unknown fields numbered first to first + 3, one for each of the varint,
// length-delimited, fixed32 and group forms. A caller may pick numbers the message type declares,
// because they go straight into the unknown field set without being parsed.
void AddUnknown(Message* m, int first) {
  google::protobuf::UnknownFieldSet* u = m->GetReflection()->MutableUnknownFields(m);
  u->AddVarint(first, 7);
  u->AddLengthDelimited(first + 1, "unk");
  u->AddFixed32(first + 2, 0x01020304);
  // A group has no length but a start and an end tag around its content. With first = 100 it is
  // written as bb06 0801 bc06.
  u->AddGroup(first + 3)->AddVarint(1, 1);
}

struct Case {
  const char* name;
  // Builds a fresh message on every call, owned by the caller, so the tests below can run the same
  // case without sharing state.
  std::function<std::unique_ptr<Message>()> make;
  // Adjacent literals join into one string, and their line breaks do not follow field boundaries.
  // The digits must be lower case to match Hex.
  const char* want;  // hex
};

const Case kCases[] = {
    {"moved members at three depths",
     [] {
       // The reordering happens inside a route, two levels below the root, and again in its match
       // and action. The lengths around them stay as they were: 0x49 = 73 bytes for the virtual
       // host and 0x40 = 64 for the route.
       auto rc = std::make_unique<RouteConfiguration>();
       rc->set_name("rc");
       VirtualHost* vh = rc->add_virtual_hosts();
       vh->set_name("vh");
       vh->add_domains("*");
       FillRoute(vh->add_routes(), "0");
       return rc;
     },
     "0a02726312490a02766812012a1a400a09220208010a032f703022110a0f0a0166120a0a080a016b"
     "12031a01767207726f7574652d3012172a022f784202080f0a09636c75737465722d3032026830"},
    {"repeated nested messages with moved members",
     [] {
       auto vh = std::make_unique<VirtualHost>();
       vh->set_name("vh");
       for (int i = 0; i < 3; ++i) FillRoute(vh->add_routes(), std::to_string(i));
       Route* redirect = vh->add_routes();
       redirect->mutable_match()->set_path("/r");
       // Two members move here: path_redirect (field 2) and https_redirect (field 4) follow
       // port_redirect (field 8). The port 8443 is the varint fb41, since 8443 = 65 * 128 + 123.
       auto* ra = redirect->mutable_redirect();
       ra->set_host_redirect("h");
       ra->set_path_redirect("/p");
       ra->set_response_code(ostrel::api::v2::route::RedirectAction::FOUND);
       ra->set_https_redirect(true);
       ra->set_strip_query(true);
       ra->set_port_redirect(8443);
       RouteAction* a = vh->add_routes()->mutable_route();
       a->set_cluster_header("x-c");
       // In a hash policy the terminal flag, field 4, comes before the header or cookie. The list
       // itself, field 15, comes before cluster_header, field 2, so members move at two levels at
       // once.
       auto* h1 = a->add_hash_policy();
       h1->mutable_header()->set_header_name("x-h");
       h1->set_terminal(true);
       auto* h2 = a->add_hash_policy();
       h2->mutable_cookie()->set_name("c");
       h2->mutable_cookie()->mutable_ttl()->set_seconds(3);
       h2->set_terminal(true);
       return vh;
     },
     "0a0276681a400a09220208010a032f703022110a0f0a0166120a0a080a016b12031a01767207726f"
     "7574652d3012172a022f784202080f0a09636c75737465722d30320268301a400a09220208010a03"
     "2f703122110a0f0a0166120a0a080a016b12031a01767207726f7574652d3112172a022f78420208"
     "0f0a09636c75737465722d31320268311a400a09220208010a032f703222110a0f0a0166120a0a08"
     "0a016b12031a01767207726f7574652d3212172a022f784202080f0a09636c75737465722d323202"
     "68321a180a0412022f721a100a01681801300140fb4112022f7020011a1f121d7a0920010a050a03"
     "782d687a0b200112070a0163120208031203782d63"},
    {"map values holding moved members",
     [] {
       auto cla = std::make_unique<ClusterLoadAssignment>();
       cla->set_cluster_name("c");
       // Inserted as "b", then "a", while the expected bytes hold "a" first, so the result must
       // not depend on insertion order.
       for (const char* key : {"b", "a"}) {
         auto& e = (*cla->mutable_named_endpoints())[key];
         auto* sa = e.mutable_address()->mutable_socket_address();
         sa->set_address(std::string("10.0.0.") + key);
         // The port value, field 3, is expected after resolver_name, field 5: 2a0172, then 1850.
         sa->set_port_value(80);
         sa->set_resolver_name("r");
         e.mutable_health_check_config()->set_port_value(81);
       }
       auto* lb = cla->add_endpoints()->add_lb_endpoints();
       lb->mutable_endpoint()->mutable_address()->mutable_socket_address()->set_named_port("http");
       lb->mutable_endpoint()->mutable_address()->mutable_socket_address()->set_address("h");
       // The health status, field 2, comes first as 1001, and the endpoint, field 1, follows it.
       lb->set_health_status(ostrel::api::v2::core::HEALTHY);
       return cla;
     },
     "0a01631213121110010a0d0a0b0a091201682204687474702a1c0a016112170a110a0f120831302e"
     "302e302e612a01721850120208512a1c0a016212170a110a0f120831302e302e302e622a01721850"
     "12020851"},
    {"empty nested messages",
     [] {
       // A nested message that is set but empty still takes a tag and a zero length, and it moves
       // like a filled one. The first route is 0a00, 72016e, 1200: match, name, then the empty
       // action. The last route has nothing set and becomes 1a00.
       auto vh = std::make_unique<VirtualHost>();
       Route* r = vh->add_routes();
       r->mutable_match();
       r->mutable_route();
       r->set_name("n");
       Route* only_member = vh->add_routes();
       only_member->mutable_route();
       Route* member_first = vh->add_routes();
       member_first->mutable_route()->set_cluster("c");
       member_first->mutable_metadata();
       vh->add_routes();
       return vh;
     },
     "1a070a0072016e12001a0212001a07220012030a01631a00"},
    {"unknown fields after moved members",
     [] {
       auto vh = std::make_unique<VirtualHost>();
       Route* r = vh->add_routes();
       FillRoute(r, "u");
       // Unknown fields stay behind the moved members at each level. In this route the action ends
       // first, then come fields 100 to 103, beginning with a00607. The fields given to the
       // virtual host follow both of its routes.
       AddUnknown(r, 100);
       AddUnknown(r->mutable_route(), 200);
       AddUnknown(r->mutable_match(), 300);
       AddUnknown(vh.get(), 400);
       Route* plain_after = vh->add_routes();
       plain_after->mutable_route()->set_cluster("c");
       // Numbers 5 to 8 lie within the range RouteAction declares; 5, 6 and 8 are prefix_rewrite,
       // host_rewrite and timeout. As unknown fields they must still follow the cluster and not be
       // sorted in by number.
       AddUnknown(plain_after->mutable_route(), 5);
       return vh;
     },
     "1a7f0a1e220208010a032f7075e01207ea1203756e6bf51204030201fb120801fc1222110a0f0a01"
     "66120a0a080a016b12031a01767207726f7574652d75122c2a022f784202080f0a09636c75737465"
     "722d7532026875c00c07ca0c03756e6bd50c04030201db0c0801dc0ca00607aa0603756e6bb50604"
     "030201bb060801bc061a1512130a016328073203756e6b3d04030201430801448019078a1903756e"
     "6b9519040302019b1908019c19"},
    {"large moved members and regions",
     [] {
       auto vh = std::make_unique<VirtualHost>();
       Route* r = vh->add_routes();
       // Makes lengths that need more than one byte. The prefix takes 2 + 250 = 252 bytes, written
       // fc01, and the whole route takes 1024, written 8008.
       FillRoute(r, std::string(250, 'a'));
       // Replaces the longer name FillRoute has set, so the name is 130 bytes long, written 8201.
       r->set_name(std::string(130, 'n'));
       // The twelve policies take 12 * 7 = 84 bytes, which the 250-odd bytes each of cluster and
       // host_rewrite must come after.
       for (int i = 0; i < 12; ++i) {
         r->mutable_route()->add_hash_policy()->mutable_query_parameter()->set_name(
             std::string(1, static_cast<char>('a' + i)));
       }
       return vh;
     },
     "1a80080a8302220208010afc012f7061616161616161616161616161616161616161616161616161"
     "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
     "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
     "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
     "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
     "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
     "6161616161616161616161616161616161616161616161616122110a0f0a0166120a0a080a016b12"
     "031a01767282016e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e"
     "6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e"
     "6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e"
     "6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e12df042a022f784202080f7a052a030a01617a052a030a"
     "01627a052a030a01637a052a030a01647a052a030a01657a052a030a01667a052a030a01677a052a"
     "030a01687a052a030a01697a052a030a016a7a052a030a016b7a052a030a016c0a8202636c757374"
     "65722d61616161616161616161616161616161616161616161616161616161616161616161616161"
     "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
     "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
     "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
     "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
     "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
     "6161616161616161616161616132fb01686161616161616161616161616161616161616161616161"
     "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
     "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
     "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
     "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
     "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
     "616161616161616161616161616161616161616161616161616161"},
};

// Holds the encoder to the pinned bytes and to the reflection encoder. A failed ASSERT ends the
// test and skips the remaining cases, while a failed EXPECT lets them run.
TEST(EncodeOrder, CapturedBytes) {
  for (const Case& c : kCases) {
    const std::unique_ptr<Message> m = c.make();
    std::string out;
    ASSERT_TRUE(ostrel::proto::Encode(m.get(), &out, true).ok()) << c.name;
    EXPECT_EQ(Hex(out), c.want) << c.name;
    std::string ref;
    ASSERT_TRUE(ostrel::proto::internal::EncodeByReflection(*m, &ref, true).ok()) << c.name;
    EXPECT_EQ(Hex(out), Hex(ref)) << c.name;
    // Appending after earlier bytes gives the same bytes.
    std::string appended = "prefix";
    // Encode must leave what the string already holds, and positions inside the message must count
    // from where it starts, here byte 6.
    ASSERT_TRUE(ostrel::proto::Encode(m.get(), &appended, true).ok()) << c.name;
    EXPECT_EQ(appended, "prefix" + out) << c.name;
  }
}

// The same messages as dynamic messages of the same types: these are not the
// generated classes the ordered encoders were made for, so the binding
// reorders the generated serializer's bytes instead, to the same result.
TEST(EncodeOrder, DynamicMessagesGetTheSameBytes) {
  // The factory owns the prototypes and must outlive messages made from them. Both messages of a
  // case are destroyed at the end of its loop pass, before the factory.
  google::protobuf::DynamicMessageFactory factory;
  for (const Case& c : kCases) {
    const std::unique_ptr<Message> m = c.make();
    std::unique_ptr<Message> dynamic(factory.GetPrototype(m->GetDescriptor())->New());
    ASSERT_EQ(dynamic->GetReflection(), factory.GetPrototype(m->GetDescriptor())->GetReflection());
    // Makes sure the case really leaves the generated class; with the same reflection object this
    // test would repeat the one above.
    ASSERT_NE(dynamic->GetReflection(), m->GetReflection()) << c.name;
    // Serializing and parsing again would not do: the unknown field 6 holding "unk" has the number
    // and wire type of host_rewrite and would come back as that field.
    dynamic->CopyFrom(*m);  // by reflection: unknown fields stay unknown
    std::string out;
    ASSERT_TRUE(ostrel::proto::Encode(dynamic.get(), &out, true).ok()) << c.name;
    EXPECT_EQ(Hex(out), c.want) << c.name;
  }
}

// The served resource types, and the types inside them, whose generated
// serializer writes another order than the binding's are written by an
// ordered encoder, not by reordering bytes afterwards.
TEST(EncodeOrder, ServedTypesHaveOrderedEncoders) {
  std::vector<const google::protobuf::Descriptor*> stack = {
      RouteConfiguration::descriptor(),
      ClusterLoadAssignment::descriptor(),
      ostrel::api::v2::Cluster::descriptor(),
      ostrel::api::v2::Listener::descriptor(),
      ostrel::api::v2::auth::Secret::descriptor(),
      ostrel::api::v2::DiscoveryResponse::descriptor()};
  std::set<const google::protobuf::Descriptor*> seen(stack.begin(), stack.end());
  int ordered = 0;
  while (!stack.empty()) {
    const google::protobuf::Descriptor* d = stack.back();
    stack.pop_back();
    const auto& plan = ostrel::proto::internal::PlanOf(d);
    // A map's entries are written by the encoder of the map's type.
    if (!plan.generated_encode_matches && !d->options().map_entry()) {
      EXPECT_NE(plan.ordered_encoder, nullptr) << d->full_name();
      ++ordered;
    }
    for (int i = 0; i < d->field_count(); ++i) {
      const google::protobuf::Descriptor* sub = d->field(i)->message_type();
      if (sub != nullptr && seen.insert(sub).second) stack.push_back(sub);
    }
  }
  EXPECT_GT(ordered, 0);
}

}  // namespace
