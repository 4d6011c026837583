// The discovery server: state-of-the-world streams, unary fetches and the
// refusal of incremental streams for the seven discovery services, over a
// Cache, reporting through the optional Callbacks.
//
// Threading model
// ---------------
// Every gRPC method is served through gRPC's callback API, so an open stream
// holds no thread: a stream is a small state machine driven by events (a
// request read, an answer put into one of its watch queues, a write done, the
// server shutting down). The stream's work (decoding, the hooks, CreateWatch
// and cancel calls, building responses) runs on the server's worker pool,
// never on gRPC's reaction threads, and is serialised per stream: at most one
// worker runs a given stream at a time, so the per-stream state needs no lock.
// A stream handles one source at a time, picks uniformly at random among the
// ready sources, and waits for each write to finish before it handles the
// next source; a client that stops reading therefore stalls only its own
// stream. The cache delivers answers through one-slot queues whose notify
// hook only flags the stream and files it for the pool, so SetSnapshot never
// waits on a stream.
//
// Lock order: cache, node record (both in pkg/cache), stream, worker pool.
// A watch answer arrives with the cache's locks held and takes the stream's
// lock to flag it; the stream, holding its lock, hands itself to the pool.
// No lock is held while a hook runs.
//
// Streams answered with every resource of a kind of one stored snapshot
// share that answer: its encoded body (version, resources, type URL) is made
// once by the cache and written by reference, followed by each stream's own
// nonce field; the hook's message is shared likewise by the streams that
// get the same nonce.
//
// Unary fetches also run on the worker pool. Hooks may block; they then hold
// a worker, so slow hooks reduce the pool's throughput but never block gRPC.
//
// Statuses the peer sees: the server's own protocol failures keep their
// codes (UNAVAILABLE "empty request", UNAVAILABLE "<kind>s watch failed",
// INVALID_ARGUMENT "type URL is required for ADS", UNAVAILABLE "stream send
// failed", INTERNAL "grpc: error unmarshalling request: ..."), and so do the
// errors a hook returns; any other error (of the cache, an encoding, a
// conversion) reaches the peer as UNKNOWN with its message. Incremental
// streams are refused with UNKNOWN "not implemented".
#pragma once

#include <cstddef>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/cache/cache.h"
#include "pkg/server/callbacks.h"

namespace grpc {
class ServerBuilder;
}  // namespace grpc

namespace ostrel::server {

class ServerImpl;

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Generic fetch, also the gateway's entry: OnFetchRequest, the cache's
  // Fetch, the conversion and OnFetchResponse. A null request fails with
  // UNAVAILABLE "empty request".
  absl::StatusOr<DiscoveryResponse> Fetch(const CallContext& context,
                                          const DiscoveryRequest* request);

  // Per-kind fetches: overwrite the request's type_url with the kind's type
  // URL, then run Fetch. A null request fails with UNAVAILABLE "empty request".
  absl::StatusOr<DiscoveryResponse> FetchEndpoints(const CallContext& context,
                                                   DiscoveryRequest* request);
  absl::StatusOr<DiscoveryResponse> FetchClusters(const CallContext& context,
                                                  DiscoveryRequest* request);
  absl::StatusOr<DiscoveryResponse> FetchRoutes(const CallContext& context,
                                                DiscoveryRequest* request);
  absl::StatusOr<DiscoveryResponse> FetchListeners(const CallContext& context,
                                                   DiscoveryRequest* request);
  absl::StatusOr<DiscoveryResponse> FetchSecrets(const CallContext& context,
                                                 DiscoveryRequest* request);
  absl::StatusOr<DiscoveryResponse> FetchRuntime(const CallContext& context,
                                                 DiscoveryRequest* request);

  // Ends the server's lifetime: every open stream ends with status OK (after
  // cancelling its watches and OnStreamClosed), and so does every stream
  // opened afterwards as soon as it starts waiting.
  void Shutdown();

 private:
  // The way in for the services and the gateway (internal/server_impl.h).
  friend class ServerAccess;
  friend std::shared_ptr<Server> NewServer(std::shared_ptr<cache::Cache>,
                                           std::shared_ptr<Callbacks>, std::size_t);
  explicit Server(std::unique_ptr<ServerImpl> impl);
  std::unique_ptr<ServerImpl> impl_;
};

// A discovery server over `cache` (must not be null). `callbacks` may be null
// (no hooks are called). `workers` is the size of the worker pool; 0 picks
// the number of hardware threads (at least net::Executor::kMinDefaultThreads).
std::shared_ptr<Server> NewServer(std::shared_ptr<cache::Cache> cache,
                                  std::shared_ptr<Callbacks> callbacks, std::size_t workers = 0);

// Registers `server` under the seven discovery services, in the order
// aggregated, endpoint, cluster, route, listener, secret, runtime. The server
// must outlive the gRPC server built from `builder`. Turns off Abseil's
// lock-order cycle check for the process (see server.cc).
void RegisterServices(grpc::ServerBuilder& builder, Server& server);

}  // namespace ostrel::server
