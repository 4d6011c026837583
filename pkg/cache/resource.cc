#include "pkg/cache/resource.h"

#include <map>
#include <string>
#include <utility>

#include "ostrel/api/v2/auth/cert.pb.h"
#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/endpoint.pb.h"
#include "ostrel/api/v2/listener.pb.h"
#include "ostrel/api/v2/route.pb.h"
#include "ostrel/config/filter/network/http_connection_manager/v2/http_connection_manager.pb.h"
#include "ostrel/service/discovery/v2/rtds.pb.h"
#include "pkg/cache/internal/names.h"
#include "pkg/conversion/struct.h"
#include "pkg/log/format.h"
#include "pkg/proto/binding.h"

namespace ostrel::cache {
namespace {

namespace v2 = ::ostrel::api::v2;
using HttpConnectionManager =
    ::ostrel::config::filter::network::http_connection_manager::v2::HttpConnectionManager;

constexpr std::string_view kHttpConnectionManagerName = "ostrel.http_connection_manager";

// Encodes a resource for a table entry; null when encoding fails.
std::shared_ptr<const std::string> Preencode(const ResourcePtr& resource) {
  absl::StatusOr<std::string> bytes = MarshalResource(resource.get());
  if (!bytes.ok()) return nullptr;
  return std::make_shared<const std::string>(*std::move(bytes));
}

void AddClusterReference(const v2::Cluster& cluster, StringSet* refs) {
  // The oneof case is tested first because type() returns the enum's default when the field is not
  // the one set, which says nothing about the cluster.
  if (cluster.cluster_discovery_type_case() != v2::Cluster::kType ||
      cluster.type() != v2::Cluster::EDS) {
    return;
  }
  // An explicit service name takes the place of the cluster's own: a cluster "web" with
  // service_name "web-eds" refers to "web-eds", and without a service name to "web".
  if (cluster.has_eds_cluster_config() && !cluster.eds_cluster_config().service_name().empty()) {
    refs->insert(cluster.eds_cluster_config().service_name());
  } else {
    refs->insert(cluster.name());
  }
}

void AddListenerReferences(const v2::Listener& listener, StringSet* refs) {
  for (const auto& chain : listener.filter_chains()) {
    for (const auto& filter : chain.filters()) {
      if (filter.name() != kHttpConnectionManagerName) continue;
      HttpConnectionManager manager;
      // Conversion errors are deliberately ignored: the record is read as the
      // conversion left it.
      if (filter.config_type_case() == v2::listener::Filter::kTypedConfig) {
        (void)ostrel::proto::UnpackAny(filter.typed_config(), &manager);
      } else {
        const google::protobuf::Struct* config =
            filter.config_type_case() == v2::listener::Filter::kConfig ? &filter.config() : nullptr;
        (void)ostrel::conversion::StructToMessage(config, &manager);
      }
      if (manager.route_specifier_case() == HttpConnectionManager::kRds) {
        refs->insert(manager.rds().route_config_name());
      }
    }
  }
}

// Checks one kind of references against the resources they name.
absl::Status CheckReferences(const StringSet& refs, const ResourceTable* items,
                             std::string_view what) {
  // Equal sizes together with every item being referenced mean that the two sets are identical, so
  // the references need no pass of their own. With refs {a, b} and items {a, c} both counts are 2
  // and Superset reports c; with items {a} the check stops at 2 != 1. A null table counts as 0 and
  // so matches only an empty set of references.
  const size_t count = items == nullptr ? 0 : items->size();
  if (refs.size() != count) {
    // Printed as a map from name to true, in name order.
    std::map<std::string, bool> shown;
    for (const auto& name : refs) shown.emplace(name, true);
    return absl::InvalidArgumentError(ostrel::log::Format(
        "mismatched %s reference and resource lengths: %v != %d", what, shown, count));
  }
  return internal::Superset(refs, items);
}

}  // namespace

std::string_view TypeURLOf(ResponseType type) {
  switch (type) {
    case ResponseType::Endpoint: return EndpointTypeURL;
    case ResponseType::Cluster: return ClusterTypeURL;
    case ResponseType::Route: return RouteTypeURL;
    case ResponseType::Listener: return ListenerTypeURL;
    case ResponseType::Secret: return SecretTypeURL;
    case ResponseType::Runtime: return RuntimeTypeURL;
    case ResponseType::UnknownType: break;
  }
  return {};
}

ResponseType GetResponseType(std::string_view type_url) {
  if (type_url == EndpointTypeURL) return ResponseType::Endpoint;
  if (type_url == ClusterTypeURL) return ResponseType::Cluster;
  if (type_url == RouteTypeURL) return ResponseType::Route;
  if (type_url == ListenerTypeURL) return ResponseType::Listener;
  if (type_url == SecretTypeURL) return ResponseType::Secret;
  if (type_url == RuntimeTypeURL) return ResponseType::Runtime;
  return ResponseType::UnknownType;
}

std::string GetResourceName(const google::protobuf::Message* resource) {
  if (resource == nullptr) return "";
  // The casts test the C++ class, not the descriptor, so a DynamicMessage of one of these schemas
  // gets no name.
  if (auto* r = dynamic_cast<const v2::ClusterLoadAssignment*>(resource)) return r->cluster_name();
  if (auto* r = dynamic_cast<const v2::Cluster*>(resource)) return r->name();
  if (auto* r = dynamic_cast<const v2::RouteConfiguration*>(resource)) return r->name();
  if (auto* r = dynamic_cast<const v2::Listener*>(resource)) return r->name();
  if (auto* r = dynamic_cast<const v2::auth::Secret*>(resource)) return r->name();
  if (auto* r = dynamic_cast<const ::ostrel::service::discovery::v2::Runtime*>(resource)) {
    return r->name();
  }
  return "";
}

ResourceEntry::ResourceEntry(ResourcePtr resource)
    : resource_(std::move(resource)), encoded_(Preencode(resource_)) {}

ResourceTable IndexResourcesByName(const std::vector<ResourcePtr>& items) {
  ResourceTable table;
  table.reserve(items.size());
  for (const auto& item : items) {
    table[GetResourceName(item.get())].resource_ = item;
  }
  // Encode only the survivors, once.
  for (auto& [name, entry] : table) entry.encoded_ = Preencode(entry.resource_);
  return table;
}

Resources NewResources(std::string version, const std::vector<ResourcePtr>& items) {
  return Resources{std::move(version),
                   std::make_shared<const ResourceTable>(IndexResourcesByName(items))};
}

Snapshot NewSnapshot(const std::string& version, const std::vector<ResourcePtr>& endpoints,
                     const std::vector<ResourcePtr>& clusters,
                     const std::vector<ResourcePtr>& routes,
                     const std::vector<ResourcePtr>& listeners,
                     const std::vector<ResourcePtr>& runtimes) {
  Snapshot s;
  s.Slot(ResponseType::Endpoint) = NewResources(version, endpoints);
  s.Slot(ResponseType::Cluster) = NewResources(version, clusters);
  s.Slot(ResponseType::Route) = NewResources(version, routes);
  s.Slot(ResponseType::Listener) = NewResources(version, listeners);
  s.Slot(ResponseType::Runtime) = NewResources(version, runtimes);
  return s;
}

const ResourceTable* Snapshot::GetResources(std::string_view type_url) const {
  const ResponseType type = GetResponseType(type_url);
  // UnknownType has the value 6, one past the last slot, so it must be turned away before Slot
  // indexes the array, which does no range check.
  if (type == ResponseType::UnknownType) return nullptr;
  // The pointer is borrowed: it stays valid only while some snapshot copy or other holder of Items
  // keeps the table alive.
  return Slot(type).Items.get();
}

const std::string& Snapshot::GetVersion(std::string_view type_url) const {
  const ResponseType type = GetResponseType(type_url);
  // The function returns a reference, so a temporary empty string would dangle here.
  if (type == ResponseType::UnknownType) return internal::EmptyString();
  return Slot(type).Version;
}

absl::Status Snapshot::Consistent() const {
  // GetResourceReferences takes a reference, so a slot without a table needs an empty one to stand
  // in. It is shared by all calls and never destroyed.
  static const ResourceTable* const kEmpty = new ResourceTable();
  auto items = [this](ResponseType t) {
    const ResourceTable* table = Slot(t).Items.get();
    return table == nullptr ? kEmpty : table;
  };
  absl::Status status = CheckReferences(GetResourceReferences(*items(ResponseType::Cluster)),
                                        Slot(ResponseType::Endpoint).Items.get(), "endpoint");
  if (!status.ok()) return status;
  return CheckReferences(GetResourceReferences(*items(ResponseType::Listener)),
                         Slot(ResponseType::Route).Items.get(), "route");
}

absl::Status Consistent(const Snapshot* snapshot) {
  if (snapshot == nullptr) return absl::InvalidArgumentError("nil snapshot");
  return snapshot->Consistent();
}

absl::StatusOr<std::string> MarshalResource(const google::protobuf::Message* resource) {
  std::string out;
  // An absent resource fails like any absent message ("proto: Marshal
  // called with nil").
  absl::Status status = ostrel::proto::Encode(resource, &out, /*deterministic=*/true);
  if (!status.ok()) return status;
  return out;
}

StringSet GetResourceReferences(const ResourceTable& resources) {
  StringSet refs;
  for (const auto& [name, entry] : resources) {
    const google::protobuf::Message* resource = entry.resource().get();
    if (resource == nullptr) continue;
    if (auto* cluster = dynamic_cast<const v2::Cluster*>(resource)) {
      AddClusterReference(*cluster, &refs);
    } else if (auto* listener = dynamic_cast<const v2::Listener*>(resource)) {
      AddListenerReferences(*listener, &refs);
    }
  }
  return refs;
}

}  // namespace ostrel::cache
