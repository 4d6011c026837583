// The seven registered discovery services. Every method is a raw callback
// method: requests arrive as bytes (decoded with the binding's decoder) and
// responses leave as bytes built from the resources' shared encodings.
#include <memory>
#include <vector>

#include "ostrel/api/v2/cds.grpc.pb.h"
#include "ostrel/api/v2/eds.grpc.pb.h"
#include "ostrel/api/v2/lds.grpc.pb.h"
#include "ostrel/api/v2/rds.grpc.pb.h"
#include "ostrel/service/discovery/v2/ads.grpc.pb.h"
#include "ostrel/service/discovery/v2/rtds.grpc.pb.h"
#include "ostrel/service/discovery/v2/sds.grpc.pb.h"
#include "pkg/server/internal/server_impl.h"

namespace ostrel::server {
namespace {

using Bytes = grpc::ByteBuffer;
using BidiReactor = grpc::ServerBidiReactor<Bytes, Bytes>;
using grpc::CallbackServerContext;
using grpc::ServerUnaryReactor;

namespace v2 = ::ostrel::api::v2;
namespace dv2 = ::ostrel::service::discovery::v2;

using AdsBase = dv2::AggregatedDiscoveryService::WithRawCallbackMethod_StreamAggregatedResources<
    dv2::AggregatedDiscoveryService::WithRawCallbackMethod_DeltaAggregatedResources<
        dv2::AggregatedDiscoveryService::Service>>;
class AggregatedService final : public AdsBase {
 public:
  explicit AggregatedService(ServerImpl* impl) : impl_(impl) {}
  BidiReactor* StreamAggregatedResources(CallbackServerContext* c) override {
    // The second argument is the type URL for requests that name none; StreamLoop::HandleRequest
    // ends the stream with kInvalidArgument when that default is empty too.
    return impl_->OpenStream(c, "");
  }
  BidiReactor* DeltaAggregatedResources(CallbackServerContext*) override {
    // The context is dropped, so the refusal cannot depend on the call. A reactor must still be
    // returned, because gRPC drives the call through it.
    return impl_->RefuseDelta();
  }

 private:
  // Not owned: the service only forwards to it, so it must outlive the calls that gRPC can still
  // deliver here.
  ServerImpl* impl_;
};

// A per-kind service: its stream, delta and fetch methods.
#define OSTREL_KIND_SERVICE(Name, Svc, Stream, Delta, FetchOp, TypeURL) \
  using Name##Base = Svc::WithRawCallbackMethod_##Stream< \
      Svc::WithRawCallbackMethod_##Delta<Svc::WithRawCallbackMethod_##FetchOp<Svc::Service>>>; \
  class Name final : public Name##Base { \
   public: \
    explicit Name(ServerImpl* impl) : impl_(impl) {} \
    BidiReactor* Stream(CallbackServerContext* c) override { \
      return impl_->OpenStream(c, TypeURL); \
    } \
    BidiReactor* Delta(CallbackServerContext*) override { return impl_->RefuseDelta(); } \
    ServerUnaryReactor* FetchOp(CallbackServerContext* c, const Bytes* in, Bytes* out) override { \
      return impl_->OpenFetch(c, in, out, TypeURL); \
    } \
\
   private: \
    ServerImpl* impl_; \
  };

// The method names must match the generated ones, since the macro pastes them into the
// WithRawCallbackMethod_ wrappers and overrides them; a mismatched type URL, by contrast, still
// compiles. For streams the URL is a default, not a filter: a request on StreamEndpoints without a
// type URL gets EndpointTypeURL, while one naming the cluster URL keeps it and is handled as a
// cluster request. StreamLoop holds the URL as a view, not a copy.
OSTREL_KIND_SERVICE(EndpointService, v2::EndpointDiscoveryService, StreamEndpoints, DeltaEndpoints,
                    FetchEndpoints, cache::EndpointTypeURL)
OSTREL_KIND_SERVICE(ClusterService, v2::ClusterDiscoveryService, StreamClusters, DeltaClusters,
                    FetchClusters, cache::ClusterTypeURL)
OSTREL_KIND_SERVICE(RouteService, v2::RouteDiscoveryService, StreamRoutes, DeltaRoutes, FetchRoutes,
                    cache::RouteTypeURL)
OSTREL_KIND_SERVICE(ListenerService, v2::ListenerDiscoveryService, StreamListeners, DeltaListeners,
                    FetchListeners, cache::ListenerTypeURL)
OSTREL_KIND_SERVICE(SecretService, dv2::SecretDiscoveryService, StreamSecrets, DeltaSecrets,
                    FetchSecrets, cache::SecretTypeURL)
OSTREL_KIND_SERVICE(RuntimeService, dv2::RuntimeDiscoveryService, StreamRuntime, DeltaRuntime,
                    FetchRuntime, cache::RuntimeTypeURL)

#undef OSTREL_KIND_SERVICE

}  // namespace

// The constructors only store the pointer, so nothing is called on impl here. The returned vector
// owns the services but not impl.
std::vector<std::unique_ptr<grpc::Service>> MakeServices(ServerImpl* impl) {
  std::vector<std::unique_ptr<grpc::Service>> services;
  // Position in the vector is the registration order, with the aggregated service first. A class
  // added above reaches the caller only once it is also pushed here.
  services.push_back(std::make_unique<AggregatedService>(impl));
  services.push_back(std::make_unique<EndpointService>(impl));
  services.push_back(std::make_unique<ClusterService>(impl));
  services.push_back(std::make_unique<RouteService>(impl));
  services.push_back(std::make_unique<ListenerService>(impl));
  services.push_back(std::make_unique<SecretService>(impl));
  services.push_back(std::make_unique<RuntimeService>(impl));
  return services;
}

}  // namespace ostrel::server
