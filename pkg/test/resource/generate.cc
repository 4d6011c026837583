// Generation of one complete test snapshot from its parameters.
#include <memory>
#include <vector>

#include "absl/strings/str_cat.h"
#include "pkg/log/format.h"
#include "pkg/test/resource/resource.h"

namespace ostrel::test::resource {
namespace {

using ::ostrel::cache::ResourcePtr;

template <typename M>
ResourcePtr Share(M&& message) {
  return std::make_shared<const std::decay_t<M>>(std::forward<M>(message));
}

// TLS on every filter chain: the certificate and the trusted CA come as the
// two SDS secrets, each over its own configuration source of the mode.
void AddTls(const std::string& mode, Listener* listener) {
  for (auto& chain : *listener->mutable_filter_chains()) {
    auto* common = chain.mutable_tls_context()->mutable_common_tls_context();
    auto* cert = common->add_tls_certificate_sds_secret_configs();
    cert->set_name(kTlsSecretName);
    *cert->mutable_sds_config() = MakeConfigSource(mode);
    auto* root = common->mutable_validation_context_sds_secret_config();
    root->set_name(kRootSecretName);
    *root->mutable_sds_config() = MakeConfigSource(mode);
  }
}

}  // namespace

void FormatValue(std::string& out, const TestSnapshot& p, const ::ostrel::log::Spec& spec) {
  ::ostrel::log::FormatRecord(out, spec, "Xds", p.Xds, "Version", p.Version, "UpstreamPort",
                              p.UpstreamPort, "BasePort", p.BasePort, "NumClusters", p.NumClusters,
                              "NumHTTPListeners", p.NumHTTPListeners, "NumTCPListeners",
                              p.NumTCPListeners, "NumRuntimes", p.NumRuntimes, "TLS", p.TLS);
}

::ostrel::cache::Snapshot Generate(TestSnapshot p) {
  const std::string& v = p.Version;
  std::vector<ResourcePtr> clusters, endpoints, routes, listeners, runtimes;
  std::vector<std::string> route_names;

  for (int64_t i = 0; i < p.NumClusters; ++i) {
    std::string name = absl::StrCat("cluster-", v, "-", i);
    clusters.push_back(Share(MakeCluster(p.Xds, name)));
    endpoints.push_back(Share(MakeEndpoint(name, p.UpstreamPort)));
  }
  // Routes and TCP listeners name cluster i mod C. Without clusters there is
  // nothing to point at: they name no cluster rather than divide by zero (the
  // driver refuses such counts up front).
  auto cluster_for = [&](int64_t i) -> std::string {
    if (p.NumClusters == 0) return "";
    return absl::StrCat("cluster-", v, "-", i % p.NumClusters);
  };

  for (int64_t i = 0; i < p.NumHTTPListeners; ++i) {
    std::string name = absl::StrCat("route-", v, "-", i);
    routes.push_back(Share(MakeRoute(name, cluster_for(i))));
    route_names.push_back(std::move(name));
  }

  const int64_t total = p.NumHTTPListeners + p.NumTCPListeners;
  for (int64_t j = 0; j < total; ++j) {
    // Unsigned 32-bit arithmetic wraps the ports around, as intended.
    const uint32_t port = p.BasePort + static_cast<uint32_t>(j);
    std::string name = absl::StrCat("listener-", port);
    Listener listener = j < p.NumHTTPListeners ? MakeHTTPListener(p.Xds, name, port, route_names[j])
                                               : MakeTCPListener(name, port, cluster_for(j));
    if (p.TLS) AddTls(p.Xds, &listener);
    listeners.push_back(Share(std::move(listener)));
  }

  for (int64_t i = 0; i < p.NumRuntimes; ++i) {
    runtimes.push_back(Share(MakeRuntime(absl::StrCat("runtime-", i))));
  }

  ::ostrel::cache::Snapshot snapshot =
      ::ostrel::cache::NewSnapshot(v, endpoints, clusters, routes, listeners, runtimes);
  if (p.TLS) {
    auto [tls, root] = MakeSecrets(kTlsSecretName, kRootSecretName);
    snapshot.Slot(::ostrel::cache::ResponseType::Secret) =
        ::ostrel::cache::NewResources(v, {Share(std::move(tls)), Share(std::move(root))});
  }
  return snapshot;
}

}  // namespace ostrel::test::resource
