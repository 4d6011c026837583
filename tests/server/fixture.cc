#include "fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ostrel/api/v2/auth/cert.pb.h"
#include "ostrel/api/v2/route.pb.h"
#include "ostrel/service/discovery/v2/rtds.pb.h"
#include "tests/support/grpc_init.h"

namespace ostrel::server::testing {

// Keeps the gRPC library initialised for the whole test run, so that tearing
// down one test's server does not shut the library's threads down (which can
// take seconds) only to start them again for the next test.
[[maybe_unused]] const bool kGrpcKeptAlive = (test_support::KeepGrpcInitialized(), true);

std::vector<std::string> ResourceNames(const DiscoveryResponse& response) {
  std::vector<std::string> names;
  for (const auto& any : response.resources()) {
    std::unique_ptr<google::protobuf::Message> m;
    switch (cache::GetResponseType(any.type_url())) {
      case cache::ResponseType::Endpoint:
        m = std::make_unique<ostrel::api::v2::ClusterLoadAssignment>();
        break;
      case cache::ResponseType::Cluster: m = std::make_unique<ostrel::api::v2::Cluster>(); break;
      case cache::ResponseType::Listener: m = std::make_unique<ostrel::api::v2::Listener>(); break;
      case cache::ResponseType::Route:
        m = std::make_unique<ostrel::api::v2::RouteConfiguration>();
        break;
      default: names.push_back("?" + any.type_url()); continue;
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

namespace {

// The nine header bytes are a 24-bit length, type, flags and a 32-bit stream id, high byte first;
// each cast keeps the low eight bits. A payload of 300 bytes gives the length bytes 00 01 2C.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  const auto n = static_cast<uint32_t>(payload.size());
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  return f + payload;
}

// A header field as a literal without indexing, with a literal name.
std::string Literal(const std::string& name, const std::string& value) {
  std::string out(1, '\0');
  // HPACK keeps a length in seven bits, the top bit being clear for text without Huffman coding.
  // The value 127 announces further length bytes, so a name or value may have at most 126 bytes
  // here.
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(value.size());
  return out + value;
}

bool SendAll(int fd, const std::string& bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error; by default SIGPIPE would
    // end the whole test process.
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool RecvAll(int fd, char* out, std::size_t size) {
  for (std::size_t off = 0; off < size;) {
    const ssize_t n = ::recv(fd, out + off, size - off, 0);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RawH2Result RawH2Call(uint16_t port, const std::string& path, const std::string* data) {
  RawH2Result result;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return result;
  // Only a guard against a hang.
  timeval patience{static_cast<time_t>(kPatience.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return result;
  }
  constexpr uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kGoaway = 7,
                    kContinuation = 9;
  constexpr uint8_t kEndStream = 1, kEndHeaders = 4, kAck = 1;
  // :method POST and :scheme http from the static table, the rest as literals.
  const std::string block = std::string("\x83\x86", 2) + Literal(":path", path) +
                            Literal(":authority", "127.0.0.1") +
                            Literal("content-type", "application/grpc") + Literal("te", "trailers");
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out += Frame(kSettings, 0, 0, "");
  out += Frame(kHeaders, data ? kEndHeaders : kEndHeaders | kEndStream, 1, block);
  if (data) out += Frame(kData, kEndStream, 1, *data);
  if (!SendAll(fd, out)) {
    ::close(fd);
    return result;
  }
  for (;;) {
    char head[9];
    if (!RecvAll(fd, head, sizeof head)) break;
    const std::size_t length = (static_cast<uint8_t>(head[0]) << 16) |
                               (static_cast<uint8_t>(head[1]) << 8) | static_cast<uint8_t>(head[2]);
    const auto type = static_cast<uint8_t>(head[3]);
    const auto flags = static_cast<uint8_t>(head[4]);
    const uint32_t stream = ((static_cast<uint8_t>(head[5]) & 0x7Fu) << 24) |
                            (static_cast<uint8_t>(head[6]) << 16) |
                            (static_cast<uint8_t>(head[7]) << 8) | static_cast<uint8_t>(head[8]);
    std::string payload(length, '\0');
    if (!RecvAll(fd, payload.data(), length)) break;
    if (type == kSettings && !(flags & kAck)) SendAll(fd, Frame(kSettings, kAck, 0, ""));
    if (type == kGoaway || (stream == 1 && type == kRst)) {
      result.ended = true;
      break;
    }
    if (stream != 1) continue;
    if (type == kHeaders || type == kContinuation) result.headers += payload;
    if ((type == kHeaders || type == kData) && (flags & kEndStream)) {
      result.ended = true;
      break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace ostrel::server::testing
