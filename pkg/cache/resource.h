// Resource kinds, per-kind resource tables and the per-node snapshot.
//
// Everything here is immutable after construction: a Snapshot is a cheap value
// whose copies share their tables, resources and pre-encoded bytes.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/message.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/proto/binding.h"

namespace ostrel::cache {

// A configuration message handed out by the server. Never modified once it is
// in a snapshot.
using Resource = google::protobuf::Message;
using ResourcePtr = std::shared_ptr<const google::protobuf::Message>;

// Served resource kinds; the value indexes the slots of a Snapshot.
enum class ResponseType : int {
  Endpoint = 0,
  Cluster = 1,
  Route = 2,
  Listener = 3,
  Secret = 4,
  Runtime = 5,
  UnknownType = 6,
};
inline constexpr std::size_t kNumResponseTypes = 6;

// The Any type-URL prefix, the binding's.
inline constexpr std::string_view TypeURLPrefix = ::ostrel::proto::kTypeURLPrefix;
inline constexpr std::string_view EndpointTypeURL =
    "type.googleapis.com/ostrel.api.v2.ClusterLoadAssignment";
inline constexpr std::string_view ClusterTypeURL = "type.googleapis.com/ostrel.api.v2.Cluster";
inline constexpr std::string_view RouteTypeURL =
    "type.googleapis.com/ostrel.api.v2.RouteConfiguration";
inline constexpr std::string_view ListenerTypeURL = "type.googleapis.com/ostrel.api.v2.Listener";
inline constexpr std::string_view SecretTypeURL = "type.googleapis.com/ostrel.api.v2.auth.Secret";
inline constexpr std::string_view RuntimeTypeURL =
    "type.googleapis.com/ostrel.service.discovery.v2.Runtime";

static_assert(EndpointTypeURL.substr(0, TypeURLPrefix.size()) == TypeURLPrefix &&
                  ClusterTypeURL.substr(0, TypeURLPrefix.size()) == TypeURLPrefix &&
                  RouteTypeURL.substr(0, TypeURLPrefix.size()) == TypeURLPrefix &&
                  ListenerTypeURL.substr(0, TypeURLPrefix.size()) == TypeURLPrefix &&
                  SecretTypeURL.substr(0, TypeURLPrefix.size()) == TypeURLPrefix &&
                  RuntimeTypeURL.substr(0, TypeURLPrefix.size()) == TypeURLPrefix,
              "every served type URL is the Any prefix and a full message name");

// Type URL of a served kind; empty for UnknownType.
std::string_view TypeURLOf(ResponseType type);

// Exact, case-sensitive match against the six type URLs; anything else is
// UnknownType.
ResponseType GetResponseType(std::string_view type_url);

// cluster_name for a ClusterLoadAssignment, name for the other five kinds,
// "" for a null pointer or any other message type.
std::string GetResourceName(const google::protobuf::Message* resource);

class ResourceEntry;
// Resource name -> entry.
using ResourceTable = std::unordered_map<std::string, ResourceEntry>;
using StringSet = std::unordered_set<std::string>;

// Indexes by GetResourceName; a later resource with the same name replaces an
// earlier one. Each surviving resource is encoded once here.
ResourceTable IndexResourcesByName(const std::vector<ResourcePtr>& items);

// One resource of a table together with its deterministic wire encoding.
// The two always agree: the only way to give an entry a resource is to build
// it from that resource, which encodes it, so what is served for an entry is
// the encoding of the resource it holds. `encoded()` is null only when the
// resource is null or could not be encoded; MarshalResource then gives the
// error. Copies share the resource and its encoding.
class ResourceEntry {
 public:
  // No resource (and no encoding).
  ResourceEntry() = default;
  // Holds `resource` and encodes it once, deterministically.
  explicit ResourceEntry(ResourcePtr resource);

  const ResourcePtr& resource() const { return resource_; }
  const std::shared_ptr<const std::string>& encoded() const { return encoded_; }

 private:
  friend ResourceTable IndexResourcesByName(const std::vector<ResourcePtr>& items);

  ResourcePtr resource_;
  std::shared_ptr<const std::string> encoded_;
};

// The resources of one kind in one snapshot.
struct Resources {
  std::string Version;
  // May be null: no resources.
  std::shared_ptr<const ResourceTable> Items;
};

Resources NewResources(std::string version, const std::vector<ResourcePtr>& items);

// Six Resources, one per served kind, indexed by ResponseType.
struct Snapshot {
  std::array<::ostrel::cache::Resources, kNumResponseTypes> Resources;

  ::ostrel::cache::Resources& Slot(ResponseType type) {
    return Resources[static_cast<std::size_t>(type)];
  }
  const ::ostrel::cache::Resources& Slot(ResponseType type) const {
    return Resources[static_cast<std::size_t>(type)];
  }

  // OK when the load-assignment names that the clusters give are exactly the
  // load assignments present, and likewise listeners against route
  // configurations. Reports the first problem, endpoints before routes, as an
  // InvalidArgument error: "mismatched endpoint reference and resource
  // lengths: %v != %d" (likewise for routes) or "%q not listed" with a name
  // that nothing refers to.
  absl::Status Consistent() const;

  // The items of the slot for the type URL; null for UnknownType or no items.
  const ResourceTable* GetResources(std::string_view type_url) const;

  // The version of the slot for the type URL; "" for UnknownType.
  const std::string& GetVersion(std::string_view type_url) const;
};

// Consistency check that accepts an absent snapshot (InvalidArgument "nil
// snapshot").
absl::Status Consistent(const Snapshot* snapshot);

// Every slot but Secret gets NewResources(version, list); Secret stays empty.
Snapshot NewSnapshot(const std::string& version, const std::vector<ResourcePtr>& endpoints,
                     const std::vector<ResourcePtr>& clusters,
                     const std::vector<ResourcePtr>& routes,
                     const std::vector<ResourcePtr>& listeners,
                     const std::vector<ResourcePtr>& runtimes);

// Deterministic wire encoding (map entries in key order). The encoder's
// failure is passed on with no bytes; an absent resource fails with
// "proto: Marshal called with nil".
absl::StatusOr<std::string> MarshalResource(const google::protobuf::Message* resource);

// Names that EDS clusters give for their load assignments and that HTTP
// connection managers of listeners give for their route configurations.
StringSet GetResourceReferences(const ResourceTable& resources);

}  // namespace ostrel::cache
