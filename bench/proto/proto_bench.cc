// Encode and decode of large resources: the binding against protobuf's own
// generated serializer and parser.
#include <benchmark/benchmark.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/discovery.pb.h"
#include "ostrel/api/v2/route.pb.h"
#include "pkg/proto/binding.h"

namespace {

using google::protobuf::Message;

// Routes carry misordered oneofs (Route.action, RouteMatch.path_specifier,
// RouteAction.cluster_specifier), so the binding must reorder their bytes.
ostrel::api::v2::RouteConfiguration Routes(int hosts, int routes) {
  ostrel::api::v2::RouteConfiguration rc;
  rc.set_name("local_route");
  for (int h = 0; h < hosts; ++h) {
    auto* vh = rc.add_virtual_hosts();
    vh->set_name("host-" + std::to_string(h));
    vh->add_domains("host-" + std::to_string(h) + ".example.com");
    vh->add_domains("*");
    for (int r = 0; r < routes; ++r) {
      auto* route = vh->add_routes();
      route->set_name("route-" + std::to_string(r));
      route->mutable_match()->set_prefix("/p" + std::to_string(r));
      route->mutable_match()->mutable_case_sensitive()->set_value(true);
      auto* action = route->mutable_route();
      action->set_cluster("cluster-" + std::to_string(r));
      action->mutable_timeout()->set_seconds(15);
      (*route->mutable_metadata()->mutable_filter_metadata())["f"]
          .mutable_fields()
          ->
          operator[]("k")
          .set_string_value("v");
    }
  }
  return rc;
}

// A response of packed resources: no oneof reorders its bytes.
ostrel::api::v2::DiscoveryResponse Response(int n) {
  ostrel::api::v2::DiscoveryResponse resp;
  resp.set_version_info("v1");
  resp.set_type_url("type.googleapis.com/ostrel.api.v2.RouteConfiguration");
  resp.set_nonce("1");
  // Built once and serialized into each resource, so `n` changes the number of packed copies, not
  // their content. Each copy holds 4 hosts with 10 routes, 40 routes in all.
  const auto rc = Routes(4, 10);
  for (int i = 0; i < n; ++i) {
    auto* any = resp.add_resources();
    any->set_type_url(resp.type_url());
    rc.SerializeToString(any->mutable_value());
  }
  return resp;
}

// protobuf's fastest deterministic path: size once, write into the buffer.
std::string Generated(const Message& m) {
  std::string out;
  // ByteSizeLong does more than return the size: it stores the sizes of nested messages, which
  // SerializeWithCachedSizes then relies on. The message must not change between the two calls.
  const size_t size = m.ByteSizeLong();
  out.resize(size);
  google::protobuf::io::ArrayOutputStream aos(out.data(), static_cast<int>(size));
  google::protobuf::io::CodedOutputStream cos(&aos);
  // Makes map entries come out in sorted key order; the route metadata contains maps.
  cos.SetSerializationDeterministic(true);
  m.SerializeWithCachedSizes(&cos);
  return out;
}

void EncodeGenerated(benchmark::State& state, const Message& m) {
  for (auto _ : state) {
    // A new string per iteration, as in EncodeBinding, so both timings include allocating the
    // output.
    std::string out = Generated(m);
    benchmark::DoNotOptimize(out);
  }
  // Both encoders count the size protobuf computes, so their byte rates can be compared directly.
  state.SetBytesProcessed(state.iterations() * m.ByteSizeLong());
}

void EncodeBinding(benchmark::State& state, const Message& m) {
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(ostrel::proto::Encode(&m, &out, true));
    // Keeps the encoded bytes as well as the returned result in use, so the work cannot be
    // optimized away.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * m.ByteSizeLong());
}

void DecodeGenerated(benchmark::State& state, const Message& proto) {
  // Both decoders get their input from Generated, so they parse the same bytes, and encoding
  // happens outside the timed loop.
  const std::string bytes = Generated(proto);
  // New() creates an empty message of the same concrete type, which lets one helper serve both
  // routes and responses.
  std::unique_ptr<Message> m(proto.New());
  for (auto _ : state) {
    // Clear can keep memory already allocated inside the message, so later iterations mostly
    // measure decoding into a warm object.
    m->Clear();
    benchmark::DoNotOptimize(m->ParseFromString(bytes));
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

void DecodeBinding(benchmark::State& state, const Message& proto) {
  const std::string bytes = Generated(proto);
  std::unique_ptr<Message> m(proto.New());
  for (auto _ : state) {
    // Emptied each time, as in DecodeGenerated, so that both decoders start from the same state.
    m->Clear();
    benchmark::DoNotOptimize(ostrel::proto::Decode(bytes, m.get()));
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

const ostrel::api::v2::RouteConfiguration& BigRoutes() {
  // Built on first use and shared by all the route benchmarks. It is never deleted, so no
  // destructor runs at exit.
  static const auto* rc = new ostrel::api::v2::RouteConfiguration(Routes(50, 40));
  return *rc;
}
const ostrel::api::v2::DiscoveryResponse& BigResponse() {
  // Holds 100 packed configurations of 40 routes each, 4000 routes in total.
  static const auto* r = new ostrel::api::v2::DiscoveryResponse(Response(100));
  return *r;
}

// The argument is evaluated before the helper enters its timed loop, so building the message is
// not measured, even in the benchmark that happens to run first.
void BM_EncodeRoutes_Generated(benchmark::State& s) { EncodeGenerated(s, BigRoutes()); }
void BM_EncodeRoutes_Binding(benchmark::State& s) { EncodeBinding(s, BigRoutes()); }
void BM_EncodeResponse_Generated(benchmark::State& s) { EncodeGenerated(s, BigResponse()); }
void BM_EncodeResponse_Binding(benchmark::State& s) { EncodeBinding(s, BigResponse()); }
void BM_DecodeRoutes_Generated(benchmark::State& s) { DecodeGenerated(s, BigRoutes()); }
void BM_DecodeRoutes_Binding(benchmark::State& s) { DecodeBinding(s, BigRoutes()); }
void BM_DecodeResponse_Generated(benchmark::State& s) { DecodeGenerated(s, BigResponse()); }
void BM_DecodeResponse_Binding(benchmark::State& s) { DecodeBinding(s, BigResponse()); }

BENCHMARK(BM_EncodeRoutes_Generated);
BENCHMARK(BM_EncodeRoutes_Binding);
BENCHMARK(BM_EncodeResponse_Generated);
BENCHMARK(BM_EncodeResponse_Binding);
BENCHMARK(BM_DecodeRoutes_Generated);
BENCHMARK(BM_DecodeRoutes_Binding);
BENCHMARK(BM_DecodeResponse_Generated);
BENCHMARK(BM_DecodeResponse_Binding);

}  // namespace

BENCHMARK_MAIN();
