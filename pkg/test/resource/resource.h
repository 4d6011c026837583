// Generator of the versioned test snapshots that the harness serves: EDS
// clusters with one local endpoint each, route configurations, HTTP listeners
// (routes over RDS, access logs to the collector), TCP pass-through
// listeners, runtime layers and, on request, TLS with two SDS secrets.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "ostrel/api/v2/auth/cert.pb.h"
#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/core/config_source.pb.h"
#include "ostrel/api/v2/endpoint.pb.h"
#include "ostrel/api/v2/listener.pb.h"
#include "ostrel/api/v2/route.pb.h"
#include "ostrel/service/discovery/v2/rtds.pb.h"
#include "pkg/cache/resource.h"
#include "pkg/log/format.h"

namespace ostrel::test::resource {

using ::ostrel::api::v2::Cluster;
using ::ostrel::api::v2::ClusterLoadAssignment;
using ::ostrel::api::v2::Listener;
using ::ostrel::api::v2::RouteConfiguration;
using ::ostrel::api::v2::auth::Secret;
using ::ostrel::service::discovery::v2::Runtime;

// The modes that select a configuration source.
inline constexpr char kAds[] = "ads";
inline constexpr char kXds[] = "xds";
inline constexpr char kRest[] = "rest";

// Refresh delay of the REST configuration sources: 500 milliseconds.
inline constexpr int64_t kRefreshDelayNanos = 500000000;

// Names of the two secrets served with TLS.
inline constexpr char kTlsSecretName[] = "tlssecret";
inline constexpr char kRootSecretName[] = "rootsecret";

// Parameters of one generated snapshot. Counts must be 0 or more, and
// NumClusters at least 1 when there are listeners.
struct TestSnapshot {
  std::string Xds;
  std::string Version;
  uint32_t UpstreamPort = 0;
  uint32_t BasePort = 0;
  int64_t NumClusters = 0;
  int64_t NumHTTPListeners = 0;
  int64_t NumTCPListeners = 0;
  int64_t NumRuntimes = 0;
  bool TLS = false;
};

// Printing with ostrel::log::Format: "%v" gives the field values in braces,
// "%+v" the fields as name:value pairs in declaration order
// ("{Xds:ads Version: UpstreamPort:18080 ...}").
void FormatValue(std::string& out, const TestSnapshot& params, const ::ostrel::log::Spec& spec);

// The TLS material of the generator, PEM texts: a certificate chain, its
// private key and the CA certificate that issued it.
struct TlsMaterial {
  std::string certificate_chain;
  std::string private_key;
  std::string trusted_ca;
};

// Process-wide TLS material handed to MakeSecrets; empty until set.
void SetTlsMaterial(TlsMaterial material);
TlsMaterial GetTlsMaterial();

// Creates fresh, throwaway material in memory: a self-signed CA and a leaf
// certificate for localhost / 127.0.0.1 issued by it, each with its own
// 2048-bit RSA key (the leaf key as PKCS#1 PEM). No PEM text ends in a line
// break. Nothing is written to disk.
absl::StatusOr<TlsMaterial> NewTlsMaterial();

// The configuration source of a mode: "ads" the aggregated stream, "xds" a
// gRPC API source on "xds_cluster", "rest" a REST API source on "xds_cluster"
// with the refresh delay; anything else an empty source.
::ostrel::api::v2::core::ConfigSource MakeConfigSource(const std::string& mode);

Cluster MakeCluster(const std::string& mode, const std::string& cluster_name);
ClusterLoadAssignment MakeEndpoint(const std::string& cluster_name, uint32_t port);
RouteConfiguration MakeRoute(const std::string& route_name, const std::string& cluster_name);
Listener MakeHTTPListener(const std::string& mode, const std::string& listener_name, uint32_t port,
                          const std::string& route);
Listener MakeTCPListener(const std::string& listener_name, uint32_t port,
                         const std::string& cluster_name);
Runtime MakeRuntime(const std::string& runtime_name);
// The certificate secret (chain and key) first, then the trusted CA.
std::pair<Secret, Secret> MakeSecrets(const std::string& tls_name, const std::string& root_name);

// Builds the snapshot for the parameters; every message is new.
::ostrel::cache::Snapshot Generate(TestSnapshot params);

}  // namespace ostrel::test::resource
