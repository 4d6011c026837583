/*
 * Pins down the single-use queue that carries an answer: the first Put wins and later ones are
 * refused, even after the answer was taken, while the notify hook runs once for a waiting answer,
 * whether it was set before or after the Put.
 */
#include "pkg/cache/response_queue.h"

#include <gtest/gtest.h>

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
