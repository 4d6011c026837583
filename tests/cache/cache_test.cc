#include "pkg/cache/cache.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/proto/binding.h"
#include "tests/cache/test_resources.h"
#include "tests/support/capture.h"

namespace {

using namespace ostrel::cache::testing;  // NOLINT
using ostrel::cache::ClusterTypeURL;
using ostrel::cache::ListenerTypeURL;
using ostrel::cache::Response;
using ostrel::cache::ResponseType;
using ostrel::cache::Snapshot;
using ostrel::cache::Watch;
using ostrel::test_support::OutputCapture;
using ostrel::test_support::Stream;

// The version is the one the client claims to hold already, so it decides whether a request is
// answered or waits. An empty name list asks for the whole kind.
v2::DiscoveryRequest Req(const std::string& node, std::string_view type_url,
                         const std::string& version, const std::vector<std::string>& names = {}) {
  v2::DiscoveryRequest r;
  r.mutable_node()->set_id(node);
  r.set_type_url(std::string(type_url));
  r.set_version_info(version);
  for (const auto& n : names) r.add_resource_names(n);
  return r;
}

// Every kind at `version`, with the clusters c1 and c2 and one resource of
// each other kind.
Snapshot Snap(const std::string& version) {
  Snapshot s = ostrel::cache::NewSnapshot(version, {Endpoint("e1")},
                                          {StaticCluster("c1"), StaticCluster("c2")}, {Route("r1")},
                                          {Listener("l1", "r1")}, {Runtime("t1")});
  s.Slot(ResponseType::Secret) = ostrel::cache::NewResources(version, {Secret("s1")});
  return s;
}

std::set<std::string> Names(const Response& r) {
  std::set<std::string> out;
  if (!r.Resources) return out;
  for (const auto& e : r.Resources->entries())
    out.insert(ostrel::cache::GetResourceName(e.resource().get()));
  return out;
}

class CacheTest : public ::testing::Test {
 protected:
  // With ads set, a watch request that names resources is held back unless its names cover the
  // whole kind; without it, the answer is filtered to the names.
  std::shared_ptr<ostrel::cache::SnapshotCache> Make(bool ads) {
    return ostrel::cache::NewSnapshotCache(ads, std::make_shared<ostrel::cache::IDHash>(), logger_);
  }
  // Returns -1 when the node has no status record, which keeps that apart from a record with 0
  // watches. Asking for an unknown node also logs a warning, which matters to tests that compare
  // the whole log.
  int64_t NumWatches(ostrel::cache::SnapshotCache& c, const std::string& node) {
    auto info = c.GetStatusInfo(node);
    return info ? info->GetNumWatches() : -1;
  }
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
};

TEST_F(CacheTest, FirstRequestWaitsForTheFirstSnapshot) {
  auto cache = Make(false);
  // The capture has to start before CreateWatch, because the line is written during that call. The
  // id is followed by the stored snapshot's version, and with no snapshot that part is empty,
  // hence the space before the newline.
  OutputCapture err(Stream::kStderr);
  Watch w = cache->CreateWatch(Req("n", ClusterTypeURL, ""));
  EXPECT_EQ(err.Stop(), "WATCHID 1 \n");
  ASSERT_TRUE(w.queue);
  EXPECT_TRUE(w.cancel);
  EXPECT_FALSE(w.queue->Ready());
  EXPECT_EQ(NumWatches(*cache, "n"), 1);

  {
    OutputCapture set(Stream::kStderr);
    ASSERT_TRUE(cache->SetSnapshot("n", Snap("v1")).ok());
    // The open watch is answered inside this same call, yet only the SET line reaches stderr; the
    // answer itself shows up in the logger.
    EXPECT_EQ(set.Stop(), "SET snapshot n\n");
  }
  auto r = w.queue->TryTake();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Version, "v1");
  EXPECT_EQ(r->Request.type_url(), ClusterTypeURL);
  // The response carries the request as it was sent: its version stays empty while the response's
  // own version is v1.
  EXPECT_EQ(r->Request.version_info(), "");
  EXPECT_FALSE(r->ResourceMarshaled);
  EXPECT_TRUE(r->MarshaledResources.empty());
  EXPECT_EQ(Names(*r), (std::set<std::string>{"c1", "c2"}));
  EXPECT_EQ(NumWatches(*cache, "n"), 0);
  // Comparing the whole list fixes the order as well: opening, answering the watch, then the
  // response itself. The brackets hold the requested names, so they are empty here and read [c1]
  // for the second watch below.
  EXPECT_EQ(logger_->Lines(),
            (std::vector<std::string>{
                "DEBUG open watch 1 for type.googleapis.com/ostrel.api.v2.Cluster[] from nodeID "
                "\"n\", version \"\"",
                "DEBUG respond open watch 1[] with new version \"v1\"",
                "DEBUG respond type.googleapis.com/ostrel.api.v2.Cluster[] version \"\" with "
                "version \"v1\""}));

  // With a snapshot present the line carries its version.
  OutputCapture again(Stream::kStderr);
  // The requested version equals the stored one, so this opens a watch instead of being answered,
  // and the id continues from 1 to 2.
  Watch w2 = cache->CreateWatch(Req("n", ClusterTypeURL, "v1", {"c1"}));
  EXPECT_EQ(again.Stop(), "WATCHID 2 v1\n");
  EXPECT_EQ(logger_->Lines().back(),
            "DEBUG open watch 2 for type.googleapis.com/ostrel.api.v2.Cluster[c1] from nodeID "
            "\"n\", version \"v1\"");
}

TEST_F(CacheTest, AnyOtherVersionAnswersAnOpenWatch) {
  struct Case {
    std::string next;
    bool answered;
  };
  // Versions are compared for equality, not order. Starting from v1, both v0 and the empty version
  // answer the watch just as v2 does; only a second v1 leaves it open.
  for (const Case& c : std::vector<Case>{{"v1", false}, {"v0", true}, {"v2", true}, {"", true}}) {
    auto cache = Make(false);
    EXPECT_TRUE(cache->SetSnapshot("n", Snap("v1")).ok());
    Watch w = cache->CreateWatch(Req("n", ClusterTypeURL, "v1"));
    ASSERT_TRUE(w.cancel) << "equal version opens a watch";
    EXPECT_FALSE(w.queue->Ready());
    EXPECT_TRUE(cache->SetSnapshot("n", Snap(c.next)).ok());
    EXPECT_EQ(w.queue->Ready(), c.answered) << "next " << c.next;
    EXPECT_EQ(NumWatches(*cache, "n"), c.answered ? 0 : 1) << "next " << c.next;
    if (c.answered) {
      EXPECT_EQ(w.queue->TryTake()->Version, c.next);
    }
  }
}

TEST_F(CacheTest, OnlyTheChangedKindOfTheNodeIsAnswered) {
  auto cache = Make(false);
  EXPECT_TRUE(cache->SetSnapshot("a", Snap("v1")).ok());
  EXPECT_TRUE(cache->SetSnapshot("b", Snap("v1")).ok());
  Watch a_clusters = cache->CreateWatch(Req("a", ClusterTypeURL, "v1"));
  Watch a_listeners = cache->CreateWatch(Req("a", ListenerTypeURL, "v1"));
  Watch b_clusters = cache->CreateWatch(Req("b", ClusterTypeURL, "v1"));

  // Starts with every kind at v1 and then moves only the clusters to v2, so the listener watch on
  // the same node still matches its version and must stay open.
  Snapshot next = Snap("v1");
  next.Slot(ResponseType::Cluster) = ostrel::cache::NewResources("v2", {StaticCluster("c3")});
  EXPECT_TRUE(cache->SetSnapshot("a", next).ok());

  auto r = a_clusters.queue->TryTake();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Version, "v2");
  EXPECT_EQ(Names(*r), std::set<std::string>{"c3"});
  EXPECT_FALSE(a_listeners.queue->Ready());
  EXPECT_FALSE(b_clusters.queue->Ready());
  // Node a had two watches and the cluster answer removed one. Node b keeps its single watch
  // because its snapshot was not replaced.
  EXPECT_EQ(NumWatches(*cache, "a"), 1);
  EXPECT_EQ(NumWatches(*cache, "b"), 1);
}

// One row of the table used for both immediate answers and open watches. The stored clusters are
// c1 and c2, and want is checked only when answered is true.
struct NamedCase {
  std::string name;
  bool ads;
  std::vector<std::string> names;
  bool answered;
  std::set<std::string> want;
};

// With ads, {"c1"} is held back because c2 is not listed, while {"c2", "c1", "c3"} covers the
// table and the unknown c3 is ignored. Without ads the names merely filter, so {"c3"} is still
// answered, with an empty list.
const std::vector<NamedCase>& NamedCases() {
  static const std::vector<NamedCase> cases = {
      {"ads, part of the resources", true, {"c1"}, false, {}},
      {"ads, every resource", true, {"c1", "c2"}, true, {"c1", "c2"}},
      {"ads, more than there is", true, {"c2", "c1", "c3"}, true, {"c1", "c2"}},
      {"ads, no names", true, {}, true, {"c1", "c2"}},
      {"plain, part of the resources", false, {"c1"}, true, {"c1"}},
      {"plain, duplicate names", false, {"c1", "c1"}, true, {"c1"}},
      {"plain, only missing names", false, {"c3"}, true, {}},
  };
  return cases;
}

void CheckNamedOutcome(const NamedCase& c, const Watch& w, const CapturingLogger& log) {
  const std::string held = "DEBUG ADS mode: not responding to request: \"c2\" not listed";
  auto lines = log.Lines();
  const bool logged = std::find(lines.begin(), lines.end(), held) != lines.end();
  EXPECT_EQ(logged, !c.answered) << c.name;
  auto r = w.queue->TryTake();
  ASSERT_EQ(r.has_value(), c.answered) << c.name;
  if (r) {
    EXPECT_EQ(Names(*r), c.want) << c.name;
    EXPECT_EQ(r->Version, "v2") << c.name;
    for (const auto& e : r->Resources->entries()) EXPECT_NE(e.encoded(), nullptr) << c.name;
  }
}

TEST_F(CacheTest, ImmediateAnswerFollowsTheAggregatedRule) {
  for (const auto& c : NamedCases()) {
    logger_->Clear();
    auto cache = Make(c.ads);
    EXPECT_TRUE(cache->SetSnapshot("n", Snap("v2")).ok());
    // The request says v1 while v2 is stored, so it is decided during the call and never has to
    // wait.
    Watch w = cache->CreateWatch(Req("n", ClusterTypeURL, "v1", c.names));
    // Answered or held back, no watch is filed.
    EXPECT_FALSE(w.cancel) << c.name;
    // The count is 0 and not -1: the request created a status record for the node although no
    // watch was filed.
    EXPECT_EQ(NumWatches(*cache, "n"), 0) << c.name;
    CheckNamedOutcome(c, w, *logger_);
  }
}

TEST_F(CacheTest, OpenWatchFollowsTheAggregatedRuleAndIsRemovedEitherWay) {
  for (const auto& c : NamedCases()) {
    logger_->Clear();
    auto cache = Make(c.ads);
    // No snapshot exists yet, so even a request that lacks names is filed. The names are checked
    // only when SetSnapshot tries to answer it.
    Watch w = cache->CreateWatch(Req("n", ClusterTypeURL, "v1", c.names));
    ASSERT_TRUE(w.cancel) << c.name;
    EXPECT_TRUE(cache->SetSnapshot("n", Snap("v2")).ok());
    // The watch is gone whether it was answered or held back, so a client that was held back has
    // to send a new request.
    EXPECT_EQ(NumWatches(*cache, "n"), 0) << c.name;
    CheckNamedOutcome(c, w, *logger_);
    // A held-back watch stays silent: later snapshots do not reach it.
    EXPECT_TRUE(cache->SetSnapshot("n", Snap("v3")).ok());
    // CheckNamedOutcome has already emptied the queue, so a ready queue here could only mean a
    // second answer.
    EXPECT_FALSE(w.queue->Ready()) << c.name;
  }
}

TEST_F(CacheTest, FetchAnswersAtOnceOrSaysUpToDate) {
  struct Case {
    std::string name;
    bool ads;
    bool snapshot;
    std::string version;
    std::vector<std::string> names;
    std::string want_error;
    absl::StatusCode want_code;
    bool skip;
    std::set<std::string> want;
  };
  constexpr absl::StatusCode kOk = absl::StatusCode::kOk;
  const std::vector<Case> cases = {
      {"no snapshot",
       false,
       false,
       "",
       {},
       "missing snapshot for \"n\"",
       absl::StatusCode::kNotFound,
       false,
       {}},
      {"current version",
       false,
       true,
       "v1",
       {},
       "skip fetch: version up to date",
       absl::StatusCode::kFailedPrecondition,
       true,
       {}},
      {"other version", false, true, "v0", {}, "", kOk, false, {"c1", "c2"}},
      {"named, plain", false, true, "", {"c2"}, "", kOk, false, {"c2"}},
      {"named, aggregated rule does not apply", true, true, "", {"c1"}, "", kOk, false, {"c1"}},
  };
  for (const auto& c : cases) {
    logger_->Clear();
    auto cache = Make(c.ads);
    if (c.snapshot) {
      EXPECT_TRUE(cache->SetSnapshot("n", Snap("v1")).ok());
    }
    auto got = cache->Fetch(nullptr, Req("n", ClusterTypeURL, c.version, c.names));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.status().message(), c.want_error) << c.name;
      EXPECT_EQ(ostrel::cache::IsSkipFetch(got.status()), c.skip) << c.name;
      EXPECT_EQ(got.status().code(), c.want_code) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.status();
      EXPECT_EQ(Names(*got), c.want) << c.name;
      EXPECT_EQ(got->Version, "v1") << c.name;
      EXPECT_EQ(got->Request.version_info(), c.version) << c.name;
    }
    std::vector<std::string> want_log;
    if (c.skip) want_log.push_back("WARN skip fetch: version up to date");
    EXPECT_EQ(logger_->Lines(), want_log) << c.name;
    // Fetches never create status records.
    EXPECT_TRUE(cache->GetStatusKeys().empty()) << c.name;
  }
  // Recognised by its payload, not by its code and text.
  EXPECT_FALSE(ostrel::cache::IsSkipFetch(absl::UnknownError("skip fetch: version up to date")));
  EXPECT_FALSE(
      ostrel::cache::IsSkipFetch(absl::FailedPreconditionError("skip fetch: version up to date")));
  EXPECT_FALSE(ostrel::cache::IsSkipFetch(absl::OkStatus()));
}

TEST_F(CacheTest, WatchIdsCountAcrossNodesAndKinds) {
  auto cache = Make(false);
  OutputCapture err(Stream::kStderr);
  // The returned watch is dropped, yet its id stays used, so the next request gets a new one.
  cache->CreateWatch(Req("a", ClusterTypeURL, ""));
  cache->CreateWatch(Req("b", ClusterTypeURL, ""));
  cache->CreateWatch(Req("a", ListenerTypeURL, ""));
  // The ids come from one counter for the cache: the second request of node a gets 3, not 2.
  EXPECT_EQ(err.Stop(), "WATCHID 1 \nWATCHID 2 \nWATCHID 3 \n");
}

TEST_F(CacheTest, CancelRemovesOnlyAnOpenWatch) {
  auto cache = Make(false);
  // Two kinds are watched on one node so that one watch can be cancelled while the other is left
  // to be answered by the same snapshot.
  Watch cancelled = cache->CreateWatch(Req("n", ClusterTypeURL, ""));
  Watch answered = cache->CreateWatch(Req("n", ListenerTypeURL, ""));
  EXPECT_EQ(NumWatches(*cache, "n"), 2);
  cancelled.cancel();
  EXPECT_EQ(NumWatches(*cache, "n"), 1);
  cancelled.cancel();  // twice: nothing happens
  EXPECT_TRUE(cache->SetSnapshot("n", Snap("v1")).ok());
  // The snapshot does hold clusters at a new version, so this watch would have been answered had
  // the cancel not removed it.
  EXPECT_FALSE(cancelled.queue->Ready());
  EXPECT_TRUE(answered.queue->Ready());

  // After the answer the cancel function removes nothing.
  Watch other = cache->CreateWatch(Req("n", ClusterTypeURL, "v1"));
  // The other watch belongs to the same node, so the count staying at 1 shows that a late cancel
  // does not remove a watch filed after the answer.
  answered.cancel();
  EXPECT_EQ(NumWatches(*cache, "n"), 1);
  EXPECT_TRUE(other.cancel);

  // A cancel function may outlive its cache.
  cache.reset();
  other.cancel();
}

TEST_F(CacheTest, ClearSnapshotDropsSnapshotStatusAndWatches) {
  auto cache = Make(false);
  EXPECT_TRUE(cache->SetSnapshot("n", Snap("v1")).ok());
  Watch w = cache->CreateWatch(Req("n", ClusterTypeURL, "v1"));
  cache->ClearSnapshot("n");
  // Cleared here so that the exact comparison below sees only the line written by GetStatusInfo.
  logger_->Clear();
  EXPECT_EQ(cache->GetStatusInfo("n"), nullptr);
  EXPECT_EQ(logger_->Lines(), std::vector<std::string>{"WARN node does not exist"});
  EXPECT_TRUE(cache->GetStatusKeys().empty());
  auto fetched = cache->Fetch(nullptr, Req("n", ClusterTypeURL, ""));
  EXPECT_EQ(fetched.status().message(), "missing snapshot for \"n\"");
  EXPECT_EQ(fetched.status().code(), absl::StatusCode::kNotFound);
  // GetSnapshot and Fetch share the not-found code for a missing snapshot but word the message
  // differently.
  auto got = cache->GetSnapshot("n");
  EXPECT_EQ(got.status().message(), "no snapshot found for node n");
  EXPECT_EQ(got.status().code(), absl::StatusCode::kNotFound);

  w.cancel();  // does nothing now
  // v2 differs from the watch's v1, so a watch that had survived ClearSnapshot would be answered
  // now.
  EXPECT_TRUE(cache->SetSnapshot("n", Snap("v2")).ok());
  EXPECT_FALSE(w.queue->Ready());
}

TEST_F(CacheTest, RequestsWithoutNodeShareTheEmptyKey) {
  auto cache = Make(false);
  v2::DiscoveryRequest a;
  a.set_type_url(std::string(ClusterTypeURL));
  // Copied before any node is set, so both requests lack one and differ only in their type.
  v2::DiscoveryRequest b = a;
  b.set_type_url(std::string(ListenerTypeURL));
  Watch wa = cache->CreateWatch(a);
  Watch wb = cache->CreateWatch(b);
  // Two kinds, but a single record: the key comes from the node alone, and a missing node gives
  // the empty string.
  EXPECT_EQ(cache->GetStatusKeys(), std::vector<std::string>{""});
  auto info = cache->GetStatusInfo("");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->GetNode(), nullptr);
  EXPECT_EQ(info->GetNumWatches(), 2);
  EXPECT_TRUE(cache->SetSnapshot("", Snap("v1")).ok());
  EXPECT_TRUE(wa.queue->Ready());
  EXPECT_TRUE(wb.queue->Ready());
}

TEST_F(CacheTest, StatusRecordKeepsTheFirstNodeAndTheRequestTime) {
  auto cache = Make(false);
  // Taken before the first request, so the recorded time cannot be earlier. The check below allows
  // equality because both clock readings may coincide.
  const auto before = std::chrono::system_clock::now();
  auto req = Req("n", ClusterTypeURL, "");
  req.mutable_node()->set_cluster("first");
  cache->CreateWatch(req);
  req.mutable_node()->set_cluster("second");
  // Same node id, so the existing record is reused: its watch count grows to 2 while the node
  // stored by the first request is kept.
  cache->CreateWatch(req);
  auto info = cache->GetStatusInfo("n");
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->GetNode(), nullptr);
  EXPECT_EQ(info->GetNode()->cluster(), "first");
  EXPECT_GE(info->GetLastWatchRequestTime(), before);
  EXPECT_EQ(info->GetNumWatches(), 2);
}

TEST_F(CacheTest, UnknownTypeURLHasTheEmptyVersion) {
  auto cache = Make(false);
  EXPECT_TRUE(cache->SetSnapshot("n", Snap("v1")).ok());
  const std::string url = "type.googleapis.com/ostrel.api.v2.Unknown";
  // An unknown type has the empty version in a snapshot, so a request at the empty version counts
  // as up to date and waits, while one at "x" differs and is answered at once with no resources.
  Watch open = cache->CreateWatch(Req("n", url, ""));
  EXPECT_TRUE(open.cancel);
  Watch now = cache->CreateWatch(Req("n", url, "x"));
  EXPECT_FALSE(now.cancel);
  auto r = now.queue->TryTake();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Version, "");
  EXPECT_EQ(r->size(), 0u);
  // The open one is never answered by a snapshot.
  EXPECT_TRUE(cache->SetSnapshot("n", Snap("v2")).ok());
  // Moving the snapshot to v2 leaves the unknown type's version empty, so the watch still matches
  // it.
  EXPECT_FALSE(open.queue->Ready());
}

TEST_F(CacheTest, ResponsesShareTheBytesEncodedWithTheSnapshot) {
  auto cache = Make(false);
  Snapshot s = Snap("v1");
  EXPECT_TRUE(cache->SetSnapshot("a", s).ok());
  EXPECT_TRUE(cache->SetSnapshot("b", s).ok());
  auto ra = cache->CreateWatch(Req("a", ListenerTypeURL, "")).queue->TryTake();
  auto rb = cache->CreateWatch(Req("b", ListenerTypeURL, "")).queue->TryTake();
  auto rf = cache->Fetch(nullptr, Req("a", ListenerTypeURL, ""));
  ASSERT_TRUE(ra && rb && rf.ok());
  ASSERT_EQ(ra->size(), 1u);
  const auto& ea = ra->Resources->entries()[0];
  ASSERT_NE(ea.encoded(), nullptr);
  EXPECT_EQ(ea.encoded().get(), rb->Resources->entries()[0].encoded().get());
  EXPECT_EQ(ea.encoded().get(), rf->Resources->entries()[0].encoded().get());
  EXPECT_EQ(ea.resource().get(), rb->Resources->entries()[0].resource().get());
  auto want = ostrel::cache::MarshalResource(ea.resource().get());
  ASSERT_TRUE(want.ok());
  EXPECT_TRUE(*ea.encoded() == *want);
}

// The DiscoveryResponse of an answer, built field by field with the message
// type, encoded deterministically without its nonce.
std::string MessageEncoding(const Response& r, std::string_view type_url) {
  v2::DiscoveryResponse m;
  m.set_version_info(r.Version);
  if (r.Resources) {
    for (const auto& e : r.Resources->entries()) {
      auto* any = m.add_resources();
      any->set_type_url(std::string(type_url));
      auto bytes = ostrel::cache::MarshalResource(e.resource().get());
      EXPECT_TRUE(bytes.ok());
      any->set_value(*bytes);
    }
  }
  m.set_type_url(std::string(type_url));
  std::string out;
  EXPECT_TRUE(ostrel::proto::Encode(&m, &out, /*deterministic=*/true).ok());
  return out;
}

TEST_F(CacheTest, WatchesThatGetTheWholeKindShareOneListAndItsEncoding) {
  struct Case {
    std::string name;
    bool ads;
    std::vector<std::string> names;
    bool shared;  // the watches share one list, with its body
  };
  const std::vector<Case> cases = {
      {"plain, no names", false, {}, true},
      {"aggregated, no names", true, {}, true},
      {"aggregated, names covering the table", true, {"c1", "c2", "c3"}, true},
      {"plain, names covering the table", false, {"c1", "c2"}, true},
      {"plain, one name", false, {"c1"}, true},
  };
  for (const auto& c : cases) {
    auto cache = Make(c.ads);
    // Three streams' watches, answered by one snapshot, and one answered at
    // once afterwards.
    std::vector<Watch> watches;
    for (int i = 0; i < 3; ++i) {
      watches.push_back(cache->CreateWatch(Req("n", ClusterTypeURL, "", c.names)));
    }
    EXPECT_TRUE(cache->SetSnapshot("n", Snap("v1")).ok());
    watches.push_back(cache->CreateWatch(Req("n", ClusterTypeURL, "v0", c.names)));
    std::vector<Response> got;
    for (auto& w : watches) {
      auto r = w.queue->TryTake();
      ASSERT_TRUE(r) << c.name;
      got.push_back(*std::move(r));
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Response& r = got[i];
      ASSERT_TRUE(r.Resources) << c.name;
      if (i > 0) {
        EXPECT_EQ(r.Resources.get() == got[0].Resources.get(), c.shared) << c.name;
      }
      EXPECT_EQ(r.Resources->has_body(), c.shared) << c.name;
      if (r.Resources->has_body()) {
        EXPECT_EQ(r.Resources->version(), "v1") << c.name;
        EXPECT_EQ(r.Resources->type_url(), ClusterTypeURL) << c.name;
        EXPECT_EQ(r.Resources->body(), MessageEncoding(r, ClusterTypeURL)) << c.name;
      }
    }
    // A fetch of the same names gives the same list, but in aggregated mode
    // only without names: a fetch of some names is never held back, so it
    // does not share the named watches' answer.
    auto f = cache->Fetch(nullptr, Req("n", ClusterTypeURL, "v0", c.names));
    ASSERT_TRUE(f.ok()) << c.name;
    EXPECT_EQ(f->Resources.get() == got[0].Resources.get(), c.shared && (c.names.empty() || !c.ads))
        << c.name;
  }
}

// Fetches that name the same resources share one answer while the table
// and its version stay; a new snapshot, another node's snapshot or other
// names each get their own, with their own resources.
TEST_F(CacheTest, RepeatedNamedFetchesShareTheirAnswerOnlyForTheSameTable) {
  auto cluster = [](const std::string& name, const std::string& stat) {
    auto c = std::make_shared<v2::Cluster>();
    c->set_name(name);
    c->set_alt_stat_name(stat);
    return ostrel::cache::ResourcePtr(c);
  };
  auto stat = [](const Response& r) {
    std::string out;
    for (const auto& e : r.Resources->entries()) {
      out += static_cast<const v2::Cluster&>(*e.resource()).alt_stat_name() + ";";
    }
    return out;
  };
  auto snapshot = [&](const std::string& version, const std::string& tag) {
    return ostrel::cache::NewSnapshot(version, {}, {cluster("c1", tag), cluster("c2", tag)}, {}, {},
                                      {});
  };
  for (bool ads : {false, true}) {
    SCOPED_TRACE(ads ? "aggregated" : "plain");
    auto cache = Make(ads);
    ASSERT_TRUE(cache->SetSnapshot("a", snapshot("v1", "a1")).ok());
    ASSERT_TRUE(cache->SetSnapshot("b", snapshot("v1", "b1")).ok());
    auto fetch = [&](const std::string& node, const std::vector<std::string>& names) {
      auto r = cache->Fetch(nullptr, Req(node, ClusterTypeURL, "v0", names));
      EXPECT_TRUE(r.ok());
      return *std::move(r);
    };
    const Response first = fetch("a", {"c1"});
    const Response again = fetch("a", {"c1"});
    EXPECT_EQ(stat(first), "a1;");
    EXPECT_EQ(stat(again), "a1;");
    EXPECT_EQ(first.Resources.get() == again.Resources.get(), !ads);
    // The same names at another node: that node's resources.
    EXPECT_EQ(stat(fetch("b", {"c1"})), "b1;");
    EXPECT_EQ(stat(fetch("a", {"c1"})), "a1;");
    // Names that differ by one.
    EXPECT_EQ(stat(fetch("a", {"c2"})), "a1;");
    EXPECT_EQ(Names(fetch("a", {"c1", "c3"})), (std::set<std::string>{"c1"}));
    // A new snapshot at the same version with other resources: its own.
    ASSERT_TRUE(cache->SetSnapshot("a", snapshot("v1", "a2")).ok());
    EXPECT_EQ(stat(fetch("a", {"c1"})), "a2;");
    ASSERT_TRUE(cache->SetSnapshot("a", snapshot("v2", "a3")).ok());
    const Response later = fetch("a", {"c1"});
    EXPECT_EQ(stat(later), "a3;");
    EXPECT_EQ(later.Version, "v2");
    EXPECT_EQ(later.Request.resource_names().size(), 1);
    EXPECT_EQ(later.Request.Get().node().id(), "a");
  }
}

// What named fetches keep alive is bounded: the answer of a long name list
// (over 16 KiB of names) is not kept between fetches, so a client's
// requests cannot pin large lists; a short one is.
TEST_F(CacheTest, OnlyShortNameListsOfFetchesAreKept) {
  auto cache = Make(false);
  ASSERT_TRUE(cache->SetSnapshot("n", Snap("v1")).ok());
  std::vector<std::string> long_names = {"c1"};
  for (int i = 0; i < 2000; ++i) long_names.push_back("absent-" + std::to_string(i));
  for (const auto& [names, kept] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"c1"}, true}, {long_names, false}}) {
    auto first = cache->Fetch(nullptr, Req("n", ClusterTypeURL, "v0", names));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(Names(*first), (std::set<std::string>{"c1"}));
    const std::weak_ptr<const ostrel::cache::ResourceList> list = first->Resources;
    first = absl::InternalError("dropped");  // the fetch's own reference goes
    EXPECT_EQ(!list.expired(), kept) << names.size() << " names";
  }
}

TEST_F(CacheTest, OneSnapshotStoredForManyNodesSharesItsLists) {
  auto cache = Make(false);
  Snapshot s = Snap("v1");
  for (const char* node : {"a", "b", "c"}) EXPECT_TRUE(cache->SetSnapshot(node, s).ok());
  std::vector<Response> got;
  for (const char* node : {"a", "b", "c"}) {
    auto r = cache->CreateWatch(Req(node, ClusterTypeURL, "")).queue->TryTake();
    ASSERT_TRUE(r);
    got.push_back(*std::move(r));
  }
  EXPECT_EQ(got[0].Resources.get(), got[1].Resources.get());
  EXPECT_EQ(got[0].Resources.get(), got[2].Resources.get());
  // The same table at another version is another list, with its own body.
  Snapshot other = s;
  other.Slot(ResponseType::Cluster).Version = "v9";
  EXPECT_TRUE(cache->SetSnapshot("d", other).ok());
  auto r = cache->CreateWatch(Req("d", ClusterTypeURL, "")).queue->TryTake();
  ASSERT_TRUE(r);
  EXPECT_NE(r->Resources.get(), got[0].Resources.get());
  EXPECT_EQ(r->Resources->version(), "v9");
  EXPECT_EQ(r->Resources->body(), MessageEncoding(*r, ClusterTypeURL));
}

TEST_F(CacheTest, SharedListsBelongToTheirSnapshot) {
  auto cache = Make(false);
  Watch first = cache->CreateWatch(Req("n", ClusterTypeURL, ""));
  EXPECT_TRUE(cache->SetSnapshot("n", Snap("v1")).ok());
  auto r1 = first.queue->TryTake();
  ASSERT_TRUE(r1);
  const std::string body1 = r1->Resources->body();
  // The next snapshot's answers have their own list; the earlier answer is
  // unchanged.
  Snapshot next = ostrel::cache::NewSnapshot("v2", {}, {StaticCluster("c9")}, {}, {}, {});
  Watch second = cache->CreateWatch(Req("n", ClusterTypeURL, "v1"));
  EXPECT_TRUE(cache->SetSnapshot("n", next).ok());
  auto r2 = second.queue->TryTake();
  ASSERT_TRUE(r2);
  EXPECT_NE(r1->Resources.get(), r2->Resources.get());
  EXPECT_EQ(r1->Resources->body(), body1);
  EXPECT_EQ(r1->Resources->body(), MessageEncoding(*r1, ClusterTypeURL));
  EXPECT_EQ(r2->Resources->body(), MessageEncoding(*r2, ClusterTypeURL));
  EXPECT_EQ(Names(*r2), std::set<std::string>{"c9"});
}

TEST_F(CacheTest, NotifyHookRunsWhenTheAnswerArrives) {
  auto cache = Make(false);
  Watch w = cache->CreateWatch(Req("n", ClusterTypeURL, ""));
  int calls = 0;
  std::optional<Response> taken;
  // The hook may take the answer at once.
  w.queue->SetNotify([&] {
    ++calls;
    taken = w.queue->TryTake();
  });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(cache->SetSnapshot("n", Snap("v1")).ok());
  // Checked right after SetSnapshot returns: the hook runs during that call, exactly once for the
  // one answer.
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Version, "v1");
}

TEST_F(CacheTest, GetSnapshotGivesASharingCopy) {
  auto cache = Make(false);
  Snapshot s = Snap("v1");
  EXPECT_TRUE(cache->SetSnapshot("n", s).ok());
  auto got = cache->GetSnapshot("n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->GetVersion(ClusterTypeURL), "v1");
  EXPECT_EQ(got->GetResources(ClusterTypeURL), s.GetResources(ClusterTypeURL));
}

TEST_F(CacheTest, NodeKeyComesFromTheHash) {
  // A request without a node reaches the hash as a null pointer, so the override has to handle
  // that before reading the cluster.
  struct ByCluster : ostrel::cache::NodeHash {
    std::string ID(const v2::core::Node* node) const override {
      return node == nullptr ? "none" : node->cluster();
    }
  };
  auto cache = ostrel::cache::NewSnapshotCache(false, std::make_shared<ByCluster>(), nullptr);
  // The key is given directly here and is not hashed, so it must equal what the hash returns for
  // the requests, here the cluster name.
  EXPECT_TRUE(cache->SetSnapshot("group", Snap("v1")).ok());
  auto req = Req("ignored", ClusterTypeURL, "");
  req.mutable_node()->set_cluster("group");
  // Ready at once although the node id is "ignored", since only the cluster "group" takes part in
  // the lookup.
  EXPECT_TRUE(cache->CreateWatch(req).queue->Ready());
  v2::DiscoveryRequest nodeless;
  nodeless.set_type_url(std::string(ClusterTypeURL));
  EXPECT_EQ(cache->Fetch(nullptr, nodeless).status().message(), "missing snapshot for \"none\"");
}

}  // namespace

// Answers to named requests, which the cache shares among the watches that
// name the same resources: each must still come from its own node's table
// and version.

// A static cluster whose alt_stat_name says where it comes from.
ostrel::cache::ResourcePtr Tagged(const std::string& name, const std::string& tag) {
  auto m = std::make_shared<v2::Cluster>();
  m->set_name(name);
  m->set_type(v2::Cluster::STATIC);
  m->set_alt_stat_name(tag);
  return m;
}

// Clusters `names`, tagged `tag`, at `version`.
Snapshot Clusters(const std::string& version, const std::vector<std::string>& names,
                  const std::string& tag) {
  std::vector<ostrel::cache::ResourcePtr> cs;
  for (const auto& n : names) cs.push_back(Tagged(n, tag));
  return ostrel::cache::NewSnapshot(version, {}, cs, {}, {}, {});
}

// An answer of clusters: version `version`, exactly the clusters `names`,
// each tagged `tag`, its body (if any) the message's encoding, and the
// request it answers listing `asked` in order.
void ExpectClusters(const Response& r, const std::string& version,
                    const std::set<std::string>& names, const std::string& tag,
                    const std::vector<std::string>& asked, const std::string& what) {
  EXPECT_EQ(r.Version, version) << what;
  EXPECT_EQ(Names(r), names) << what;
  if (r.Resources) {
    EXPECT_EQ(r.Resources->size(), names.size()) << what;
    for (const auto& e : r.Resources->entries()) {
      EXPECT_EQ(static_cast<const v2::Cluster&>(*e.resource()).alt_stat_name(), tag) << what;
    }
    if (r.Resources->has_body()) {
      EXPECT_EQ(r.Resources->version(), version) << what;
      EXPECT_EQ(r.Resources->body(), MessageEncoding(r, ClusterTypeURL)) << what;
    }
  }
  EXPECT_EQ(std::vector<std::string>(r.Request.resource_names().begin(),
                                     r.Request.resource_names().end()),
            asked)
      << what;
}

TEST_F(CacheTest, NameListsThatDifferByOneGetTheirOwnAnswers) {
  const std::vector<std::vector<std::string>> lists = {
      {"c1", "c2"}, {"c1", "c3"},       {"c1"},       {"c2"}, {"c1", "c2", "c3"},
      {"c2", "c1"}, {"c1", "c2", "c4"}, {"c1", "c1"},
  };
  const std::vector<std::string> table = {"c1", "c2", "c3"};
  for (bool immediate : {false, true}) {
    auto cache = Make(false);
    if (immediate) {
      ASSERT_TRUE(cache->SetSnapshot("n", Clusters("v1", table, "t")).ok());
    }
    // Every list twice, interleaved, as by many streams.
    std::vector<std::pair<std::vector<std::string>, Watch>> watches;
    for (int round = 0; round < 2; ++round) {
      for (const auto& names : lists) {
        watches.emplace_back(names, cache->CreateWatch(Req("n", ClusterTypeURL, "", names)));
      }
    }
    if (!immediate) {
      ASSERT_TRUE(cache->SetSnapshot("n", Clusters("v1", table, "t")).ok());
    }
    for (auto& [names, w] : watches) {
      auto r = w.queue->TryTake();
      ASSERT_TRUE(r);
      std::set<std::string> want;
      for (const auto& n : names) {
        if (n != "c4") want.insert(n);
      }
      ExpectClusters(*r, "v1", want, "t", names,
                     (immediate ? "immediate " : "pushed ") + ::testing::PrintToString(names));
    }
  }
}

TEST_F(CacheTest, NameListSharedByTwoNodesGetsEachNodesSnapshot) {
  const std::vector<std::string> covering = {"c1", "c2"};
  const std::vector<std::string> one = {"c2"};
  for (bool ads : {false, true}) {
    for (bool a_first : {true, false}) {
      auto cache = Make(ads);
      const std::string what =
          std::string(ads ? "aggregated" : "plain") + (a_first ? ", a first" : ", b first");
      std::vector<Watch> watches;
      for (const char* node : {"a", "b"}) {
        watches.push_back(cache->CreateWatch(Req(node, ClusterTypeURL, "", covering)));
        if (!ads) watches.push_back(cache->CreateWatch(Req(node, ClusterTypeURL, "", one)));
      }
      // Same names and version, other contents.
      Snapshot a = Clusters("v1", covering, "a");
      Snapshot b = Clusters("v1", covering, "b");
      if (a_first) {
        ASSERT_TRUE(cache->SetSnapshot("a", a).ok());
        ASSERT_TRUE(cache->SetSnapshot("b", b).ok());
      } else {
        ASSERT_TRUE(cache->SetSnapshot("b", b).ok());
        ASSERT_TRUE(cache->SetSnapshot("a", a).ok());
      }
      const std::size_t per_node = ads ? 1 : 2;
      for (std::size_t i = 0; i < watches.size(); ++i) {
        auto r = watches[i].queue->TryTake();
        ASSERT_TRUE(r) << what;
        const std::string tag = i < per_node ? "a" : "b";
        const bool first = i % per_node == 0;
        ExpectClusters(*r, "v1",
                       first ? std::set<std::string>{"c1", "c2"} : std::set<std::string>{"c2"}, tag,
                       first ? covering : one, what + ", node " + tag);
      }
      // Node c stores a's very table at another version: the answer says so.
      Snapshot c = a;
      c.Slot(ResponseType::Cluster).Version = "v2";
      ASSERT_TRUE(cache->SetSnapshot("c", c).ok());
      auto r = cache->CreateWatch(Req("c", ClusterTypeURL, "", covering)).queue->TryTake();
      ASSERT_TRUE(r) << what;
      ExpectClusters(*r, "v2", {"c1", "c2"}, "a", covering, what + ", node c");
      auto again = cache->CreateWatch(Req("a", ClusterTypeURL, "", covering)).queue->TryTake();
      ASSERT_TRUE(again) << what;
      ExpectClusters(*again, "v1", {"c1", "c2"}, "a", covering, what + ", node a again");
    }
  }
}

TEST_F(CacheTest, AggregatedHoldBackIsDecidedForEachTable) {
  const std::vector<std::string> names = {"c1", "c2"};
  struct Step {
    std::string node;
    std::vector<std::string> table;
    std::string version;
    bool answered;
  };
  // A name list that covers one node's table and not another's, in either
  // order, and a node whose table comes to be covered.
  const std::vector<std::vector<Step>> cases = {
      {{"a", {"c1", "c2"}, "v1", true},
       {"b", {"c1", "c2", "c3"}, "v1", false},
       {"b", {"c1", "c2"}, "v2", true}},
      {{"b", {"c1", "c2", "c3"}, "v1", false},
       {"a", {"c1", "c2"}, "v1", true},
       {"a", {"c1", "c2", "c3"}, "v2", false}},
      {{"a", {"c2"}, "v1", true}, {"b", {"c3"}, "v1", false}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto cache = Make(true);
    std::map<std::string, std::string> current;  // the version each node holds
    for (std::size_t s = 0; s < cases[i].size(); ++s) {
      const Step& step = cases[i][s];
      const std::string what = "case " + std::to_string(i) + " step " + std::to_string(s);
      // A watch that waits for the push, and one answered at once after it.
      Watch pushed = cache->CreateWatch(Req(step.node, ClusterTypeURL, current[step.node], names));
      ASSERT_FALSE(pushed.queue->Ready()) << what;
      current[step.node] = step.version;
      ASSERT_TRUE(
          cache->SetSnapshot(step.node, Clusters(step.version, step.table, step.node)).ok());
      Watch after = cache->CreateWatch(Req(step.node, ClusterTypeURL, "old", names));
      for (Watch* w : {&pushed, &after}) {
        auto r = w->queue->TryTake();
        ASSERT_EQ(r.has_value(), step.answered) << what;
        if (r) {
          ExpectClusters(*r, step.version, {step.table.begin(), step.table.end()}, step.node, names,
                         what);
        }
      }
    }
  }
}

TEST_F(CacheTest, NamedWatchesAcrossPushesGetTheCurrentVersion) {
  const std::vector<std::string> table = {"c1", "c2"};
  for (bool ads : {false, true}) {
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{"c1", "c2"}, std::vector<std::string>{"c1"}}) {
      if (ads && names.size() == 1) continue;  // held back
      const std::string what = (ads ? "aggregated " : "plain ") + ::testing::PrintToString(names);
      const std::set<std::string> want(names.begin(), names.end());
      auto cache = Make(ads);
      Watch first = cache->CreateWatch(Req("n", ClusterTypeURL, "", names));
      ASSERT_TRUE(cache->SetSnapshot("n", Clusters("v1", table, "v1")).ok());
      // Subscribing while the answers of v1 are still held: one waits for
      // the next version, one is answered at once.
      Watch waiting = cache->CreateWatch(Req("n", ClusterTypeURL, "v1", names));
      Watch late = cache->CreateWatch(Req("n", ClusterTypeURL, "v0", names));
      EXPECT_FALSE(waiting.queue->Ready()) << what;
      ASSERT_TRUE(cache->SetSnapshot("n", Clusters("v2", table, "v2")).ok());
      Watch later = cache->CreateWatch(Req("n", ClusterTypeURL, "v1", names));
      const std::vector<std::pair<Watch*, std::string>> expect = {
          {&first, "v1"}, {&late, "v1"}, {&waiting, "v2"}, {&later, "v2"}};
      for (auto& [w, version] : expect) {
        auto r = w->queue->TryTake();
        ASSERT_TRUE(r) << what;
        ExpectClusters(*r, version, want, version, names, what + " " + version);
      }
    }
  }
}

TEST_F(CacheTest, AnsweredRequestIsTheWatchedRequest) {
  // Everything the request carried comes back with its answer, fields the
  // schema does not know included.
  for (bool ads : {false, true}) {
    auto cache = Make(ads);
    v2::DiscoveryRequest request = Req("n", ClusterTypeURL, "v0", {"c2", "c1", "c2"});
    request.mutable_node()->set_cluster("fleet");
    request.set_response_nonce("7");
    request.mutable_error_detail()->set_code(3);
    request.mutable_error_detail()->set_message("rejected");
    request.GetReflection()->MutableUnknownFields(&request)->AddVarint(99, 42);
    Watch waiting = cache->CreateWatch(request);
    ASSERT_TRUE(cache->SetSnapshot("n", Snap("v1")).ok());
    Watch at_once = cache->CreateWatch(request);
    for (Watch* w : {&waiting, &at_once}) {
      auto r = w->queue->TryTake();
      ASSERT_TRUE(r);
      v2::DiscoveryRequest scratch;
      scratch.add_resource_names("left over");
      for (const v2::DiscoveryRequest& got : {r->Request.Get(), r->Request.View(&scratch)}) {
        EXPECT_EQ(got.SerializeAsString(), request.SerializeAsString());
        EXPECT_EQ(got.DebugString(), request.DebugString());
      }
    }
  }
}
