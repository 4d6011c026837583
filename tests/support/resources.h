// Builders of the discovery resources, snapshots and requests that the
// tests serve and send. Every builder returns a fresh object; none keeps
// state.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/discovery.pb.h"
#include "ostrel/api/v2/endpoint.pb.h"
#include "ostrel/api/v2/listener.pb.h"
#include "pkg/cache/cache.h"

namespace ostrel::test_support {

// An EDS cluster; `padding` extra bytes (in its alternative stat name) make
// it as large as a test needs.
inline ostrel::cache::ResourcePtr MakeCluster(const std::string& name, std::size_t padding = 0) {
  auto c = std::make_shared<ostrel::api::v2::Cluster>();
  c->set_name(name);
  c->set_type(ostrel::api::v2::Cluster::EDS);
  if (padding > 0) c->set_alt_stat_name(std::string(padding, 'x'));
  return c;
}

// An empty load assignment of the cluster.
inline ostrel::cache::ResourcePtr MakeEndpoint(const std::string& name) {
  auto e = std::make_shared<ostrel::api::v2::ClusterLoadAssignment>();
  e->set_cluster_name(name);
  return e;
}

inline ostrel::cache::ResourcePtr MakeListener(const std::string& name) {
  auto l = std::make_shared<ostrel::api::v2::Listener>();
  l->set_name(name);
  return l;
}

// A snapshot whose clusters and load assignments carry the given names,
// with the given listeners.
inline ostrel::cache::Snapshot MakeSnapshot(const std::string& version,
                                            const std::vector<std::string>& clusters,
                                            const std::vector<std::string>& listeners = {}) {
  std::vector<ostrel::cache::ResourcePtr> cs, es, ls;
  for (const auto& n : clusters) {
    cs.push_back(MakeCluster(n));
    es.push_back(MakeEndpoint(n));
  }
  for (const auto& n : listeners) ls.push_back(MakeListener(n));
  return ostrel::cache::NewSnapshot(version, es, cs, {}, ls, {});
}

// A snapshot of `clusters` clusters "c0", "c1"... with their load
// assignments and the one listener "l0", every cluster carrying `padding`
// extra bytes.
inline ostrel::cache::Snapshot MakeSnapshot(const std::string& version, int clusters,
                                            std::size_t padding = 0) {
  std::vector<ostrel::cache::ResourcePtr> cs, es;
  for (int i = 0; i < clusters; ++i) {
    cs.push_back(MakeCluster("c" + std::to_string(i), padding));
    es.push_back(MakeEndpoint("c" + std::to_string(i)));
  }
  return ostrel::cache::NewSnapshot(version, es, cs, {}, {MakeListener("l0")}, {});
}

// A discovery request; an empty `node` leaves the node out.
inline ostrel::api::v2::DiscoveryRequest Request(const std::string& node, std::string_view type_url,
                                                 const std::string& version = "",
                                                 const std::string& nonce = "",
                                                 const std::vector<std::string>& names = {}) {
  ostrel::api::v2::DiscoveryRequest r;
  if (!node.empty()) r.mutable_node()->set_id(node);
  r.set_type_url(std::string(type_url));
  r.set_version_info(version);
  r.set_response_nonce(nonce);
  for (const auto& n : names) r.add_resource_names(n);
  return r;
}

}  // namespace ostrel::test_support
