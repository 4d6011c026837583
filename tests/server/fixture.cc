#include "fixture.h"

#include <grpc/grpc.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ostrel/api/v2/auth/cert.pb.h"
#include "ostrel/api/v2/route.pb.h"
#include "ostrel/service/discovery/v2/rtds.pb.h"

namespace pkg::server::testing {

// Keeps the gRPC library initialised for the whole test run, so that tearing
// down one test's server does not shut the library's threads down (which can
// take seconds) only to start them again for the next test.
[[maybe_unused]] const bool kGrpcKeptAlive = (grpc_init(), true);

std::vector<std::string> ResourceNames(const DiscoveryResponse& response) {
  std::vector<std::string> names;
  for (const auto& any : response.resources()) {
    std::unique_ptr<google::protobuf::Message> m;
    switch (cache::GetResponseType(any.type_url())) {
      case cache::ResponseType::Endpoint:
        m = std::make_unique<ostrel::api::v2::ClusterLoadAssignment>();
        break;
      case cache::ResponseType::Cluster:
        m = std::make_unique<ostrel::api::v2::Cluster>();
        break;
      case cache::ResponseType::Listener:
        m = std::make_unique<ostrel::api::v2::Listener>();
        break;
      case cache::ResponseType::Route:
        m = std::make_unique<ostrel::api::v2::RouteConfiguration>();
        break;
      default:
        names.push_back("?" + any.type_url());
        continue;
    }
    if (!m->ParseFromString(any.value())) {
      names.push_back("!undecodable");
      continue;
    }
    names.push_back(cache::GetResourceName(m.get()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

HttpResult HttpCall(uint16_t port, const std::string& method, const std::string& target,
                    const std::string* body) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket socket(io);
  beast::error_code connect_error;
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), connect_error);
  if (connect_error) return {-1, connect_error.message(), {}};
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  if (http::string_to_verb(method) == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, "127.0.0.1");
  if (body) {
    req.body() = *body;
    req.prepare_payload();
    req.set(http::field::content_length, std::to_string(body->size()));
  }
  beast::error_code write_error;
  http::write(socket, req, write_error);  // the server may answer before reading it all
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  parser.skip(method == "HEAD");
  beast::error_code ec;
  http::read(socket, buffer, parser, ec);
  HttpResult out;
  if (ec) {
    out.status = -1;
    out.body = ec.message();
    return out;
  }
  const auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  for (const auto& field : res) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    out.headers[name] = std::string(field.value());
  }
  return out;
}

}  // namespace pkg::server::testing
