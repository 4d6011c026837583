// Response conversion and the wire form built from shared encodings.
#include "fixture.h"
#include "pkg/proto/binding.h"
#include "pkg/server/wire.h"

namespace pkg::server::testing {
namespace {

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

// An answer of the given clusters; `shared` gives each its shared encoding.
cache::Response Answer(const std::vector<cache::ResourcePtr>& resources, bool shared) {
  cache::Response r;
  r.Version = "v7";
  for (const auto& res : resources) {
    r.Resources.push_back(res);
    r.Encoded.push_back(shared ? std::make_shared<const std::string>(Deterministic(*res))
                               : nullptr);
  }
  return r;
}

TEST(WireTest, FrameEqualsTheMessagesEncoding) {
  struct Case {
    std::string name;
    cache::Response answer;
    std::string version;
    std::string nonce;
  };
  auto empty_cluster = std::make_shared<ostrel::api::v2::Cluster>();  // encodes to no bytes
  cache::Response marshaled;
  marshaled.Version = "m";
  marshaled.ResourceMarshaled = true;
  marshaled.MarshaledResources = {Deterministic(*MakeCluster("x")), ""};
  std::vector<Case> cases = {
      {"shared", Answer({MakeCluster("a"), MakeCluster("b")}, true), "v7", "12"},
      {"encoded here", Answer({MakeCluster("a")}, false), "v7", "1"},
      {"empty resource", Answer({empty_cluster}, true), "v7", "3"},
      {"no resources", Answer({}, true), "v7", "4"},
      {"pre-marshaled", marshaled, "m", "5"},
  };
  // A big resource needs multi-byte lengths.
  auto big = std::make_shared<ostrel::api::v2::Cluster>();
  big->set_name(std::string(70000, 'n'));
  cases.push_back({"big", Answer({big}, true), "v7", "6"});
  cases.push_back({"no version", Answer({MakeCluster("a")}, true), "", "7"});
  cases.back().answer.Version = "";

  ResponseEncoder encoder;
  for (const Case& c : cases) {
    const std::string url(cache::ClusterTypeURL);
    auto message = CreateResponse(&c.answer, url);
    ASSERT_TRUE(message.ok()) << c.name;
    message->set_nonce(c.nonce);
    auto block = encoder.ResourcesBlock(c.answer, url);
    ASSERT_TRUE(block.ok()) << c.name;
    std::string wire = Flatten(ResponseEncoder::Frame(c.version, *block, url, c.nonce));
    EXPECT_EQ(wire, Deterministic(*message)) << c.name;
    DiscoveryResponse decoded;
    ASSERT_TRUE(decoded.ParseFromString(wire)) << c.name;
    EXPECT_EQ(decoded.resources_size(), message->resources_size()) << c.name;
  }
}

TEST(WireTest, ConversionFailures) {
  EXPECT_EQ(CreateResponse(nullptr, cache::ClusterTypeURL).status(),
            absl::UnknownError("missing response"));
  auto bad = std::make_shared<ostrel::api::v2::Cluster>();
  bad->set_name("\xff\xfe");  // invalid UTF-8 cannot be encoded
  struct Case {
    std::string name;
    cache::ResourcePtr resource;  // without a shared encoding, as the cache gives it
    std::string error;
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8", bad, "proto: field \"ostrel.api.v2.Cluster.Name\" contains invalid UTF-8"},
      {"absent resource", nullptr, "proto: Marshal called with nil"},
  };
  for (const Case& c : cases) {
    ResponseEncoder encoder;
    cache::Response broken;
    broken.Resources = {MakeCluster("good"), c.resource};
    broken.Encoded = {std::make_shared<const std::string>(Deterministic(*MakeCluster("good"))),
                      nullptr};
    EXPECT_EQ(CreateResponse(&broken, cache::ClusterTypeURL).status().message(), c.error) << c.name;
    EXPECT_EQ(encoder.ResourcesBlock(broken, cache::ClusterTypeURL).status().message(), c.error)
        << c.name;
    // Through a snapshot: the table keeps no encoding for the resource.
    cache::Snapshot s = cache::NewSnapshot("v", {}, {MakeCluster("good"), c.resource}, {}, {}, {});
    const cache::ResourceTable* table = s.GetResources(cache::ClusterTypeURL);
    ASSERT_NE(table, nullptr);
    const std::string key = cache::GetResourceName(c.resource.get());
    ASSERT_EQ(table->count(key), 1u) << c.name;
    EXPECT_EQ(table->at(key).encoded, nullptr) << c.name;
  }
}

TEST(WireTest, BlocksAreSharedWhileTheEncodingsLive) {
  ResponseEncoder encoder;
  const std::string url(cache::ClusterTypeURL);
  cache::Response first = Answer({MakeCluster("a"), MakeCluster("b")}, true);
  cache::Response same = first;  // same shared encodings, as for another stream
  auto b1 = encoder.ResourcesBlock(first, url);
  auto b2 = encoder.ResourcesBlock(same, url);
  ASSERT_TRUE(b1.ok() && b2.ok());
  EXPECT_EQ(b1->get(), b2->get());

  // Another order, or another type URL, is another block.
  std::swap(same.Encoded[0], same.Encoded[1]);
  std::swap(same.Resources[0], same.Resources[1]);
  EXPECT_NE(encoder.ResourcesBlock(same, url)->get(), b1->get());
  EXPECT_NE(encoder.ResourcesBlock(first, cache::EndpointTypeURL)->get(), b1->get());

  // Once the snapshot's encodings are gone, the kept block is dropped at the
  // next insertion and never handed out for new encodings.
  std::string expected = **b1;
  first = cache::Response();
  same = cache::Response();
  b2 = absl::UnknownError("released");
  cache::Response fresh = Answer({MakeCluster("a"), MakeCluster("b")}, true);
  auto b3 = encoder.ResourcesBlock(fresh, url);
  ASSERT_TRUE(b3.ok());
  EXPECT_EQ(**b3, expected);
  EXPECT_EQ(encoder.kept(), 1u);
}

}  // namespace
}  // namespace pkg::server::testing
