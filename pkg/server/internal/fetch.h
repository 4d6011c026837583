// What the gateway uses of the discovery server: the generic fetch with a
// conversion of its own, and the recognition of a fetch whose version is
// current. Internal to pkg/server.
#pragma once

#include <cstdint>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/cache/response_queue.h"
#include "pkg/server/callbacks.h"

namespace ostrel::server {

class Server;

// The cache's answer to a fetch, before it is converted.
using Answer = cache::Response;

// Turns the answer into the response that OnFetchResponse sees, or gives the
// conversion error. The response must stay valid until the fetch returns.
// `hooks` says whether a hook will see it; when it is false the converter
// may give null.
using FetchConverter =
    absl::FunctionRef<absl::StatusOr<const DiscoveryResponse*>(const Answer& answer, bool hooks)>;

// The generic fetch with the conversion left to `convert`: OnFetchRequest,
// the cache's Fetch, `convert`, OnFetchResponse. Gives the first error; a
// null request fails with UNAVAILABLE "empty request".
absl::Status FetchWith(Server& server, const CallContext& context, const DiscoveryRequest* request,
                       FetchConverter convert);

// The cache's FetchGeneration when a fetch of the server runs no hooks (so
// that a repeated request may be given its earlier reply while the count
// stays the same, with nothing else to see it), else 0.
uint64_t FetchGeneration(Server& server);

// True when a fetch failed because the requester's version is current.
bool IsVersionCurrent(const absl::Status& status);

}  // namespace ostrel::server
