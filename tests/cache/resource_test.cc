#include "pkg/cache/resource.h"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/api/v2/discovery.pb.h"
#include "pkg/cache/internal/names.h"
#include "tests/cache/test_resources.h"

namespace {

using namespace ostrel::cache::testing;  // NOLINT
using ostrel::cache::ClusterTypeURL;
using ostrel::cache::GetResponseType;
using ostrel::cache::ResponseType;
using ostrel::cache::Snapshot;

struct URLCase {
  std::string url;
  ResponseType want;
};

// The lookup compares the whole string. A different host, another letter case, a trailing slash or
// space, or a bare message name each give UnknownType, not a near match.
TEST(ResponseTypeTest, MatchesOnlyTheExactTypeURL) {
  const std::vector<URLCase> cases = {
      {"type.googleapis.com/ostrel.api.v2.ClusterLoadAssignment", ResponseType::Endpoint},
      {"type.googleapis.com/ostrel.api.v2.Cluster", ResponseType::Cluster},
      {"type.googleapis.com/ostrel.api.v2.RouteConfiguration", ResponseType::Route},
      {"type.googleapis.com/ostrel.api.v2.Listener", ResponseType::Listener},
      {"type.googleapis.com/ostrel.api.v2.auth.Secret", ResponseType::Secret},
      {"type.googleapis.com/ostrel.service.discovery.v2.Runtime", ResponseType::Runtime},
      {"", ResponseType::UnknownType},
      {"ostrel.api.v2.Cluster", ResponseType::UnknownType},
      {"type.googleapis.com/", ResponseType::UnknownType},
      {"type.googleapis.com/ostrel.api.v2.Cluster/", ResponseType::UnknownType},
      {"TYPE.googleapis.com/ostrel.api.v2.cluster", ResponseType::UnknownType},
      {"type.googleapis.com/ostrel.api.v2.cluster", ResponseType::UnknownType},
      {"example.com/ostrel.api.v2.Cluster", ResponseType::UnknownType},
      {"type.googleapis.com/ostrel.api.v2.auth.Secret ", ResponseType::UnknownType},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetResponseType(c.url), c.want) << "url " << c.url;
  }
}

TEST(ResponseTypeTest, TypeURLsEqualAnyPackingOfEachKind) {
  // A proxy compares the type URL of the packed resources with the one it
  // asked for, so both must agree.
  std::vector<std::pair<ResourcePtr, ResponseType>> kinds = {
      {Endpoint("e"), ResponseType::Endpoint}, {StaticCluster("c"), ResponseType::Cluster},
      {Route("r"), ResponseType::Route},       {Listener("l", "r"), ResponseType::Listener},
      {Secret("s"), ResponseType::Secret},     {Runtime("t"), ResponseType::Runtime},
  };
  // Goes round in both directions: packing a message yields the URL listed for its kind, and that
  // URL leads back to the kind. A renamed proto package would break the first check.
  for (const auto& [resource, type] : kinds) {
    google::protobuf::Any any;
    any.PackFrom(*resource);
    EXPECT_EQ(any.type_url(), ostrel::cache::TypeURLOf(type));
    EXPECT_EQ(GetResponseType(any.type_url()), type);
  }
  // The unknown kind has an empty URL, and the table above maps an empty URL back to the unknown
  // kind.
  EXPECT_EQ(ostrel::cache::TypeURLOf(ResponseType::UnknownType), "");
}

// A URL that matches no kind gives an empty version and a null table, even though the snapshot has
// a version. Callers must therefore test the pointer before using it.
TEST(ResponseTypeTest, UnknownURLHasNoVersionAndNoResources) {
  Snapshot s = ostrel::cache::NewSnapshot("v1", {Endpoint("e")}, {EdsCluster("e")}, {}, {}, {});
  for (const std::string url : {"ostrel.api.v2.Cluster", "type.googleapis.com/",
                                "type.googleapis.com/ostrel.api.v2.CLUSTER", ""}) {
    EXPECT_EQ(s.GetVersion(url), "") << url;
    EXPECT_EQ(s.GetResources(url), nullptr) << url;
  }
  EXPECT_EQ(s.GetVersion(ClusterTypeURL), "v1");
  // Stops the test here on null, since the next line dereferences the result.
  ASSERT_NE(s.GetResources(ClusterTypeURL), nullptr);
  EXPECT_EQ(s.GetResources(ClusterTypeURL)->size(), 1u);
}

TEST(ResourceNameTest, NameByKind) {
  struct Case {
    ResourcePtr resource;
    std::string want;
  };
  v2::DiscoveryRequest other;
  other.set_version_info("not a resource");
  const std::vector<Case> cases = {
      {Endpoint("e1"), "e1"}, {EdsCluster("c1", "svc"), "c1"},
      {Route("r1"), "r1"},    {Listener("l1", "r1"), "l1"},
      {Secret("s1"), "s1"},   {Runtime("t1"), "t1"},
      {nullptr, ""},          {std::make_shared<v2::DiscoveryRequest>(other), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostrel::cache::GetResourceName(c.resource.get()), c.want);
  }
}

TEST(IndexTest, LaterResourceWithTheSameNameWins) {
  ResourcePtr first = EdsCluster("c", "first");
  ResourcePtr second = EdsCluster("c", "second");
  ResourcePtr unnamed1 = Route("");
  ResourcePtr unnamed2 = Route("");
  auto table = ostrel::cache::IndexResourcesByName({first, unnamed1, second, unnamed2});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("c").resource(), second);
  EXPECT_EQ(table.at("").resource(), unnamed2);
  EXPECT_TRUE(ostrel::cache::IndexResourcesByName({}).empty());

  // The snapshot built from such a list keeps the later cluster too.
  Snapshot s = ostrel::cache::NewSnapshot("v", {}, {first, second}, {}, {}, {});
  EXPECT_EQ(s.GetResources(ClusterTypeURL)->at("c").resource(), second);
}

TEST(IndexTest, EntriesCarryTheirDeterministicEncoding) {
  ResourcePtr cluster = EdsCluster("c", "svc");
  auto table = ostrel::cache::IndexResourcesByName({cluster, nullptr});
  auto want = ostrel::cache::MarshalResource(cluster.get());
  ASSERT_TRUE(want.ok());
  ASSERT_NE(table.at("c").encoded(), nullptr);
  EXPECT_EQ(*table.at("c").encoded(), *want);
  // An absent resource has no encoding; answers holding it fail.
  EXPECT_EQ(table.at("").encoded(), nullptr);
}

// Encoding reports failure through its status and does not crash on null. The message for bad text
// names the full path of the field at fault.
TEST(MarshalTest, EncodingFailuresGiveNoBytes) {
  auto invalid = std::make_shared<v2::Cluster>();
  // The byte 0xff cannot occur in valid UTF-8, so this name has no valid encoding as a proto
  // string.
  invalid->set_name("\xff");
  struct Case {
    const char* name;
    // Borrowed from invalid, which is declared earlier and so outlives the cases.
    const google::protobuf::Message* resource;
    std::string error;
  } cases[] = {
      {"absent resource", nullptr, "proto: Marshal called with nil"},
      {"invalid UTF-8", invalid.get(),
       "proto: field \"ostrel.api.v2.Cluster.Name\" contains invalid UTF-8"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> bytes = ostrel::cache::MarshalResource(c.resource);
    EXPECT_FALSE(bytes.ok()) << c.name;
    EXPECT_EQ(bytes.status().message(), c.error) << c.name;
  }
}

TEST(SnapshotTest, NewSnapshotVersionsAndEmptySecretSlot) {
  Snapshot s = ostrel::cache::NewSnapshot("v7", {}, {}, {}, {}, {});
  for (auto type : {ResponseType::Endpoint, ResponseType::Cluster, ResponseType::Route,
                    ResponseType::Listener, ResponseType::Runtime}) {
    EXPECT_EQ(s.GetVersion(ostrel::cache::TypeURLOf(type)), "v7");
    ASSERT_NE(s.GetResources(ostrel::cache::TypeURLOf(type)), nullptr);
    EXPECT_TRUE(s.GetResources(ostrel::cache::TypeURLOf(type))->empty());
  }
  EXPECT_EQ(s.GetVersion(ostrel::cache::SecretTypeURL), "");
  EXPECT_EQ(s.GetResources(ostrel::cache::SecretTypeURL), nullptr);
  EXPECT_TRUE(s.Consistent().ok());

  // Slots land where their kind says.
  Snapshot t = ostrel::cache::NewSnapshot("v", {Endpoint("e")}, {EdsCluster("e")}, {Route("r")},
                                          {Listener("l", "r")}, {Runtime("t")});
  EXPECT_EQ(t.GetResources(ostrel::cache::EndpointTypeURL)->count("e"), 1u);
  EXPECT_EQ(t.GetResources(ostrel::cache::ClusterTypeURL)->count("e"), 1u);
  EXPECT_EQ(t.GetResources(ostrel::cache::RouteTypeURL)->count("r"), 1u);
  EXPECT_EQ(t.GetResources(ostrel::cache::ListenerTypeURL)->count("l"), 1u);
  EXPECT_EQ(t.GetResources(ostrel::cache::RuntimeTypeURL)->count("t"), 1u);
}

// A default snapshot has null tables, unlike one built from empty lists. The consistency check
// must accept both forms.
TEST(SnapshotTest, ZeroSnapshotIsEmpty) {
  Snapshot zero;
  EXPECT_EQ(zero.GetVersion(ClusterTypeURL), "");
  EXPECT_EQ(zero.GetResources(ClusterTypeURL), nullptr);
  EXPECT_TRUE(zero.Consistent().ok());
}

// The table below fills these fields by position, so their order must match the order of the
// braces in each row.
struct ConsistencyCase {
  std::string name;
  std::vector<ResourcePtr> endpoints, clusters, routes, listeners;
  std::vector<ResourcePtr> secrets, runtimes;
  std::string want_error;  // empty: consistent
};

TEST(ConsistencyTest, Table) {
  const std::string kEndpointLen = "mismatched endpoint reference and resource lengths: ";
  const std::string kRouteLen = "mismatched route reference and resource lengths: ";
  const std::string kHcm = "ostrel.http_connection_manager";
  const std::vector<ConsistencyCase> cases = {
      {"empty", {}, {}, {}, {}, {}, {}, ""},
      {"shared service name",
       {Endpoint("s1")},
       {EdsCluster("c1", "s1"), EdsCluster("c2", "s1")},
       {},
       {},
       {},
       {},
       ""},
      {"cluster name without eds config", {Endpoint("c1")}, {EdsCluster("c1")}, {}, {}, {}, {}, ""},
      {"empty service name falls back to the cluster name",
       {Endpoint("c1")},
       {EdsCluster("c1", "")},
       {},
       {},
       {},
       {},
       ""},
      {"load assignment nobody names",
       {Endpoint("d1")},
       {EdsCluster("c1")},
       {},
       {},
       {},
       {},
       "\"d1\" not listed"},
      {"static cluster",
       {Endpoint("e1")},
       {StaticCluster("c1")},
       {},
       {},
       {},
       {},
       kEndpointLen + "map[] != 1"},
      {"references printed in name order",
       {},
       {EdsCluster("b"), EdsCluster("a")},
       {},
       {},
       {},
       {},
       kEndpointLen + "map[a:true b:true] != 0"},
      {"endpoints reported before routes",
       {},
       {EdsCluster("a")},
       {Route("r")},
       {},
       {},
       {},
       kEndpointLen + "map[a:true] != 0"},
      {"rds over typed config", {}, {}, {Route("r1")}, {Listener("l1", "r1")}, {}, {}, ""},
      {"rds over struct config",
       {},
       {},
       {Route("r1")},
       {ListenerWith("l1", kHcm, FilterConfig::kStruct, "r1")},
       {},
       {},
       ""},
      {"two listeners one route",
       {},
       {},
       {Route("r1")},
       {Listener("l1", "r1"), ListenerWith("l2", kHcm, FilterConfig::kStruct, "r1")},
       {},
       {},
       ""},
      {"route nobody names",
       {},
       {},
       {Route("r2")},
       {Listener("l1", "r1")},
       {},
       {},
       "\"r2\" not listed"},
      {"inline route config, no routes",
       {},
       {},
       {},
       {ListenerWith("l1", kHcm, FilterConfig::kTyped, "", true)},
       {},
       {},
       ""},
      {"inline route config, one route",
       {},
       {},
       {Route("r1")},
       {ListenerWith("l1", kHcm, FilterConfig::kTyped, "", true)},
       {},
       {},
       kRouteLen + "map[] != 1"},
      {"inline route config over struct",
       {},
       {},
       {Route("r1")},
       {ListenerWith("l1", kHcm, FilterConfig::kStruct, "", true)},
       {},
       {},
       kRouteLen + "map[] != 1"},
      {"filter without config",
       {},
       {},
       {Route("r1")},
       {ListenerWith("l1", kHcm, FilterConfig::kNone, "")},
       {},
       {},
       kRouteLen + "map[] != 1"},
      {"other filter names are ignored",
       {},
       {},
       {Route("r1")},
       {ListenerWith("l1", "ostrel.tcp_proxy", FilterConfig::kTyped, "r1"),
        ListenerWith("l2", "ostrel.http_connection_manager ", FilterConfig::kTyped, "r1")},
       {},
       {},
       kRouteLen + "map[] != 1"},
      {"empty rds name still counts",
       {},
       {},
       {},
       {ListenerWith("l1", kHcm, FilterConfig::kTyped, "")},
       {},
       {},
       kRouteLen + "map[:true] != 0"},
      {"unreferenced secrets and runtimes", {}, {}, {}, {}, {Secret("s1")}, {Runtime("t1")}, ""},
  };
  for (const auto& c : cases) {
    Snapshot s = ostrel::cache::NewSnapshot("v1", c.endpoints, c.clusters, c.routes, c.listeners,
                                            c.runtimes);
    s.Slot(ResponseType::Secret) = ostrel::cache::NewResources("s", c.secrets);
    absl::Status status = ostrel::cache::Consistent(&s);
    if (c.want_error.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status;
    } else {
      EXPECT_EQ(status.message(), c.want_error) << c.name;
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << c.name;
    }
  }
}

// The free function takes a pointer, so it has to answer for null, which is an error and not an
// empty snapshot.
TEST(ConsistencyTest, AbsentSnapshot) {
  EXPECT_EQ(ostrel::cache::Consistent(nullptr).message(), "nil snapshot");
  EXPECT_EQ(ostrel::cache::Consistent(nullptr).code(), absl::StatusCode::kInvalidArgument);
}

// A service name counts only when the cluster really finds its endpoints through eds. Here the
// custom type wins over the eds block, so svc is left out.
TEST(ReferencesTest, ClusterOfCustomTypeGivesNothing) {
  auto custom = std::make_shared<v2::Cluster>();
  custom->set_name("c1");
  custom->mutable_cluster_type()->set_name("custom");
  custom->mutable_eds_cluster_config()->set_service_name("svc");
  // The second cluster shows that the walk goes on past the one that gives nothing.
  auto table = ostrel::cache::IndexResourcesByName({custom, EdsCluster("c2", "svc2")});
  EXPECT_EQ(ostrel::cache::GetResourceReferences(table), ostrel::cache::StringSet({"svc2"}));
}

// Each of three chains has the connection manager as its second filter. A walk that stopped at the
// first chain or the first filter would miss some of a, b and c.
TEST(ReferencesTest, WalksEveryChainAndFilter) {
  auto listener = std::make_shared<v2::Listener>();
  listener->set_name("l");
  for (const std::string route : {"a", "b", "c"}) {
    auto* chain = listener->add_filter_chains();
    chain->add_filters()->set_name("ostrel.tcp_proxy");
    auto* filter = chain->add_filters();
    filter->set_name("ostrel.http_connection_manager");
    Hcm hcm;
    hcm.mutable_rds()->set_route_config_name(route);
    filter->mutable_typed_config()->PackFrom(hcm);
  }
  // An Any of another type is not a connection manager.
  auto* wrong = listener->add_filter_chains()->add_filters();
  // The filter name is right but the packed message is a route, so unpacking it as a connection
  // manager fails and zzz must not appear among the references.
  wrong->set_name("ostrel.http_connection_manager");
  v2::RouteConfiguration not_hcm;
  not_hcm.set_name("zzz");
  wrong->mutable_typed_config()->PackFrom(not_hcm);

  auto table = ostrel::cache::IndexResourcesByName({listener});
  EXPECT_EQ(ostrel::cache::GetResourceReferences(table), ostrel::cache::StringSet({"a", "b", "c"}));
}

// The check runs from table to names: each key in the table must be among the names given, while
// spare names such as r3 do no harm.
TEST(SupersetTest, ReportsTheMissingName) {
  using ostrel::cache::internal::NameSet;
  using ostrel::cache::internal::Superset;
  auto table = ostrel::cache::IndexResourcesByName({Route("r1"), Route("r2")});
  EXPECT_TRUE(Superset(NameSet({"r1", "r2", "r3"}), &table).ok());
  // Naming r1 twice equals the table's size of two, yet r2 must still be reported, so counting
  // alone is not enough.
  const absl::Status missing = Superset(NameSet({"r1", "r1"}), &table);
  EXPECT_EQ(missing.message(), "\"r2\" not listed");
  EXPECT_EQ(missing.code(), absl::StatusCode::kInvalidArgument);
  // A null table is treated as an empty one, and with nothing to look up the check passes.
  EXPECT_TRUE(Superset({}, nullptr).ok());
  ostrel::cache::ResourceTable empty;
  EXPECT_TRUE(Superset({}, &empty).ok());
  // The name is quoted with escapes.
  auto odd = ostrel::cache::IndexResourcesByName({Route("a\"b\n")});
  // The quote and the line break in the name come out as backslash sequences, which keeps the
  // message on one line.
  EXPECT_EQ(Superset({}, &odd).message(), "\"a\\\"b\\n\" not listed");
}

TEST(MarshalTest, SameBytesWhateverTheMapInsertionOrder) {
  // Map entries are written in key order, so two equal messages built in a
  // different order encode alike, and encoding twice gives the same bytes.
  auto build = [](const std::vector<std::string>& keys) {
    // Maps are nested here: each of the 12 metadata keys holds a struct with 12 fields. Both
    // levels must be written in key order, or the two builds would differ.
    v2::Cluster c;
    c.set_name("c");
    for (const auto& k : keys) {
      auto& st = (*c.mutable_metadata()->mutable_filter_metadata())[k];
      // The value joins both keys, so an entry written under the wrong key would change the bytes.
      for (const auto& f : keys) (*st.mutable_fields())[f].set_string_value(k + f);
    }
    return c;
  };
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back("key" + std::to_string(i));
  std::vector<std::string> reversed(keys.rbegin(), keys.rend());
  v2::Cluster a = build(keys);
  v2::Cluster b = build(reversed);
  auto ea = ostrel::cache::MarshalResource(&a);
  // Encodes the same object again to catch an order that changes from call to call.
  auto ea2 = ostrel::cache::MarshalResource(&a);
  auto eb = ostrel::cache::MarshalResource(&b);
  ASSERT_TRUE(ea.ok() && ea2.ok() && eb.ok());
  // Compared as booleans: the bytes themselves make an unreadable message.
  EXPECT_TRUE(*ea == *ea2);
  EXPECT_TRUE(*ea == *eb);
  // Parsing the bytes back shows that the entries were written; two encodings that both dropped
  // the map would also be equal.
  v2::Cluster back;
  ASSERT_TRUE(back.ParseFromString(*ea));
  EXPECT_EQ(back.metadata().filter_metadata_size(), 12);
}

}  // namespace

// An entry's resource and encoding cannot be set apart from each other: an
// entry is built from its resource, and the pair can only be replaced whole.
template <typename T, typename = void>
struct ResourceAssignable : std::false_type {};
template <typename T>
struct ResourceAssignable<
    T, std::void_t<decltype(std::declval<T&>().resource = std::declval<ResourcePtr>())>>
    : std::true_type {};
template <typename T, typename = void>
struct EncodedAssignable : std::false_type {};
template <typename T>
struct EncodedAssignable<T, std::void_t<decltype(std::declval<T&>().encoded = std::declval<
                                                     std::shared_ptr<const std::string>>())>>
    : std::true_type {};
template <typename T, typename = void>
struct BuiltFromAPair : std::false_type {};
template <typename T>
struct BuiltFromAPair<T,
                      std::void_t<decltype(T{std::declval<ResourcePtr>(),
                                             std::declval<std::shared_ptr<const std::string>>()})>>
    : std::true_type {};

TEST(IndexTest, AnEntryHoldsTheEncodingOfItsOwnResource) {
  using ostrel::cache::ResourceEntry;
  EXPECT_FALSE(ResourceAssignable<ResourceEntry>::value);
  EXPECT_FALSE(EncodedAssignable<ResourceEntry>::value);
  EXPECT_FALSE(BuiltFromAPair<ResourceEntry>::value);

  // Replacing an entry of a copied table replaces its encoding with it.
  const ostrel::cache::Resources old = ostrel::cache::NewResources("v", {EdsCluster("A", "old")});
  ostrel::cache::ResourceTable copy = *old.Items;
  ResourcePtr replacement = EdsCluster("A", "new");
  copy["A"] = ResourceEntry(replacement);
  ASSERT_NE(copy.at("A").encoded(), nullptr);
  EXPECT_EQ(*copy.at("A").encoded(), *ostrel::cache::MarshalResource(replacement.get()));
  EXPECT_NE(*copy.at("A").encoded(), *old.Items->at("A").encoded());

  // Built alone: the resource's deterministic encoding; none without one.
  const ResourceEntry alone(replacement);
  EXPECT_EQ(*alone.encoded(), *ostrel::cache::MarshalResource(replacement.get()));
  EXPECT_EQ(ResourceEntry().resource(), nullptr);
  EXPECT_EQ(ResourceEntry().encoded(), nullptr);
  EXPECT_EQ(ResourceEntry(nullptr).encoded(), nullptr);
}
