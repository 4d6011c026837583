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
// request it gave (type URL set) and the last 200 reply the thread gave that
// request without hooks. Clients that poll the gateway send the same body
// again and again: a repeated one then costs a comparison instead of a JSON
// decode, and no fetch either while the gateway and the cache's fetch
// generation are those of its reply. Decoding is a pure function of the
// body's bytes, so a kept request is exactly what decoding again would give,
// and the cache answers it the same while its generation stays.
//
// Only bodies that decoded, of at most kMaxBody bytes, are kept, kEntries per
// thread, each with a reply of at most kMaxReply bytes kept as a copy of the
// thread's own: what a thread holds stays small whatever the snapshots, and
// the threads that give one hot reply do not all count references on one
// shared object. A long reply costs its writing more than its fetch anyway.
class RecentRequests {
 public:
  static constexpr std::size_t kEntries = 8;
  static constexpr std::size_t kMaxBody = 4096;
  static constexpr std::size_t kMaxReply = 8192;

  class Entry {
   public:
    const std::shared_ptr<const DiscoveryRequest>& request() const { return request_; }

    // The reply kept for this request at `gateway` and `generation`, or null
    // (always for generation 0: the cache keeps no count).
    std::shared_ptr<const std::string> Reply(uint64_t gateway, uint64_t generation) const {
      if (generation == 0 || gateway != gateway_ || generation != generation_) return nullptr;
      return reply_;
    }

    // Keeps the reply given to `answered` at `gateway` and `generation`,
    // unless the entry holds another request by now, the generation is 0 or
    // the reply is long.
    void KeepReply(const DiscoveryRequest* answered, uint64_t gateway, uint64_t generation,
                   const std::string& reply) {
      if (request_.get() != answered || generation == 0 || reply.size() > kMaxReply) return;
      gateway_ = gateway;
      generation_ = generation;
      reply_ = std::make_shared<const std::string>(reply);
    }

   private:
    friend class RecentRequests;
    std::string_view type_url_;  // one of the static type URLs
    std::string body_;
    std::shared_ptr<const DiscoveryRequest> request_;  // null: an unused entry
    uint64_t gateway_ = 0;
    uint64_t generation_ = 0;
    std::shared_ptr<const std::string> reply_;
  };

  // The entry kept for this body at this type URL, or null.
  Entry* Find(std::string_view type_url, std::string_view body) {
    for (Entry& e : entries_) {
      if (e.request_ && e.body_ == body && e.type_url_ == type_url) return &e;
    }
    return nullptr;
  }

  // Keeps a decoded request, without a reply, in place of the oldest entry;
  // null when the body is too long to keep.
  Entry* Keep(std::string_view type_url, std::string_view body,
              std::shared_ptr<const DiscoveryRequest> request) {
    if (body.size() > kMaxBody) return nullptr;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    e = Entry{};
    e.type_url_ = type_url;
    e.body_.assign(body.data(), body.size());
    e.request_ = std::move(request);
    return &e;
  }

  // This thread's set.
  static RecentRequests& OfThisThread() {
    thread_local RecentRequests requests;
    return requests;
  }

 private:
  std::array<Entry, kEntries> entries_;
  std::size_t next_ = 0;
};

// A decoded request, with this thread's entry for its body (null when the
// body is too long to keep).
struct DecodedRequest {
  std::shared_ptr<const DiscoveryRequest> request;
  RecentRequests::Entry* entry = nullptr;
};

// The request a body gives at this type URL, or the reason it gives none.
absl::StatusOr<DecodedRequest> DecodeRequest(std::string_view type_url, std::string_view body) {
  RecentRequests& recent = RecentRequests::OfThisThread();
  if (RecentRequests::Entry* entry = recent.Find(type_url, body)) {
    return DecodedRequest{entry->request(), entry};
  }
  auto decoded = std::make_shared<DiscoveryRequest>();
  absl::StatusOr<std::string_view> value = FirstJsonValue(body);
  absl::Status s = value.ok() ? proto::FromJson(*value, decoded.get()) : value.status();
  if (!s.ok()) return s;
  decoded->set_type_url(std::string(type_url));
  RecentRequests::Entry* entry = recent.Keep(type_url, body, decoded);
  return DecodedRequest{std::move(decoded), entry};
}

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
  absl::StatusOr<DecodedRequest> decoded = DecodeRequest(type_url, *request.body);
  if (!decoded.ok()) {
    ErrorReply(reply, 400, "cannot parse JSON body: " + std::string(decoded.status().message()));
    return;
  }
  const DiscoveryRequest* discovery = decoded->request.get();
  // Read before the fetch: a change during it makes the reply's generation
  // old at once, never a later reply's stale.
  const uint64_t generation = FetchGeneration(*server_);
  if (decoded->entry) {
    if (auto body = decoded->entry->Reply(id_, generation)) {
      Reply200(std::move(body), reply);
      return;
    }
  }
  // Either the reply kept for the answer, or the response converted and
  // printed now; each stays alive here until the fetch has returned.
  std::shared_ptr<const JsonReply> kept;
  std::shared_ptr<DiscoveryResponse> made;
  std::shared_ptr<std::string> json;
  absl::Status printed;
  absl::Status fetched =
      FetchWith(*server_, CallContext{}, discovery,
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
  if (decoded->entry) decoded->entry->KeepReply(discovery, id_, generation, *body);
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
