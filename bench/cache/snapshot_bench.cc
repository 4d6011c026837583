// SetSnapshot answering many open watches, and the immediate-answer path.
// The cache's debug lines go to standard error; run with 2>/dev/null.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ostrel/api/v2/cluster.pb.h"
#include "ostrel/api/v2/endpoint.pb.h"
#include "pkg/cache/cache.h"

namespace {

namespace v2 = ::ostrel::api::v2;
using ostrel::cache::ResourcePtr;

// Each index yields a cluster and a load assignment with the same name, so 50 gives cluster-0 to
// cluster-49 twice over, 100 resources in all. The endpoints go to NewSnapshot ahead of the
// clusters; both vectors have the same type, so swapping them would still compile.
ostrel::cache::Snapshot MakeSnapshot(const std::string& version, int clusters) {
  std::vector<ResourcePtr> cl, eps;
  for (int i = 0; i < clusters; ++i) {
    auto c = std::make_shared<v2::Cluster>();
    c->set_name("cluster-" + std::to_string(i));
    c->set_type(v2::Cluster::EDS);
    cl.push_back(c);
    auto e = std::make_shared<v2::ClusterLoadAssignment>();
    e->set_cluster_name(c->name());
    eps.push_back(e);
  }
  return ostrel::cache::NewSnapshot(version, eps, cl, {}, {}, {});
}

// The version set here decides which path CreateWatch takes: the version the cache holds leaves
// the watch open, while an outdated one is answered at once.
v2::DiscoveryRequest Request(const std::string& node, const std::string& version) {
  v2::DiscoveryRequest r;
  r.mutable_node()->set_id(node);
  r.set_type_url(std::string(ostrel::cache::ClusterTypeURL));
  r.set_version_info(version);
  return r;
}

// Opens range(0) watches (one per node, as streams would), then one
// SetSnapshot per node answers them.
void BM_SetSnapshotAnswersOpenWatches(benchmark::State& state) {
  const int watches = static_cast<int>(state.range(0));
  auto cache = ostrel::cache::NewSnapshotCache(false, nullptr, nullptr);
  const ostrel::cache::Snapshot a = MakeSnapshot("a", 50);
  const ostrel::cache::Snapshot b = MakeSnapshot("b", 50);
  std::vector<std::string> nodes;
  for (int i = 0; i < watches; ++i) nodes.push_back("node-" + std::to_string(i));
  // Every node starts at version "a", the version the first iteration's requests name.
  for (const auto& n : nodes) (void)cache->SetSnapshot(n, a);
  bool flip = false;
  for (auto _ : state) {
    // The version asked for must be the one stored, or the watch would be answered before the push
    // being measured. The first iteration asks with "a" and stores b, the second asks with "b" and
    // stores a. The reference binds to a temporary string that lives until the end of the
    // iteration.
    const std::string& current = flip ? "b" : "a";
    std::vector<ostrel::cache::Watch> open;
    open.reserve(nodes.size());
    for (const auto& n : nodes) open.push_back(cache->CreateWatch(Request(n, current)));
    for (const auto& n : nodes) (void)cache->SetSnapshot(n, flip ? a : b);
    flip = !flip;
    benchmark::DoNotOptimize(open.back().queue->Ready());
  }
  // Items are watches, so the rate covers opening each watch as well as answering it.
  state.SetItemsProcessed(state.iterations() * watches);
}
BENCHMARK(BM_SetSnapshotAnswersOpenWatches)->Arg(10)->Arg(100)->Arg(1000);

// Many watches of one node answered by a single SetSnapshot.
void BM_SetSnapshotOneNodeManyWatches(benchmark::State& state) {
  const int watches = static_cast<int>(state.range(0));
  auto cache = ostrel::cache::NewSnapshotCache(false, nullptr, nullptr);
  const ostrel::cache::Snapshot a = MakeSnapshot("a", 50);
  const ostrel::cache::Snapshot b = MakeSnapshot("b", 50);
  (void)cache->SetSnapshot("n", a);
  bool flip = false;
  for (auto _ : state) {
    // One request serves all the watches of an iteration, since they share node and version.
    const v2::DiscoveryRequest req = Request("n", flip ? "b" : "a");
    std::vector<ostrel::cache::Watch> open;
    open.reserve(watches);
    for (int i = 0; i < watches; ++i) open.push_back(cache->CreateWatch(req));
    (void)cache->SetSnapshot("n", flip ? a : b);
    flip = !flip;
    benchmark::DoNotOptimize(open.back().queue->Ready());
  }
  state.SetItemsProcessed(state.iterations() * watches);
}
BENCHMARK(BM_SetSnapshotOneNodeManyWatches)->Arg(100)->Arg(1000)->Arg(10000);

// A request whose version is out of date, answered at once.
void BM_CreateWatchImmediateAnswer(benchmark::State& state) {
  auto cache = ostrel::cache::NewSnapshotCache(false, nullptr, nullptr);
  (void)cache->SetSnapshot("n", MakeSnapshot("a", static_cast<int>(state.range(0))));
  // The version "old" differs from the stored "a", so no watch in the loop has to wait for a push.
  const v2::DiscoveryRequest req = Request("n", "old");
  for (auto _ : state) {
    auto w = cache->CreateWatch(req);
    benchmark::DoNotOptimize(w.queue->TryTake());
  }
}
BENCHMARK(BM_CreateWatchImmediateAnswer)->Arg(10)->Arg(1000);

// Building a snapshot, which encodes every resource once.
void BM_NewSnapshot(benchmark::State& state) {
  // The timed part includes making the messages: an argument of 1000 builds 1000 clusters and 1000
  // assignments per iteration.
  for (auto _ : state) {
    benchmark::DoNotOptimize(MakeSnapshot("v", static_cast<int>(state.range(0))));
  }
}
BENCHMARK(BM_NewSnapshot)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
