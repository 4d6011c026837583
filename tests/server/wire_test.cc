// Response conversion and the wire form built from shared encodings.
#include <tuple>

#include "fixture.h"
#include "pkg/proto/binding.h"
#include "pkg/server/internal/wire.h"

namespace ostrel::server::testing {
namespace {

// Joins the buffer's slices in order, since a ByteBuffer may hold its bytes in several pieces. A
// failed Dump marks the test as failed but does not stop it.
std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

std::string Deterministic(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(proto::Encode(&m, &out, true).ok());
  return out;
}

const std::string kUrl(cache::ClusterTypeURL);

// An answer of the given clusters at version v7, each entry with its
// encoding; `body` also gives the list its response body.
cache::Response Answer(const std::vector<cache::ResourcePtr>& resources, bool body = false) {
  cache::Response r;
  r.Version = "v7";
  std::vector<cache::ResourceEntry> entries;
  for (const auto& res : resources) entries.emplace_back(res);
  r.Resources = cache::NewResourceList(std::move(entries), body, r.Version, kUrl);
  return r;
}

TEST(WireTest, FrameEqualsTheMessagesEncoding) {
  struct Case {
    std::string name;
    cache::Response answer;
    std::string nonce;
    bool body_shared;  // the list's own body is sent
  };
  auto empty_cluster = std::make_shared<ostrel::api::v2::Cluster>();  // encodes to no bytes
  cache::Response marshaled;
  marshaled.Version = "m";
  marshaled.ResourceMarshaled = true;
  marshaled.MarshaledResources = {Deterministic(*MakeCluster("x")), ""};
  cache::Response none;
  none.Version = "v7";
  std::vector<Case> cases = {
      {"shared body", Answer({MakeCluster("a"), MakeCluster("b")}, true), "12", true},
      {"shared encodings", Answer({MakeCluster("a"), MakeCluster("b")}), "12", false},
      {"one resource, no body", Answer({MakeCluster("a")}), "1", false},
      {"empty resource", Answer({empty_cluster}, true), "3", true},
      {"empty list", Answer({}, true), "4", true},
      {"no list", none, "4", false},
      {"pre-marshaled", marshaled, "5", false},
  };
  // A big resource needs multi-byte lengths.
  auto big = std::make_shared<ostrel::api::v2::Cluster>();
  big->set_name(std::string(70000, 'n'));
  cases.push_back({"big", Answer({big}, true), "6", true});
  cases.push_back({"no version", Answer({MakeCluster("a")}, true), "7", false});
  cases.back().answer.Version = "";  // the list's body is for v7
  cases.push_back({"no nonce", Answer({MakeCluster("a")}, true), "", true});

  for (const Case& c : cases) {
    auto message = CreateResponse(&c.answer, kUrl);
    ASSERT_TRUE(message.ok()) << c.name;
    message->set_nonce(c.nonce);
    auto body = ResponseBody(c.answer, kUrl);
    ASSERT_TRUE(body.ok()) << c.name;
    EXPECT_EQ(c.answer.Resources && body->get() == &c.answer.Resources->body(), c.body_shared)
        << c.name;
    std::string wire = Flatten(Frame(BodySlice(*body), c.nonce));
    EXPECT_EQ(wire, Deterministic(*message)) << c.name;
    DiscoveryResponse decoded;
    ASSERT_TRUE(decoded.ParseFromString(wire)) << c.name;
    EXPECT_EQ(decoded.resources_size(), message->resources_size()) << c.name;
  }
}

TEST(WireTest, ConversionFailures) {
  EXPECT_EQ(CreateResponse(nullptr, cache::ClusterTypeURL).status(),
            absl::InvalidArgumentError("missing response"));
  auto bad = std::make_shared<ostrel::api::v2::Cluster>();
  bad->set_name("\xff\xfe");  // invalid UTF-8 cannot be encoded
  struct Case {
    std::string name;
    cache::ResourcePtr resource;  // one that has no encoding
    std::string error;
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8", bad, "proto: field \"ostrel.api.v2.Cluster.Name\" contains invalid UTF-8"},
      {"absent resource", nullptr, "proto: Marshal called with nil"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cache::MarshalResource(c.resource.get()).status().message(), c.error) << c.name;
    cache::Response broken = Answer({MakeCluster("good"), c.resource}, true);
    EXPECT_FALSE(broken.Resources->has_body()) << c.name;
    EXPECT_EQ(CreateResponse(&broken, kUrl).status().message(), c.error) << c.name;
    EXPECT_EQ(ResponseBody(broken, kUrl).status().message(), c.error) << c.name;
    // Through a snapshot: the table keeps no encoding for the resource.
    cache::Snapshot s = cache::NewSnapshot("v", {}, {MakeCluster("good"), c.resource}, {}, {}, {});
    const cache::ResourceTable* table = s.GetResources(cache::ClusterTypeURL);
    ASSERT_NE(table, nullptr);
    const std::string key = cache::GetResourceName(c.resource.get());
    ASSERT_EQ(table->count(key), 1u) << c.name;
    EXPECT_EQ(table->at(key).encoded(), nullptr) << c.name;
  }
}

TEST(WireTest, OneBodyForEveryResponseOfASharedList) {
  cache::Response first = Answer({MakeCluster("a"), MakeCluster("b")}, true);
  cache::Response same = first;  // as for another stream
  DiscoveryRequest request = same.Request.Get();
  request.set_version_info("other");
  same.Request = request;
  auto b1 = ResponseBody(first, kUrl);
  auto b2 = ResponseBody(same, kUrl);
  ASSERT_TRUE(b1.ok() && b2.ok());
  EXPECT_EQ(b1->get(), b2->get());
  // The body keeps the list alive once the answers are gone.
  const std::string want = **b1;
  first = cache::Response();
  same = cache::Response();
  grpc::Slice slice = BodySlice(*b1);
  b1 = absl::UnknownError("released");
  b2 = absl::UnknownError("released");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slice.begin()), slice.size()), want);

  // Another type URL is another body.
  cache::Response other = Answer({MakeCluster("a")}, true);
  auto b3 = ResponseBody(other, cache::EndpointTypeURL);
  ASSERT_TRUE(b3.ok());
  EXPECT_NE(b3->get(), &other.Resources->body());
  EXPECT_NE((*b3)->find(cache::EndpointTypeURL), std::string::npos);
}

TEST(WireTest, HookMessagesAreSharedPerBodyAndNonce) {
  SharedHookMessages messages;
  cache::Response a = Answer({MakeCluster("a"), MakeCluster("b")}, true);
  cache::Response b = Answer({MakeCluster("c")}, true);
  auto body_a = ResponseBody(a, kUrl);
  auto body_b = ResponseBody(b, kUrl);
  ASSERT_TRUE(body_a.ok() && body_b.ok());
  auto a1 = messages.Get(*body_a, a, kUrl, "1");
  auto a1_again = messages.Get(*body_a, a, kUrl, "1");
  auto a2 = messages.Get(*body_a, a, kUrl, "2");
  auto b1 = messages.Get(*body_b, b, kUrl, "1");
  ASSERT_TRUE(a1.ok() && a1_again.ok() && a2.ok() && b1.ok());
  EXPECT_EQ(a1->get(), a1_again->get());
  EXPECT_NE(a1->get(), a2->get());
  EXPECT_NE(a1->get(), b1->get());
  for (const auto& [got, answer, nonce] :
       {std::tuple(*a1, &a, "1"), std::tuple(*a2, &a, "2"), std::tuple(*b1, &b, "1")}) {
    auto want = CreateResponse(answer, kUrl);
    ASSERT_TRUE(want.ok());
    want->set_nonce(nonce);
    EXPECT_EQ(Deterministic(*got), Deterministic(*want)) << nonce;
  }
  // A message lives only while someone holds it; an entry only while its
  // body lives.
  const DiscoveryResponse* old = a1->get();
  std::string old_text = Deterministic(*old);
  a1 = absl::UnknownError("released");
  a1_again = absl::UnknownError("released");
  auto rebuilt = messages.Get(*body_a, a, kUrl, "1");
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(Deterministic(**rebuilt), old_text);
  b1 = absl::UnknownError("released");
  body_b = absl::UnknownError("released");
  b = cache::Response();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(messages.Get(*body_a, a, kUrl, std::to_string(i)).ok());
  }
  EXPECT_EQ(messages.size(), 40u);  // the entry of the released body is gone
}

}  // namespace
}  // namespace ostrel::server::testing
