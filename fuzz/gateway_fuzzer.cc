// Drives the REST/JSON gateway's request handler directly with an arbitrary
// method, target and body over a server whose cache holds one snapshot.
//
// Input: one flag byte (bit 0: no body at all, bit 1: a body that could not
// be read), then the method up to the first line break, the target up to the
// next one, and the body.
//
// Checked: every reply has one of the gateway's statuses; error replies are
// plain text ending in a line break; 304 has no body; a 200 body reads back
// as a DiscoveryResponse of the kind the path names; the path cleaning is
// idempotent and leaves no empty, "." or ".." element behind a root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/endpoint.pb.h"
#include "ostrel/api/v2/listener.pb.h"
#include "ostrel/api/v2/route.pb.h"
#include "pkg/cache/cache.h"
#include "pkg/proto/json.h"
#include "pkg/server/gateway.h"
#include "pkg/server/server.h"

namespace {

namespace v2 = ::ostrel::api::v2;
using ostrel::server::HttpGateway;

void Fail(const char* what, std::string_view detail) {
  fprintf(stderr, "gateway_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
          detail.data());
  abort();
}

struct Fixture {
  Fixture() {
    cache = ostrel::cache::NewSnapshotCache(false, nullptr, nullptr);
    auto cluster = std::make_shared<v2::Cluster>();
    cluster->set_name("c0");
    cluster->set_type(v2::Cluster::EDS);
    auto endpoint = std::make_shared<v2::ClusterLoadAssignment>();
    endpoint->set_cluster_name("c0");
    auto route = std::make_shared<v2::RouteConfiguration>();
    route->set_name("r0");
    auto listener = std::make_shared<v2::Listener>();
    listener->set_name("l0");
    // Served for the node "n" and for requests without a node.
    for (const char* node : {"n", ""}) {
      (void)cache->SetSnapshot(
          node, ostrel::cache::NewSnapshot("v1", {endpoint}, {cluster}, {route}, {listener}, {}));
    }
    server = ostrel::server::NewServer(cache, nullptr, 1);
    gateway = std::make_unique<HttpGateway>(server, nullptr);
  }
  std::shared_ptr<ostrel::cache::SnapshotCache> cache;
  std::shared_ptr<ostrel::server::Server> server;
  std::unique_ptr<HttpGateway> gateway;
};

void CheckCleanPath(const std::string& path) {
  const std::string once = ostrel::server::CleanPath(path);
  if (ostrel::server::CleanPath(once) != once) Fail("cleaning is not idempotent", path);
  if (once.empty()) Fail("cleaning gave an empty path", path);
  if (once.find("//") != std::string::npos) Fail("cleaned path holds //", once);
  if (once.size() > 1 && once.back() == '/') Fail("cleaned path ends with /", once);
  if (once.front() == '/') {
    for (std::string_view bad : {"/./", "/../"}) {
      if ((once + "/").find(bad) != std::string::npos) Fail("cleaned path holds . or ..", once);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  ostrel::net::HttpRequest request;
  std::size_t nl = rest.find('\n');
  request.method = std::string(rest.substr(0, nl));
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  nl = rest.find('\n');
  request.target = std::string(rest.substr(0, nl));
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (flags & 2) {
    request.body_error = "body limit exceeded";
  } else if (!(flags & 1)) {
    request.body = std::string(rest);
  }

  const auto path = ostrel::server::TargetPath(request.target);
  if (path) CheckCleanPath(*path);
  CheckCleanPath(request.target);

  ostrel::net::HttpReply reply;
  fixture->gateway->ServeHTTP(request, &reply);
  // A shared body takes the place of the reply's own; never both.
  if (reply.shared_body) {
    if (!reply.body.empty()) Fail("shared body beside an own body", reply.body);
    reply.body = *reply.shared_body;
  }

  switch (reply.status) {
    case 200: {
      v2::DiscoveryResponse response;
      if (!ostrel::proto::FromJson(reply.body, &response).ok())
        Fail("200 body is not a response", reply.body);
      std::string_view want =
          path ? HttpGateway::PathTypeURL(ostrel::server::CleanPath(*path)) : std::string_view();
      if (want.empty() || response.type_url() != want) Fail("200 for another kind", reply.body);
      break;
    }
    case 304:
      if (!reply.body.empty()) Fail("304 with a body", reply.body);
      break;
    case 400:
    case 404:
    case 500: {
      const std::string* type = reply.FindHeader("Content-Type");
      if (!type || *type != "text/plain; charset=utf-8")
        Fail("error reply not plain text", reply.body);
      if (reply.body.empty() || reply.body.back() != '\n')
        Fail("error body without line break", reply.body);
      break;
    }
    default: Fail("unexpected status", std::to_string(reply.status));
  }
  return 0;
}
