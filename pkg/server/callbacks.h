// Hooks through which the discovery server reports streams and fetches to
// its embedder.
#pragma once

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "ostrel/api/v2/discovery.pb.h"

namespace grpc {
class ServerContextBase;
}  // namespace grpc

namespace ostrel::server {

using DiscoveryRequest = ::ostrel::api::v2::DiscoveryRequest;
using DiscoveryResponse = ::ostrel::api::v2::DiscoveryResponse;

// The context of the call a hook is called for.
struct CallContext {
  // The gRPC call's context; nullptr for fetches that arrive through the
  // REST/JSON gateway. Valid only for the duration of the hook call.
  const grpc::ServerContextBase* grpc_context = nullptr;
};

// The six hooks of the discovery server. The whole set may be absent (a null
// pointer), then no hook is called. Hooks are called from many threads at
// once (every stream and every fetch) without any lock of the serving core
// held, so an implementation must be safe for concurrent use. Hooks may
// block; the server never calls them on a gRPC reaction thread.
class Callbacks {
 public:
  virtual ~Callbacks() = default;

  // First thing in every fetch (unary gRPC or gateway); an error ends the
  // fetch with that error.
  virtual absl::Status OnFetchRequest(const CallContext& context,
                                      const DiscoveryRequest& request) = 0;

  // After the cache produced a response and it was converted; `response` is
  // nullptr when the conversion failed.
  virtual void OnFetchResponse(const DiscoveryRequest& request,
                               const DiscoveryResponse* response) = 0;

  // Once per stream that got an id, after its watches are cancelled, on every
  // way out (also when OnStreamOpen refused the stream).
  virtual void OnStreamClosed(int64_t stream_id) = 0;

  // Once per stream before any request is handled; `type_url` is the stream's
  // default type URL (empty for the aggregated stream). An error refuses the
  // stream with that error.
  virtual absl::Status OnStreamOpen(const CallContext& context, int64_t stream_id,
                                    const std::string& type_url) = 0;

  // For each stream request after the node and type-URL rules; an error ends
  // the stream with that error.
  virtual absl::Status OnStreamRequest(int64_t stream_id, const DiscoveryRequest& request) = 0;

  // Just before a response is sent; `request` is the request its watch was
  // opened for, `response` carries its nonce. Both are valid only for the
  // call; `response` may be handed at the same time to the calls for other
  // streams that get the same bytes with the same nonce (read it only).
  virtual void OnStreamResponse(int64_t stream_id, const DiscoveryRequest& request,
                                const DiscoveryResponse& response) = 0;
};

}  // namespace ostrel::server
