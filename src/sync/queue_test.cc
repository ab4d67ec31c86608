#include "sync/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testsupport/fakes.h"

namespace kestro::sync {
namespace {

// Pop and Done at once, as a worker that finishes its key at once.
bool Take(TaskQueue& q, std::string* k) {
  // On false no key was handed out, so there is none to end. After a true Pop, Done is needed: a
  // key left in progress keeps a later Pop on the closed queue waiting.
  if (!q.Pop(k)) return false;
  q.Done(*k);
  return true;
}

std::vector<std::string> Snapshot(TaskQueue& q, size_t* tasks = nullptr) {
  std::vector<std::string> keys;
  q.StopWorld([&](const StatInfo& info) {
    for (auto& k : info.Queue) keys.push_back(k);
    if (tasks) *tasks = info.Tasks.size();
  });
  return keys;
}

TEST(TaskQueue, OrderAndDeduplication) {
  TaskQueue q;
  q.Push("a");
  q.Push("b");
  q.Push("a");  // waiting: keeps its first place
  q.Push("");   // the empty key is an ordinary key
  size_t tasks = 0;
  EXPECT_EQ(Snapshot(q, &tasks), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(tasks, 3u);
  EXPECT_TRUE(q.Has("a"));
  EXPECT_EQ(q.Len(), 3);
  std::string k;
  ASSERT_TRUE(Take(q, &k));
  EXPECT_EQ(k, "a");
  EXPECT_FALSE(q.Has("a"));
  q.Push("a");  // taken already: queued again behind the others
  EXPECT_EQ(Snapshot(q), (std::vector<std::string>{"b", "", "a"}));
}

TEST(TaskQueue, CloseDrainsThenEnds) {
  testsupport::LogCapture logs;
  TaskQueue q;
  for (auto* k : {"x", "y", "z"}) q.Push(k);
  q.Close();
  q.Push("late");
  EXPECT_EQ(logs.Count("[ERROR]"), 0) << "a late notice is no error of the user's";
  EXPECT_EQ(logs.Count("Push value to closed mq\n"), 1);
  EXPECT_EQ(q.Len(), 3);
  std::string k;
  for (auto* want : {"x", "y", "z"}) {
    ASSERT_TRUE(Take(q, &k));
    EXPECT_EQ(k, want);
  }
  EXPECT_FALSE(Take(q, &k));
  // k still held z from the loop, so a failed Pop must clear it.
  EXPECT_EQ(k, "");
  EXPECT_FALSE(Take(q, &k)) << "and on every later call";
}

TEST(TaskQueue, PopBlocksUntilPushOrClose) {
  TaskQueue q;
  std::atomic<int> state{0};
  std::string got;
  std::thread consumer([&] {
    // 1 means about to block in the first Take; 2 or 3 is that call's result, 4 or 5 the second's,
    // the odd one of each pair for false.
    state = 1;
    bool ok = Take(q, &got);
    state = ok ? 2 : 3;
    ok = Take(q, &got);
    state = ok ? 4 : 5;
  });
  while (state == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(state, 1) << "must block on an open, empty queue";
  q.Push("k");
  while (state == 1) std::this_thread::yield();
  EXPECT_EQ(state, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(state, 2) << "blocks again";
  q.Close();
  consumer.join();
  EXPECT_EQ(state, 5);
}

TEST(TaskQueue, ManyProducersOneConsumer) {
  TaskQueue q;
  constexpr int kProducers = 4, kKeys = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kKeys; i++) {
        q.Push("p" + std::to_string(p) + "/" + std::to_string(i));
        // All four producers push the same 715 shared keys (0, 7, up to 4998), so each may merge
        // with a waiting copy or come out up to four times.
        if (i % 7 == 0) q.Push("shared/" + std::to_string(i));
      }
    });
  std::vector<std::string> got;
  std::thread consumer([&] {
    std::string k;
    while (Take(q, &k)) got.push_back(k);
  });
  // Status queries run concurrently with everything else.
  std::atomic<bool> stop{false};
  std::thread query([&] {
    while (!stop) {
      size_t tasks = 0, n = 0;
      // Both sizes are read in one callback; read apart, pushes and takes in between could make
      // them differ.
      q.StopWorld([&](const StatInfo& info) {
        n = info.Queue.Size();
        tasks = info.Tasks.size();
      });
      ASSERT_EQ(n, tasks);
    }
  });
  for (auto& t : producers) t.join();
  // Only after the producers are joined: a key pushed to a closed queue is dropped, and the check
  // for every key would fail.
  q.Close();
  consumer.join();
  stop = true;
  query.join();
  std::set<std::string> uniq(got.begin(), got.end());
  // Every producer key arrives; a shared key may be taken and re-queued.
  for (int p = 0; p < kProducers; p++)
    for (int i = 0; i < kKeys; i++)
      ASSERT_TRUE(uniq.count("p" + std::to_string(p) + "/" + std::to_string(i)));
  // Per producer, its own keys keep their order.
  std::vector<int> last(kProducers, -1);
  for (auto& k : got) {
    if (k[0] != 'p') continue;
    // For p2/317 the producer is the digit at index 1 and the number starts at index 3, which
    // holds while producers have one digit.
    int p = k[1] - '0';
    int i = std::stoi(k.substr(3));
    // Strictly greater, so a key taken twice fails as well.
    ASSERT_GT(i, last[p]);
    last[p] = i;
  }
}

TEST(Reporter, HoldsTheKeysInProgress) {
  Reporter r;
  EXPECT_TRUE(r.Doing().empty());
  EXPECT_TRUE(r.IsDoing("")) << "between keys it holds \"\"";
  r.Start("a/b");
  r.Start("c");
  EXPECT_EQ(r.Doing(), (std::vector<std::string>{"a/b", "c"}));
  EXPECT_TRUE(r.IsDoing("c"));
  // The empty key stands for being idle, so it no longer counts once real keys are held.
  EXPECT_FALSE(r.IsDoing(""));
  r.Finish("a/b");
  r.Finish("c");
  EXPECT_TRUE(r.Doing().empty());
}

TEST(TaskQueue, AKeyInProgressGoesToNoOtherWorkerAndRunsOnceMoreAfter) {
  TaskQueue q;
  q.Push("a");
  q.Push("b");
  std::string k1, k2;
  ASSERT_TRUE(q.Pop(&k1));
  EXPECT_EQ(k1, "a");
  q.Push("a");  // changed again while in progress
  // The push and the due retry merge into one more turn for a, kept back until its Done.
  q.PushAfter("a", TaskQueue::Clock::now());  // and a retry due at once
  ASSERT_TRUE(q.Pop(&k2));
  EXPECT_EQ(k2, "b") << "not a second time while the first worker has it";
  q.Close();
  std::atomic<bool> got{false};
  std::string k3;
  std::thread idle([&] {
    got = q.Pop(&k3);
    if (got) q.Done(k3);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got) << "waits: a key in progress may bring more";
  q.Done("b");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  q.Done("a");  // now its second turn comes, once
  idle.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(k3, "a");
  std::string k;
  // The idle thread called Done before it was joined; without that this Pop would wait for the key
  // in progress and never return.
  EXPECT_FALSE(q.Pop(&k)) << "closed, drained and nothing in progress";
}

}  // namespace
}  // namespace kestro::sync

namespace kestro::sync {
namespace {

TEST(TaskQueue, PushWaitHoldsTheProducerBackUntilTheConsumerTakes) {
  TaskQueue q;
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < 10; i++) {
      // Returns once the key has room within the limit of 3, so pushed counts keys let in and not
      // attempts.
      q.PushWait("k" + std::to_string(i), 3);
      pushed++;
    }
  });
  while (pushed < 3) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pushed, 3) << "the fourth key waits for room";
  EXPECT_EQ(q.Len(), 3);
  std::string k;
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(Take(q, &k));
    EXPECT_EQ(k, "k" + std::to_string(i));
  }
  producer.join();
  q.Push("a");
  q.Push("b");
  q.Close();
  // With two keys waiting and a limit of 1 this would block on an open queue; here it returns and
  // the key is dropped.
  q.PushWait("late", 1);  // a closed queue never blocks
  EXPECT_EQ(q.Len(), 2);
}

TEST(TaskQueue, AFullQueueHoldsTheProducerUntilMoreThanAQuarterHasGone) {
  TaskQueue q;
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < 9; i++) {
      q.PushWait("k" + std::to_string(i), 8);
      pushed++;
    }
  });
  while (pushed < 8) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the ninth waits now
  std::string k;
  for (int taken = 1; taken <= 2; taken++) {
    ASSERT_TRUE(Take(q, &k));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pushed, 8) << "still waiting after " << taken << " of 8 were taken";
  }
  // A quarter of 8 is 2, so the third take is the first to pass it: 5 keys are left, the ninth
  // goes in, and Len is 6.
  ASSERT_TRUE(Take(q, &k));
  producer.join();
  EXPECT_EQ(q.Len(), 6);
}

}  // namespace
}  // namespace kestro::sync

namespace kestro::sync {
namespace {

TEST(TaskQueue, DelayedKeysOutliveCloseAndComeWhenDue) {
  TaskQueue q;
  auto now = TaskQueue::Clock::now();
  q.PushAfter("late", now + std::chrono::milliseconds(150));
  q.PushAfter("soon", now + std::chrono::milliseconds(50));
  q.PushAfter("soon", now + std::chrono::milliseconds(400));  // the earlier time stays
  q.Push("now");
  q.Close();
  EXPECT_EQ(q.Delayed(), 2);
  std::string k;
  ASSERT_TRUE(Take(q, &k));
  EXPECT_EQ(k, "now");
  ASSERT_TRUE(Take(q, &k)) << "a closed queue still hands out delayed keys";
  EXPECT_EQ(k, "soon");
  EXPECT_GE(TaskQueue::Clock::now(), now + std::chrono::milliseconds(50));
  ASSERT_TRUE(Take(q, &k));
  EXPECT_EQ(k, "late");
  EXPECT_GE(TaskQueue::Clock::now(), now + std::chrono::milliseconds(150));
  // The discarded 400 ms time brings soon no second turn.
  EXPECT_FALSE(Take(q, &k));
}

TEST(TaskQueue, PushBringsADelayedKeyForwardAndAbortEndsAtOnce) {
  TaskQueue q;
  auto far = TaskQueue::Clock::now() + std::chrono::hours(1);
  q.PushAfter("k", far);
  q.Push("k");  // a new change: now, and only once
  EXPECT_EQ(q.Delayed(), 0);
  EXPECT_EQ(q.Len(), 1);
  std::string k;
  ASSERT_TRUE(Take(q, &k));
  EXPECT_EQ(k, "k");

  q.PushAfter("x", far);
  std::thread consumer([&] { EXPECT_FALSE(Take(q, &k)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Unlike Close, this discards the delayed key, so the consumer need not wait out the hour.
  q.Abort();
  consumer.join();
  EXPECT_EQ(q.Delayed(), 0);
}

// A delayed key whose work someone else has done since it was queued is
// dropped; one queued again since then (also by a push that found it
// waiting already), one due now, one in progress, or one due again after
// that, stays.
TEST(TaskQueue, ForgetDelayedDropsOnlyWhatWasQueuedBefore) {
  using namespace std::chrono_literals;
  TaskQueue q;
  const auto later = TaskQueue::Clock::now() + 1h;
  q.PushAfter("old", later);
  q.PushAfter("bumped", later);
  q.PushAfter("active", TaskQueue::Clock::now());
  std::string k;
  ASSERT_TRUE(q.Pop(&k));
  ASSERT_EQ(k, "active");
  q.PushAfter("active", later);  // queued again while in progress
  std::this_thread::sleep_for(2ms);
  const auto seen = TaskQueue::Clock::now();
  std::this_thread::sleep_for(2ms);
  q.PushAfter("bumped", later + 1h);  // waiting already: the time of asking still counts
  q.PushAfter("new", later);
  q.Push("due");
  EXPECT_EQ(q.ForgetDelayed({"old", "bumped", "new", "due", "active", "unknown"}, seen),
            (std::vector<std::string>{"old"}));
  EXPECT_EQ(q.Delayed(), 3);  // bumped, new, active
  EXPECT_EQ(q.Len(), 1);
  q.Done(k);
  EXPECT_EQ(q.ForgetDelayed({"active"}, seen), (std::vector<std::string>{"active"}))
      << "once done, what was queued before is moot";
  ASSERT_TRUE(Take(q, &k));
  EXPECT_EQ(k, "due");
  q.Done(k);
  q.Close();
  EXPECT_EQ(q.ForgetDelayed({"bumped", "new"}, TaskQueue::Clock::now()),
            (std::vector<std::string>{"bumped", "new"}));
  EXPECT_FALSE(Take(q, &k)) << "a closed queue ends once its last delayed keys are dropped";
}

// The engine's chores: no key of the queue (nothing counts them as one),
// one schedule each (the earlier time stands), never two workers on one,
// once more after Done when scheduled while running, and the queue's end
// waits for them as for a delayed key.
TEST(TaskQueue, ChoresAreNoKeysAndRunOneAtATime) {
  using namespace std::chrono_literals;
  TaskQueue q;
  const auto now = TaskQueue::Clock::now();
  q.Schedule(Chore::ReleaseDeletions, now + 300ms);
  q.Schedule(Chore::ReleaseDeletions, now + 10s);  // later: the earlier stands
  q.Schedule(Chore::BulkMoves, now);
  q.Push("a");
  EXPECT_EQ(q.Len(), 1);
  EXPECT_EQ(q.Delayed(), 0);
  size_t tasks = 0;
  EXPECT_EQ(Snapshot(q, &tasks), (std::vector<std::string>{"a"}));
  EXPECT_EQ(tasks, 1u);
  q.Close();

  Work w;
  ASSERT_TRUE(q.Pop(&w));
  EXPECT_EQ(w.chore, Chore::BulkMoves) << "a chore that is due goes first";
  EXPECT_TRUE(w.key.empty());
  EXPECT_EQ(q.Active(), 0) << "a running chore is no key in progress";
  EXPECT_TRUE(q.ChorePending(Chore::BulkMoves));
  q.Schedule(Chore::BulkMoves, now);  // again while it runs
  Work k;
  ASSERT_TRUE(q.Pop(&k));
  EXPECT_EQ(k.chore, Chore::None);
  EXPECT_EQ(k.key, "a") << "the chore is not handed to a second worker";
  q.Done(k);

  // The second turn of BulkMoves comes only after the first's Done.
  std::atomic<bool> done{false};
  Work next;
  std::thread t([&] {
    ASSERT_TRUE(q.Pop(&next));
    EXPECT_TRUE(done.load());
  });
  std::this_thread::sleep_for(50ms);
  done = true;
  q.Done(w);
  t.join();
  EXPECT_EQ(next.chore, Chore::BulkMoves);
  q.Done(next);
  EXPECT_FALSE(q.ChorePending(Chore::BulkMoves));

  // Closed, no key left: the queue still ends only after the release, at
  // its time.
  Work last;
  ASSERT_TRUE(q.Pop(&last));
  EXPECT_EQ(last.chore, Chore::ReleaseDeletions);
  EXPECT_GE(TaskQueue::Clock::now(), now + 300ms);
  q.Done(last);
  EXPECT_FALSE(q.Pop(&last));

  TaskQueue aborted;
  aborted.Schedule(Chore::ReleaseDeletions, TaskQueue::Clock::now() + 10s);
  aborted.Abort();
  EXPECT_FALSE(aborted.ChorePending(Chore::ReleaseDeletions));
  EXPECT_FALSE(aborted.Pop(&last)) << "an abort drops the chores too";
}

}  // namespace
}  // namespace kestro::sync
