#include "pkg/server/gateway.h"

#include <array>
#include <atomic>
#include <utility>

#include "pkg/cache/resource.h"
#include "pkg/proto/json.h"
#include "pkg/server/internal/fetch.h"
#include "pkg/server/internal/gateway_json.h"
#include "pkg/server/internal/json_depth.h"
#include "pkg/server/internal/wire.h"

namespace ostrel::server {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reply to a fetch that failed: every failure of the gateway's fetch
// reaches the client here.
void FetchFailureReply(const absl::Status& fetched, net::HttpReply* reply) {
  if (IsVersionCurrent(fetched)) {
    reply->status = 304;
    reply->body.clear();
    return;
  }
  ErrorReply(reply, 500, "fetch error: " + std::string(fetched.message()));
}

// The last few request bodies a serving thread decoded, each with the
// request it gave (type URL set): clients that poll the gateway send the same
// body again and again, and a repeated one then costs a comparison instead
// of a JSON decode. Decoding is a pure function of the body's bytes, so a
// kept request is exactly what decoding again would give. Only bodies that
// decoded, of at most kMaxBody bytes, are kept; kEntries per thread.
class DecodedRequests {
 public:
  static constexpr std::size_t kEntries = 8;
  static constexpr std::size_t kMaxBody = 4096;

  // The request kept for this body at this type URL, or null.
  std::shared_ptr<const DiscoveryRequest> Find(std::string_view type_url,
                                               std::string_view body) const {
    for (const Entry& e : entries_) {
      if (e.request && e.body == body && e.type_url == type_url) return e.request;
    }
    return nullptr;
  }

  // Keeps a decoded request in place of the oldest one.
  void Keep(std::string_view type_url, std::string_view body,
            std::shared_ptr<const DiscoveryRequest> request) {
    if (body.size() > kMaxBody) return;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    e.type_url = type_url;
    e.body.assign(body.data(), body.size());
    e.request = std::move(request);
  }

  // This thread's set.
  static DecodedRequests& OfThisThread() {
    thread_local DecodedRequests requests;
    return requests;
  }

 private:
  struct Entry {
    std::string_view type_url;  // one of the static type URLs
    std::string body;
    std::shared_ptr<const DiscoveryRequest> request;
  };
  std::array<Entry, kEntries> entries_;
  std::size_t next_ = 0;
};

// The request a body gives at this type URL, or the reason it gives none.
absl::StatusOr<std::shared_ptr<const DiscoveryRequest>> DecodeRequest(std::string_view type_url,
                                                                      std::string_view body) {
  DecodedRequests& kept = DecodedRequests::OfThisThread();
  if (auto request = kept.Find(type_url, body)) return request;
  auto decoded = std::make_shared<DiscoveryRequest>();
  absl::StatusOr<std::string_view> value = FirstJsonValue(body);
  absl::Status s = value.ok() ? proto::FromJson(*value, decoded.get()) : value.status();
  if (!s.ok()) return s;
  decoded->set_type_url(std::string(type_url));
  kept.Keep(type_url, body, decoded);
  return decoded;
}

// The last few 200 replies a serving thread gave to fetches without hooks,
// each with the decoded request (as DecodedRequests keeps it: one object per
// body and type URL), the gateway and the cache generation it was given at.
// A request that is the very same object, at the same gateway and
// generation, would be answered the same by the cache, so its reply is
// given again without a fetch. Only short replies are kept, each as a copy
// of this thread's own: what the memo holds stays small (kEntries *
// kMaxBody per thread, whatever the snapshots), and the threads that give
// one hot reply do not all count references on one shared object. A long
// reply costs its writing more than its fetch anyway.
class RepeatedReplies {
 public:
  static constexpr std::size_t kEntries = 4;
  static constexpr std::size_t kMaxBody = 8192;

  // The reply kept for this request, or null.
  std::shared_ptr<const std::string> Find(uint64_t gateway, uint64_t generation,
                                          const DiscoveryRequest* request) const {
    if (generation == 0) return nullptr;
    for (const Entry& e : entries_) {
      if (e.request.get() == request && e.gateway == gateway && e.generation == generation) {
        return e.body;
      }
    }
    return nullptr;
  }

  void Keep(uint64_t gateway, uint64_t generation, std::shared_ptr<const DiscoveryRequest> request,
            const std::shared_ptr<const std::string>& body) {
    if (generation == 0 || !body || body->size() > kMaxBody) return;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    e.gateway = gateway;
    e.generation = generation;
    e.request = std::move(request);
    e.body = std::make_shared<const std::string>(*body);
  }

  static RepeatedReplies& OfThisThread() {
    thread_local RepeatedReplies replies;
    return replies;
  }

 private:
  struct Entry {
    uint64_t gateway = 0;
    uint64_t generation = 0;
    std::shared_ptr<const DiscoveryRequest> request;
    std::shared_ptr<const std::string> body;
  };
  std::array<Entry, kEntries> entries_;
  std::size_t next_ = 0;
};

uint64_t NextGatewayId() {
  static std::atomic<uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

void ErrorReply(net::HttpReply* reply, int status, std::string_view text) {
  reply->status = status;
  reply->SetHeader("Content-Type", "text/plain; charset=utf-8");
  reply->SetHeader("X-Content-Type-Options", "nosniff");
  reply->body.assign(text.data(), text.size());
  reply->body.push_back('\n');
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." kept in an unrooted path
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k].data(), parts[k].size());
  }
  if (out.empty()) return ".";
  return out;
}

std::optional<std::string> TargetPath(std::string_view target) {
  std::size_t q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  // Absolute form: scheme "://" authority path.
  if (std::size_t s = target.find("://"); s != std::string_view::npos && target.front() != '/') {
    std::size_t p = target.find('/', s + 3);
    target = p == std::string_view::npos ? std::string_view("/") : target.substr(p);
  }
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out.push_back(target[i]);
      continue;
    }
    if (i + 2 >= target.size()) return std::nullopt;
    int hi = HexValue(target[i + 1]);
    int lo = HexValue(target[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

HttpGateway::HttpGateway(std::shared_ptr<Server> server, std::shared_ptr<log::Logger> log)
    : server_(std::move(server)),
      log_(std::move(log)),
      json_(std::make_shared<GatewayJsonCache>()),
      id_(NextGatewayId()) {}

std::string_view HttpGateway::PathTypeURL(std::string_view cleaned_path) {
  if (cleaned_path == "/v2/discovery:clusters") return cache::ClusterTypeURL;
  if (cleaned_path == "/v2/discovery:endpoints") return cache::EndpointTypeURL;
  if (cleaned_path == "/v2/discovery:listeners") return cache::ListenerTypeURL;
  if (cleaned_path == "/v2/discovery:routes") return cache::RouteTypeURL;
  if (cleaned_path == "/v2/discovery:secrets") return cache::SecretTypeURL;
  return {};
}

void HttpGateway::ServeHTTP(const net::HttpRequest& request, net::HttpReply* reply) const {
  // A target that is exactly a served path (no query, escape or authority)
  // is its own clean path; any other is decoded and cleaned first.
  std::string_view type_url = PathTypeURL(request.target);
  if (type_url.empty()) {
    std::optional<std::string> path = TargetPath(request.target);
    if (path) type_url = PathTypeURL(CleanPath(*path));
  }
  if (type_url.empty()) {
    ErrorReply(reply, 404, "no endpoint");
    return;
  }
  if (!request.body_error.empty()) {
    ErrorReply(reply, 400, "cannot read body");
    return;
  }
  if (!request.body) {
    ErrorReply(reply, 400, "empty body");
    return;
  }
  absl::StatusOr<std::shared_ptr<const DiscoveryRequest>> discovery =
      DecodeRequest(type_url, *request.body);
  if (!discovery.ok()) {
    ErrorReply(reply, 400, "cannot parse JSON body: " + std::string(discovery.status().message()));
    return;
  }
  // Read before the fetch: a change during it makes the reply's generation
  // old at once, never a later reply's stale.
  const uint64_t generation = FetchGeneration(*server_);
  RepeatedReplies& repeated = RepeatedReplies::OfThisThread();
  if (auto body = repeated.Find(id_, generation, discovery->get())) {
    Reply200(std::move(body), reply);
    return;
  }
  // Either the reply kept for the answer, or the response converted and
  // printed now; each stays alive here until the fetch has returned.
  std::shared_ptr<const JsonReply> kept;
  std::shared_ptr<DiscoveryResponse> made;
  std::shared_ptr<std::string> json;
  absl::Status printed;
  absl::Status fetched =
      FetchWith(*server_, CallContext{}, discovery->get(),
                [&](const Answer& answer, bool hooks) -> absl::StatusOr<const DiscoveryResponse*> {
                  kept = json_->Find(answer, type_url, hooks);
                  if (kept) return kept->message.get();
                  made = std::make_shared<DiscoveryResponse>();
                  if (absl::Status s = FillResponse(answer, type_url, made.get()); !s.ok())
                    return s;
                  json = std::make_shared<std::string>();
                  printed = proto::ToJson(*made, json.get());
                  if (printed.ok()) json_->Insert(answer, type_url, hooks ? made : nullptr, json);
                  return made.get();
                });
  if (!fetched.ok()) {
    FetchFailureReply(fetched, reply);
    return;
  }
  if (!printed.ok()) {
    ErrorReply(reply, 500, "marshal error: " + std::string(printed.message()));
    return;
  }
  std::shared_ptr<const std::string> body = kept ? kept->json : std::move(json);
  repeated.Keep(id_, generation, *std::move(discovery), body);
  Reply200(std::move(body), reply);
}

void HttpGateway::Reply200(std::shared_ptr<const std::string> body, net::HttpReply* reply) const {
  reply->status = 200;
  reply->shared_body = std::move(body);
  if (log_) {
    std::shared_ptr<log::Logger> log = log_;
    reply->on_write_error = [log](const std::string& error) {
      log->Errorf("gateway error: %v", error);
    };
  }
}

absl::StatusOr<std::unique_ptr<net::HttpServer>> StartGateway(uint64_t port,
                                                              std::shared_ptr<Server> server,
                                                              std::shared_ptr<log::Logger> log) {
  auto gateway = std::make_shared<HttpGateway>(std::move(server), std::move(log));
  return net::HttpServer::Start(port,
                                [gateway](const net::HttpRequest& request, net::HttpReply* reply) {
                                  gateway->ServeHTTP(request, reply);
                                });
}

}  // namespace ostrel::server
