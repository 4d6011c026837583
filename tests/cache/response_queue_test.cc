#include "pkg/cache/response_queue.h"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/api/v2/cluster.pb.h"

namespace {

using ostrel::cache::Response;
using ostrel::cache::ResponseQueue;

// The version serves as a tag that tells one answer from another.
Response WithVersion(const std::string& v) {
  Response r;
  r.Version = v;
  return r;
}

TEST(ResponseQueueTest, HoldsAtMostOneAnswerInItsLife) {
  ResponseQueue q;
  EXPECT_FALSE(q.Ready());
  EXPECT_FALSE(q.TryTake());
  EXPECT_TRUE(q.Put(WithVersion("a")));
  EXPECT_TRUE(q.Ready());
  EXPECT_FALSE(q.Put(WithVersion("b")));
  auto r = q.TryTake();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Version, "a");
  EXPECT_FALSE(q.Ready());
  // Taken once, it never fills again.
  EXPECT_FALSE(q.Put(WithVersion("c")));
  EXPECT_FALSE(q.TryTake());
}

TEST(ResponseQueueTest, NotifyRunsOnceWhateverTheOrder) {
  struct Case {
    std::string name;
    bool hook_first;
    bool take_before_hook;
    int want_calls;
  };
  const std::vector<Case> cases = {
      {"hook then put", true, false, 1},
      {"put then hook", false, false, 1},
      {"put, take, then hook", false, true, 0},
  };
  for (const auto& c : cases) {
    ResponseQueue q;
    int calls = 0;
    auto hook = [&calls] { ++calls; };
    if (c.hook_first) q.SetNotify(hook);
    q.Put(WithVersion("a"));
    // Once the answer is taken there is nothing left to announce, so a hook set afterwards stays
    // silent.
    if (c.take_before_hook) q.TryTake();
    if (!c.hook_first) q.SetNotify(hook);
    q.Put(WithVersion("b"));  // refused: no second call
    EXPECT_EQ(calls, c.want_calls) << c.name;
  }
}

TEST(ResponseQueueTest, LaterHookReplacesAnEarlierOne) {
  ResponseQueue q;
  int first = 0, second = 0;
  q.SetNotify([&] { ++first; });
  // The queue keeps one hook, so the answer below reaches this one alone.
  q.SetNotify([&] { ++second; });
  q.Put(WithVersion("a"));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

}  // namespace

namespace {

template <typename T, typename = void>
struct BodyAssignable : std::false_type {};
template <typename T>
struct BodyAssignable<T, std::void_t<decltype(std::declval<T&>().body = std::string())>>
    : std::true_type {};
template <typename T, typename = void>
struct EntriesAssignable : std::false_type {};
template <typename T>
struct EntriesAssignable<T, std::void_t<decltype(std::declval<T&>().entries =
                                                     std::vector<ostrel::cache::ResourceEntry>())>>
    : std::true_type {};

// A list's response body is the encoding of its own entries: a list is only
// made by NewResourceList, and neither part can be changed on its own.
TEST(ResourceListTest, BodyEncodesItsOwnEntries) {
  using ostrel::cache::ResourceList;
  EXPECT_FALSE(std::is_default_constructible_v<ResourceList>);
  EXPECT_FALSE(BodyAssignable<ResourceList>::value);
  EXPECT_FALSE(EntriesAssignable<ResourceList>::value);

  auto cluster = std::make_shared<ostrel::api::v2::Cluster>();
  cluster->set_name("a");
  std::vector<ostrel::cache::ResourceEntry> entries = {ostrel::cache::ResourceEntry(cluster)};
  const std::string url(ostrel::cache::ClusterTypeURL);
  auto list = ostrel::cache::NewResourceList(entries, /*with_body=*/true, "v1", url);
  ASSERT_TRUE(list->has_body());
  EXPECT_EQ(list->version(), "v1");
  EXPECT_EQ(list->type_url(), url);
  ostrel::api::v2::DiscoveryResponse want;
  want.set_version_info("v1");
  want.add_resources()->PackFrom(*cluster);
  want.set_type_url(url);
  ostrel::api::v2::DiscoveryResponse got;
  ASSERT_TRUE(got.ParseFromString(list->body()));
  EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString());
  // Without a body, or with an entry that has no encoding: no body.
  EXPECT_FALSE(ostrel::cache::NewResourceList(entries, false, "v1", url)->has_body());
  entries.emplace_back(nullptr);
  EXPECT_FALSE(ostrel::cache::NewResourceList(entries, true, "v1", url)->has_body());
}

}  // namespace
