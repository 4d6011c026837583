// Builders of the individual resources of a generated test snapshot.
#include <cstdio>
#include <cstdlib>

#include "absl/base/thread_annotations.h"
#include "pkg/sync/mutex.h"

#include "google/protobuf/struct.pb.h"
#include "ostrel/config/accesslog/v2/als.pb.h"
#include "ostrel/config/filter/accesslog/v2/accesslog.pb.h"
#include "ostrel/config/filter/network/http_connection_manager/v2/http_connection_manager.pb.h"
#include "ostrel/config/filter/network/tcp_proxy/v2/tcp_proxy.pb.h"
#include "pkg/proto/binding.h"
#include "pkg/test/resource/resource.h"

namespace ostrel::test::resource {
namespace {

namespace core = ::ostrel::api::v2::core;
namespace hcm = ::ostrel::config::filter::network::http_connection_manager::v2;
namespace tcp = ::ostrel::config::filter::network::tcp_proxy::v2;

// Generated clusters are called "cluster-<version>-<i>", so no snapshot defines this one; the
// proxy has to know it from its own configuration.
constexpr char kXdsCluster[] = "xds_cluster";
// Used for listeners and upstream endpoints alike, so the proxy and the upstream server must share
// a host.
constexpr char kLocalhost[] = "127.0.0.1";
constexpr int64_t kNanosPerSecond = 1000000000;
// How long a proxy waits for a cluster's connection.
constexpr int64_t kConnectTimeoutSeconds = 5;

// The material that MakeSecrets serves; set once by the driver, before the
// servers start, and read on any thread.
sync::Mutex tls_mu;
// Secrets hold their own copy of these bytes, so a later change affects only snapshots generated
// after it.
TlsMaterial tls_material ABSL_GUARDED_BY(tls_mu);

// Packing the generated messages cannot fail; if it ever does, the snapshot
// would silently lose its configuration, so stop instead.
google::protobuf::Any MustPack(const google::protobuf::Message& m) {
  google::protobuf::Any any;
  absl::Status st = ostrel::proto::PackAny(m, &any);
  if (!st.ok()) {
    std::fprintf(stderr, "cannot pack %s: %s\n", m.GetTypeName().c_str(),
                 std::string(st.message()).c_str());
    std::abort();
  }
  return any;
}

// Fills the caller's message in place. The port is stored as given; keeping it in the valid range
// is up to the caller.
void SetSocketAddress(core::Address* address, uint32_t port) {
  core::SocketAddress* sa = address->mutable_socket_address();
  sa->set_protocol(core::SocketAddress::TCP);
  sa->set_address(kLocalhost);
  sa->set_port_value(port);
}

// A listener on 127.0.0.1:port with one filter chain holding one filter.
Listener MakeListener(const std::string& listener_name, uint32_t port,
                      const std::string& filter_name, google::protobuf::Any config) {
  Listener listener;
  listener.set_name(listener_name);
  SetSocketAddress(listener.mutable_address(), port);
  auto* filter = listener.add_filter_chains()->add_filters();
  filter->set_name(filter_name);
  *filter->mutable_typed_config() = std::move(config);
  return listener;
}

}  // namespace

void SetTlsMaterial(TlsMaterial material) {
  sync::MutexLock lock(&tls_mu);
  tls_material = std::move(material);
}

// Returns a copy, made before the lock is released, so the caller can read it without holding
// tls_mu.
TlsMaterial GetTlsMaterial() {
  sync::MutexLock lock(&tls_mu);
  return tls_material;
}

// Tells the proxy where to fetch a kind of resource. A mode other than the three known ones gives
// an empty source and no error, so the mode has to be checked before it gets here.
core::ConfigSource MakeConfigSource(const std::string& mode) {
  core::ConfigSource source;
  if (mode == kAds) {
    // Calling the accessor is what selects this kind of source; there is nothing to fill in.
    source.mutable_ads();
  } else if (mode == kXds) {
    auto* api = source.mutable_api_config_source();
    api->set_api_type(core::ApiConfigSource::GRPC);
    // Later requests on a stream may come without the node, so the server has to remember it from
    // the first.
    api->set_set_node_on_first_message_only(true);
    api->add_grpc_services()->mutable_ostrel_grpc()->set_cluster_name(kXdsCluster);
  } else if (mode == kRest) {
    auto* api = source.mutable_api_config_source();
    api->set_api_type(core::ApiConfigSource::REST);
    api->add_cluster_names(kXdsCluster);
    auto* delay = api->mutable_refresh_delay();
    // A protobuf Duration keeps whole seconds and the remainder apart: 1500000000 would become 1
    // and 500000000. The remainder is below one billion, so the cast to int32_t loses nothing.
    delay->set_seconds(kRefreshDelayNanos / kNanosPerSecond);
    delay->set_nanos(static_cast<int32_t>(kRefreshDelayNanos % kNanosPerSecond));
  }
  return source;
}

// Holds no addresses: with type EDS the proxy asks the given source for them by cluster name.
// MakeEndpoint must therefore be called with the same name, as Generate does.
Cluster MakeCluster(const std::string& mode, const std::string& cluster_name) {
  Cluster cluster;
  cluster.set_name(cluster_name);
  cluster.mutable_connect_timeout()->set_seconds(kConnectTimeoutSeconds);
  cluster.set_type(Cluster::EDS);
  *cluster.mutable_eds_cluster_config()->mutable_eds_config() = MakeConfigSource(mode);
  return cluster;
}

ClusterLoadAssignment MakeEndpoint(const std::string& cluster_name, uint32_t port) {
  ClusterLoadAssignment cla;
  cla.set_cluster_name(cluster_name);
  auto* lb = cla.add_endpoints()->add_lb_endpoints();
  SetSocketAddress(lb->mutable_endpoint()->mutable_address(), port);
  return cla;
}

// The domain "*" and the prefix "/" match every request, so all traffic goes to the one cluster.
// The name must equal the one passed to MakeHTTPListener. An empty cluster name, which Generate
// passes when there are no clusters, is stored as it is.
RouteConfiguration MakeRoute(const std::string& route_name, const std::string& cluster_name) {
  RouteConfiguration config;
  config.set_name(route_name);
  auto* vhost = config.add_virtual_hosts();
  vhost->set_name(route_name);
  vhost->add_domains("*");
  auto* route = vhost->add_routes();
  route->mutable_match()->set_prefix("/");
  route->mutable_route()->set_cluster(cluster_name);
  return config;
}

Listener MakeHTTPListener(const std::string& mode, const std::string& listener_name, uint32_t port,
                          const std::string& route) {
  core::ConfigSource rds_source = MakeConfigSource(mode);

  ::ostrel::config::accesslog::v2::HttpGrpcAccessLogConfig als;
  als.mutable_common_config()->set_log_name("echo");
  als.mutable_common_config()->mutable_grpc_service()->mutable_ostrel_grpc()->set_cluster_name(
      kXdsCluster);
  google::protobuf::Any als_any = MustPack(als);

  hcm::HttpConnectionManager manager;
  manager.set_codec_type(hcm::HttpConnectionManager::AUTO);
  manager.set_stat_prefix("http");
  *manager.mutable_rds()->mutable_config_source() = std::move(rds_source);
  manager.mutable_rds()->set_route_config_name(route);
  manager.add_http_filters()->set_name("ostrel.router");
  auto* access_log = manager.add_access_log();
  access_log->set_name("ostrel.http_grpc_access_log");
  *access_log->mutable_typed_config() = std::move(als_any);

  return MakeListener(listener_name, port, "ostrel.http_connection_manager", MustPack(manager));
}

// Names its cluster directly instead of through a route, so it needs no configuration source and
// takes no mode. Pointing it at another cluster means sending a new listener.
Listener MakeTCPListener(const std::string& listener_name, uint32_t port,
                         const std::string& cluster_name) {
  tcp::TcpProxy proxy;
  proxy.set_stat_prefix("tcp");
  proxy.set_cluster(cluster_name);
  return MakeListener(listener_name, port, "ostrel.tcp_proxy", MustPack(proxy));
}

// The values are fixed and Generate's names carry no version, so the runtime of a given index is
// the same in each snapshot; only the version around it changes.
Runtime MakeRuntime(const std::string& runtime_name) {
  Runtime runtime;
  runtime.set_name(runtime_name);
  auto* fields = runtime.mutable_layer()->mutable_fields();
  (*fields)["field-0"].set_number_value(100);
  (*fields)["field-1"].set_string_value("foobar");
  return runtime;
}

// Returns the certificate secret first and the trusted CA second. Both are built from one copy of
// the material, so a concurrent SetTlsMaterial cannot mix old and new. The names must be those
// that AddTls puts into the listeners, or the proxy asks for secrets that are not there.
std::pair<Secret, Secret> MakeSecrets(const std::string& tls_name, const std::string& root_name) {
  TlsMaterial material = GetTlsMaterial();
  Secret tls;
  tls.set_name(tls_name);
  auto* cert = tls.mutable_tls_certificate();
  cert->mutable_certificate_chain()->set_inline_bytes(material.certificate_chain);
  // The key travels inside the snapshot, so printing one has to go through RedactSecrets first.
  cert->mutable_private_key()->set_inline_bytes(material.private_key);

  Secret root;
  root.set_name(root_name);
  root.mutable_validation_context()->mutable_trusted_ca()->set_inline_bytes(material.trusted_ca);
  // The moves matter: named objects in a braced return would otherwise be copied, key bytes
  // included.
  return {std::move(tls), std::move(root)};
}

}  // namespace ostrel::test::resource
