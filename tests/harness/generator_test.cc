// The test snapshot generator: names, ports, counts, references, modes and
// TLS.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ostrel/config/accesslog/v2/als.pb.h"
#include "ostrel/config/filter/network/http_connection_manager/v2/http_connection_manager.pb.h"
#include "ostrel/config/filter/network/tcp_proxy/v2/tcp_proxy.pb.h"
#include "pkg/log/format.h"
#include "pkg/proto/binding.h"
#include "pkg/proto/registry.h"
#include "pkg/test/resource/resource.h"

namespace {

namespace res = ostrel::test::resource;
namespace hcm = ostrel::config::filter::network::http_connection_manager::v2;
using ostrel::cache::ResponseType;
using ostrel::cache::Snapshot;

class Generator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ostrel::proto::InitRegistry(); }
};

res::TestSnapshot Params(const std::string& mode, const std::string& version, int64_t c, int64_t h,
                         int64_t t, int64_t r, bool tls = false, uint32_t base = 9000) {
  res::TestSnapshot p;
  p.Xds = mode;
  p.Version = version;
  p.UpstreamPort = 18080;
  p.BasePort = base;
  p.NumClusters = c;
  p.NumHTTPListeners = h;
  p.NumTCPListeners = t;
  p.NumRuntimes = r;
  p.TLS = tls;
  return p;
}

template <typename M>
std::map<std::string, const M*> Items(const Snapshot& s, ResponseType type) {
  std::map<std::string, const M*> out;
  const auto& items = s.Slot(type).Items;
  if (!items) return out;
  for (const auto& [name, entry] : *items) {
    const M* m = dynamic_cast<const M*>(entry.resource().get());
    EXPECT_NE(m, nullptr) << name;
    out[name] = m;
  }
  return out;
}

std::vector<std::string> Names(const Snapshot& s, ResponseType type) {
  std::vector<std::string> names;
  if (s.Slot(type).Items) {
    for (const auto& [name, entry] : *s.Slot(type).Items) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The route configuration an HTTP listener fetches, or the cluster a TCP
// listener forwards to, with the filter's name.
std::pair<std::string, std::string> ListenerTarget(const res::Listener& l) {
  EXPECT_EQ(l.filter_chains_size(), 1);
  const auto& filter = l.filter_chains(0).filters(0);
  if (filter.name() == "ostrel.http_connection_manager") {
    hcm::HttpConnectionManager m;
    EXPECT_TRUE(ostrel::proto::UnpackAny(filter.typed_config(), &m).ok());
    return {filter.name(), m.rds().route_config_name()};
  }
  ostrel::config::filter::network::tcp_proxy::v2::TcpProxy p;
  EXPECT_TRUE(ostrel::proto::UnpackAny(filter.typed_config(), &p).ok());
  return {filter.name(), p.cluster()};
}

TEST_F(Generator, NamesCountsAndReferences) {
  struct Case {
    const char* label;
    res::TestSnapshot params;
    std::vector<std::string> clusters, routes;
    // listener name -> (filter, route or cluster)
    std::map<std::string, std::pair<std::string, std::string>> listeners;
    std::vector<std::string> runtimes;
  };
  const std::string kHttp = "ostrel.http_connection_manager";
  const std::string kTcp = "ostrel.tcp_proxy";
  const std::vector<Case> cases = {
      {"defaults",
       Params("ads", "v0", 4, 2, 2, 1),
       {"cluster-v0-0", "cluster-v0-1", "cluster-v0-2", "cluster-v0-3"},
       {"route-v0-0", "route-v0-1"},
       {{"listener-9000", {kHttp, "route-v0-0"}},
        {"listener-9001", {kHttp, "route-v0-1"}},
        {"listener-9002", {kTcp, "cluster-v0-2"}},
        {"listener-9003", {kTcp, "cluster-v0-3"}}},
       {"runtime-0"}},
      {"all counts zero", Params("xds", "v7", 0, 0, 0, 0), {}, {}, {}, {}},
      {"tcp only",
       Params("ads", "v1", 3, 0, 2, 0),
       {"cluster-v1-0", "cluster-v1-1", "cluster-v1-2"},
       {},
       {{"listener-9000", {kTcp, "cluster-v1-0"}}, {"listener-9001", {kTcp, "cluster-v1-1"}}},
       {}},
      {"one cluster for everything",
       Params("rest", "v2", 1, 2, 1, 2),
       {"cluster-v2-0"},
       {"route-v2-0", "route-v2-1"},
       {{"listener-9000", {kHttp, "route-v2-0"}},
        {"listener-9001", {kHttp, "route-v2-1"}},
        {"listener-9002", {kTcp, "cluster-v2-0"}}},
       {"runtime-0", "runtime-1"}},
      {"tcp listeners count all listeners",
       Params("ads", "v0", 2, 2, 2, 0),
       {"cluster-v0-0", "cluster-v0-1"},
       {"route-v0-0", "route-v0-1"},
       {{"listener-9000", {kHttp, "route-v0-0"}},
        {"listener-9001", {kHttp, "route-v0-1"}},
        {"listener-9002", {kTcp, "cluster-v0-0"}},
        {"listener-9003", {kTcp, "cluster-v0-1"}}},
       {}},
      {"ports wrap at 32 bits",
       Params("ads", "v0", 1, 1, 2, 0, false, 4294967295u),
       {"cluster-v0-0"},
       {"route-v0-0"},
       {{"listener-4294967295", {kHttp, "route-v0-0"}},
        {"listener-0", {kTcp, "cluster-v0-0"}},
        {"listener-1", {kTcp, "cluster-v0-0"}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Snapshot s = res::Generate(c.params);
    EXPECT_EQ(Names(s, ResponseType::Cluster), c.clusters);
    EXPECT_EQ(Names(s, ResponseType::Endpoint), c.clusters);
    EXPECT_EQ(Names(s, ResponseType::Route), c.routes);
    EXPECT_EQ(Names(s, ResponseType::Runtime), c.runtimes);
    EXPECT_TRUE(Names(s, ResponseType::Secret).empty());
    EXPECT_EQ(s.Slot(ResponseType::Secret).Version, "");
    for (auto type : {ResponseType::Endpoint, ResponseType::Cluster, ResponseType::Route,
                      ResponseType::Listener, ResponseType::Runtime}) {
      EXPECT_EQ(s.Slot(type).Version, c.params.Version);
    }
    EXPECT_TRUE(s.Consistent().ok()) << s.Consistent();

    std::map<std::string, std::pair<std::string, std::string>> listeners;
    for (const auto& [name, l] : Items<res::Listener>(s, ResponseType::Listener)) {
      listeners[name] = ListenerTarget(*l);
      const auto& sa = l->address().socket_address();
      EXPECT_EQ(sa.address(), "127.0.0.1");
      EXPECT_EQ(name, "listener-" + std::to_string(sa.port_value()));
      EXPECT_FALSE(l->filter_chains(0).has_tls_context());
    }
    EXPECT_EQ(listeners, c.listeners);

    // Routes point at cluster i mod C.
    auto routes = Items<res::RouteConfiguration>(s, ResponseType::Route);
    for (size_t i = 0; i < c.routes.size(); ++i) {
      const auto* rc = routes.at(c.routes[i]);
      ASSERT_EQ(rc->virtual_hosts_size(), 1);
      const auto& vh = rc->virtual_hosts(0);
      EXPECT_EQ(vh.name(), c.routes[i]);
      EXPECT_EQ(std::vector<std::string>(vh.domains().begin(), vh.domains().end()),
                std::vector<std::string>{"*"});
      EXPECT_EQ(vh.routes(0).match().prefix(), "/");
      EXPECT_EQ(vh.routes(0).route().cluster(), c.clusters[i % c.clusters.size()]);
    }
  }
}

TEST_F(Generator, ClusterAndEndpointContent) {
  Snapshot s = res::Generate(Params("ads", "v3", 2, 0, 0, 0));
  for (const auto& [name, cl] : Items<res::Cluster>(s, ResponseType::Cluster)) {
    EXPECT_EQ(cl->type(), res::Cluster::EDS);
    EXPECT_EQ(cl->connect_timeout().seconds(), 5);
    EXPECT_EQ(cl->connect_timeout().nanos(), 0);
    EXPECT_TRUE(cl->eds_cluster_config().eds_config().has_ads());
    EXPECT_EQ(cl->eds_cluster_config().service_name(), "");
  }
  for (const auto& [name, cla] : Items<res::ClusterLoadAssignment>(s, ResponseType::Endpoint)) {
    EXPECT_EQ(cla->cluster_name(), name);
    ASSERT_EQ(cla->endpoints_size(), 1);
    ASSERT_EQ(cla->endpoints(0).lb_endpoints_size(), 1);
    const auto& sa = cla->endpoints(0).lb_endpoints(0).endpoint().address().socket_address();
    EXPECT_EQ(sa.address(), "127.0.0.1");
    EXPECT_EQ(sa.port_value(), 18080u);
  }
}

TEST_F(Generator, ConfigSourcePerMode) {
  // Built by hand from the fields, independent of the generator.
  ostrel::api::v2::core::ConfigSource ads, xds, rest, other;
  ads.mutable_ads();
  auto* x = xds.mutable_api_config_source();
  x->set_api_type(ostrel::api::v2::core::ApiConfigSource::GRPC);
  x->set_set_node_on_first_message_only(true);
  x->add_grpc_services()->mutable_ostrel_grpc()->set_cluster_name("xds_cluster");
  auto* r = rest.mutable_api_config_source();
  r->set_api_type(ostrel::api::v2::core::ApiConfigSource::REST);
  r->add_cluster_names("xds_cluster");
  r->mutable_refresh_delay()->set_nanos(500000000);
  const std::vector<std::pair<std::string, const ostrel::api::v2::core::ConfigSource*>> table = {
      {"ads", &ads},   {"xds", &xds},    {"rest", &rest},
      {"ADS", &other}, {"grpc", &other}, {"", &other}};
  for (const auto& [mode, want] : table) {
    SCOPED_TRACE(mode);
    auto got = res::MakeConfigSource(mode);
    EXPECT_EQ(got.SerializeAsString(), want->SerializeAsString()) << ostrel::proto::TextForm(got);
    EXPECT_EQ(got.config_source_specifier_case(), want->config_source_specifier_case());

    // Every source in a snapshot of that mode is the mode's source.
    Snapshot s = res::Generate(Params(mode, "v0", 1, 1, 0, 0, true));
    auto cl = Items<res::Cluster>(s, ResponseType::Cluster).begin()->second;
    EXPECT_EQ(cl->eds_cluster_config().eds_config().SerializeAsString(), want->SerializeAsString());
    auto l = Items<res::Listener>(s, ResponseType::Listener).begin()->second;
    hcm::HttpConnectionManager m;
    ASSERT_TRUE(ostrel::proto::UnpackAny(l->filter_chains(0).filters(0).typed_config(), &m).ok());
    EXPECT_EQ(m.rds().config_source().SerializeAsString(), want->SerializeAsString());
    const auto& common = l->filter_chains(0).tls_context().common_tls_context();
    EXPECT_EQ(common.tls_certificate_sds_secret_configs(0).sds_config().SerializeAsString(),
              want->SerializeAsString());
    EXPECT_EQ(common.validation_context_sds_secret_config().sds_config().SerializeAsString(),
              want->SerializeAsString());
  }
}

TEST_F(Generator, HttpListenerFilters) {
  res::Listener l = res::MakeHTTPListener("xds", "listener-9000", 9000, "route-v0-0");
  const auto& filter = l.filter_chains(0).filters(0);
  EXPECT_EQ(filter.typed_config().type_url(),
            "type.googleapis.com/"
            "ostrel.config.filter.network.http_connection_manager.v2.HttpConnectionManager");
  hcm::HttpConnectionManager m;
  ASSERT_TRUE(ostrel::proto::UnpackAny(filter.typed_config(), &m).ok());
  EXPECT_EQ(m.codec_type(), hcm::HttpConnectionManager::AUTO);
  EXPECT_EQ(m.stat_prefix(), "http");
  ASSERT_EQ(m.http_filters_size(), 1);
  EXPECT_EQ(m.http_filters(0).name(), "ostrel.router");
  ASSERT_EQ(m.access_log_size(), 1);
  EXPECT_EQ(m.access_log(0).name(), "ostrel.http_grpc_access_log");
  EXPECT_EQ(m.access_log(0).typed_config().type_url(),
            "type.googleapis.com/ostrel.config.accesslog.v2.HttpGrpcAccessLogConfig");
  ostrel::config::accesslog::v2::HttpGrpcAccessLogConfig als;
  ASSERT_TRUE(ostrel::proto::UnpackAny(m.access_log(0).typed_config(), &als).ok());
  EXPECT_EQ(als.common_config().log_name(), "echo");
  EXPECT_EQ(als.common_config().grpc_service().ostrel_grpc().cluster_name(), "xds_cluster");

  res::Listener t = res::MakeTCPListener("listener-9001", 9001, "cluster-v0-1");
  EXPECT_EQ(t.filter_chains(0).filters(0).typed_config().type_url(),
            "type.googleapis.com/ostrel.config.filter.network.tcp_proxy.v2.TcpProxy");
  ostrel::config::filter::network::tcp_proxy::v2::TcpProxy p;
  ASSERT_TRUE(ostrel::proto::UnpackAny(t.filter_chains(0).filters(0).typed_config(), &p).ok());
  EXPECT_EQ(p.stat_prefix(), "tcp");
}

TEST_F(Generator, VersionsChangeOnlyVersionedNames) {
  Snapshot a = res::Generate(Params("ads", "v0", 2, 2, 2, 1, true));
  Snapshot b = res::Generate(Params("ads", "v1", 2, 2, 2, 1, true));
  for (auto type : {ResponseType::Cluster, ResponseType::Endpoint, ResponseType::Route}) {
    auto na = Names(a, type), nb = Names(b, type);
    ASSERT_EQ(na.size(), nb.size());
    for (const auto& n : na) EXPECT_EQ(std::count(nb.begin(), nb.end(), n), 0) << n;
  }
  for (auto type : {ResponseType::Listener, ResponseType::Runtime, ResponseType::Secret}) {
    EXPECT_EQ(Names(a, type), Names(b, type));
  }
  // Listener references follow the version.
  for (const auto& [name, l] : Items<res::Listener>(b, ResponseType::Listener)) {
    EXPECT_NE(ListenerTarget(*l).second.find("-v1-"), std::string::npos) << name;
  }
}

TEST_F(Generator, TlsAddsContextsAndSecrets) {
  res::SetTlsMaterial({"CHAIN", "KEY", "CA"});
  Snapshot s = res::Generate(Params("rest", "v4", 1, 1, 1, 0, true));
  EXPECT_EQ(s.Slot(ResponseType::Secret).Version, "v4");
  EXPECT_EQ(Names(s, ResponseType::Secret), (std::vector<std::string>{"rootsecret", "tlssecret"}));
  auto secrets = Items<res::Secret>(s, ResponseType::Secret);
  const auto* tls = secrets.at("tlssecret");
  EXPECT_EQ(tls->tls_certificate().certificate_chain().inline_bytes(), "CHAIN");
  EXPECT_EQ(tls->tls_certificate().private_key().inline_bytes(), "KEY");
  EXPECT_EQ(secrets.at("rootsecret")->validation_context().trusted_ca().inline_bytes(), "CA");

  for (const auto& [name, l] : Items<res::Listener>(s, ResponseType::Listener)) {
    ASSERT_EQ(l->filter_chains_size(), 1);
    const auto& ctx = l->filter_chains(0).tls_context();
    const auto& common = ctx.common_tls_context();
    ASSERT_EQ(common.tls_certificate_sds_secret_configs_size(), 1);
    EXPECT_EQ(common.tls_certificate_sds_secret_configs(0).name(), "tlssecret");
    EXPECT_EQ(common.validation_context_sds_secret_config().name(), "rootsecret");
    // Nothing else of the context is set.
    auto bare = ctx;
    bare.mutable_common_tls_context()->clear_tls_certificate_sds_secret_configs();
    bare.mutable_common_tls_context()->clear_validation_context_sds_secret_config();
    EXPECT_EQ(bare.ByteSizeLong(), 2u) << ostrel::proto::TextForm(bare);  // empty common context
  }
  res::SetTlsMaterial({});
}

TEST_F(Generator, RuntimeLayer) {
  res::Runtime r = res::MakeRuntime("runtime-0");
  EXPECT_EQ(r.name(), "runtime-0");
  const auto& fields = r.layer().fields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.at("field-0").number_value(), 100);
  EXPECT_EQ(fields.at("field-1").string_value(), "foobar");
}

TEST_F(Generator, PrintsParameterRecord) {
  auto p = Params("ads", "", 4, 2, 2, 1);
  EXPECT_EQ(ostrel::log::Format("initial snapshot %+v", p),
            "initial snapshot {Xds:ads Version: UpstreamPort:18080 BasePort:9000 NumClusters:4 "
            "NumHTTPListeners:2 NumTCPListeners:2 NumRuntimes:1 TLS:false}");
  EXPECT_EQ(ostrel::log::Format("%v", p), "{ads  18080 9000 4 2 2 1 false}");
}

TEST(TlsMaterial, FreshPemMaterial) {
  auto a = res::NewTlsMaterial();
  ASSERT_TRUE(a.ok()) << a.status();
  auto b = res::NewTlsMaterial();
  ASSERT_TRUE(b.ok()) << b.status();
  auto starts = [](const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; };
  auto ends = [](const std::string& s, const std::string& p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
  };
  EXPECT_TRUE(starts(a->certificate_chain, "-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(ends(a->certificate_chain, "-----END CERTIFICATE-----"));
  EXPECT_TRUE(starts(a->trusted_ca, "-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(ends(a->trusted_ca, "-----END CERTIFICATE-----"));
  EXPECT_TRUE(starts(a->private_key, "-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(ends(a->private_key, "-----END RSA PRIVATE KEY-----"));
  EXPECT_NE(a->certificate_chain, a->trusted_ca);
  // Every run makes its own key.
  EXPECT_NE(a->private_key, b->private_key);

  // The leaf belongs to the key and was issued by the CA.
  auto read_cert = [](const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
  };
  X509* leaf = read_cert(a->certificate_chain);
  X509* ca = read_cert(a->trusted_ca);
  BIO* bio = BIO_new_mem_buf(a->private_key.data(), static_cast<int>(a->private_key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(leaf, nullptr);
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EXPECT_EQ(X509_check_private_key(leaf, key), 1);
  EVP_PKEY* ca_key = X509_get0_pubkey(ca);
  EXPECT_EQ(X509_verify(leaf, ca_key), 1);
  EXPECT_EQ(X509_verify(ca, ca_key), 1);
  EXPECT_EQ(X509_check_host(leaf, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ca(ca), 1);
  EXPECT_EQ(X509_check_ca(leaf), 0);
  EVP_PKEY_free(key);
  X509_free(leaf);
  X509_free(ca);
}

}  // namespace
