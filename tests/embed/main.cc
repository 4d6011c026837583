// A program of another project built on the library (see scripts/test-embed):
// one validated cluster in one snapshot, the discovery services on a gRPC
// server and the REST/JSON gateway, both on ports the system picks, then one
// fetch over each. Exits 0 when both fetches return the snapshot's cluster.
#include <cstdio>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ostrel/api/v2/cds.grpc.pb.h"
#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/cluster.validation.h"
#include "pkg/cache/cache.h"
#include "pkg/server/gateway.h"
#include "pkg/server/server.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "embed: %s\n", what.c_str());
  return 1;
}

// POSTs `body` to the gateway; the status and the reply body.
std::pair<int, std::string> Post(uint16_t port, const std::string& target,
                                 const std::string& body) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> request(http::verb::post, target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> reply;
  http::read(socket, buffer, reply);
  return {reply.result_int(), reply.body()};
}

}  // namespace

int main() {
  using ostrel::api::v2::Cluster;

  // A validator rejects what the schema's rules forbid...
  Cluster unnamed;
  if (!ostrel::api::v2::Validate(unnamed))
    return Fail("a cluster without a name passed validation");
  // ...and passes the cluster served here.
  auto cluster = std::make_shared<Cluster>();
  cluster->set_name("backend");
  cluster->mutable_connect_timeout()->set_seconds(1);
  if (auto error = ostrel::api::v2::Validate(*cluster)) return Fail(error->Error());

  auto cache = ostrel::cache::NewSnapshotCache(false, nullptr, nullptr);
  auto stored =
      cache->SetSnapshot("embedded", ostrel::cache::NewSnapshot("v1", {}, {cluster}, {}, {}, {}));
  if (!stored.ok()) return Fail(stored.ToString());

  auto server = ostrel::server::NewServer(cache, nullptr);
  grpc::ServerBuilder builder;
  int grpc_port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpc_port);
  ostrel::server::RegisterServices(builder, *server);
  std::unique_ptr<grpc::Server> grpc_server = builder.BuildAndStart();
  if (!grpc_server || grpc_port == 0) return Fail("the gRPC server did not start");
  auto gateway = ostrel::server::StartGateway(0, server, nullptr);
  if (!gateway.ok()) return Fail(gateway.status().ToString());

  ostrel::api::v2::DiscoveryRequest request;
  request.mutable_node()->set_id("embedded");
  auto stub = ostrel::api::v2::ClusterDiscoveryService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  ostrel::api::v2::DiscoveryResponse response;
  grpc::Status status = stub->FetchClusters(&context, request, &response);
  if (!status.ok()) return Fail("gRPC fetch: " + status.error_message());
  Cluster fetched;
  if (response.version_info() != "v1" || response.resources_size() != 1 ||
      !response.resources(0).UnpackTo(&fetched) || fetched.name() != "backend") {
    return Fail("gRPC fetch answered " + response.ShortDebugString());
  }

  auto [code, body] =
      Post((*gateway)->port(), "/v2/discovery:clusters", R"({"node":{"id":"embedded"}})");
  if (code != 200 || body.find(R"("version_info":"v1")") == std::string::npos ||
      body.find(R"("name":"backend")") == std::string::npos) {
    return Fail("gateway fetch answered " + std::to_string(code) + ": " + body);
  }

  gateway->reset();
  server->Shutdown();
  grpc_server->Shutdown();
  std::printf("embed: one snapshot served, one gRPC and one gateway fetch answered\n");
  return 0;
}
