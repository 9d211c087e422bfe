/*
 * Exercises NotificationCenter with gtest. Most tests build a private center, register observer
 * blocks keyed by a name, an optional sender object, an optional dispatch queue and sometimes an
 * owner, then post and check which blocks ran, in what order and on which thread. Log collects the
 * strings that observers record behind a mutex, so blocks running on other threads can append
 * while the test reads. Where queues or threads are involved, tests suspend queues or wait on
 * semaphores and the main run loop so that the order of post, removal and delivery is fixed before
 * asserting. The last test uses the shared default center and removes its own registration.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/notification_center.h"
#include "platform/system/locks.h"

using platform::DispatchQueue;
using platform::DispatchSemaphore;
using platform::Notification;
using platform::NotificationCenter;
using platform::NotificationPtr;
using platform::Object;
using platform::ObjectPtr;
using platform::Value;
using ::testing::ElementsAre;

namespace {

// Minimal Object subclass whose only role is to give a distinct identity to post with and to
// filter observers on.
class Sender : public Object {
  ZORVEL_CLASS(Sender, Object)
 public:
  Sender() = default;
};

// Each call makes a new sender, so two results never match each other as observed objects.
ObjectPtr makeSender() { return platform::make<Sender>(); }

// Records what observers saw, from any thread.
class Log {
 public:
  void add(std::string entry) {
    platform::MutexLock lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy taken under the lock, so callers can inspect it while observers keep appending.
  std::vector<std::string> entries() const {
    platform::MutexLock lock(mutex_);
    return entries_;
  }
  std::size_t size() const {
    platform::MutexLock lock(mutex_);
    return entries_.size();
  }

 private:
  // Mutable so the const readers can still lock it.
  mutable platform::Mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace

// An empty name matches every name and a null object matches every sender, while a registration
// naming a sender sees only that sender's posts; matches run in registration order.
TEST(NotificationCenter, DeliversByNameAndObjectInRegistrationOrder) {
  auto center = NotificationCenter::create();
  ObjectPtr a = makeSender();
  ObjectPtr b = makeSender();
  Log log;
  // Each block copies its tag and refers to log, which lives until the end of the test.
  auto record = [&](std::string tag) {
    return [&log, tag](const NotificationPtr& n) { log.add(tag + ":" + n->name()); };
  };
  center->addObserver("tick", nullptr, nullptr, record("tick-any"));
  center->addObserver("", nullptr, nullptr, record("all"));
  center->addObserver("tick", a, nullptr, record("tick-a"));
  center->addObserver("", b, nullptr, record("all-b"));

  struct Case {
    const char* name;
    ObjectPtr object;
    std::vector<std::string> expected;
  };
  // Worked case: "tock" from b skips tick-any and tick-a by name, matches all, and matches all-b
  // by object, giving {"all:tock", "all-b:tock"}.
  const Case cases[] = {
      {"tick", nullptr, {"tick-any:tick", "all:tick"}},
      {"tick", a, {"tick-any:tick", "all:tick", "tick-a:tick"}},
      {"tick", b, {"tick-any:tick", "all:tick", "all-b:tick"}},
      {"tock", a, {"all:tock"}},
      {"tock", b, {"all:tock", "all-b:tock"}},
      {"tock", makeSender(), {"all:tock"}},
  };
  // The log keeps growing across cases, so only the entries added by this post are compared; with
  // 5 entries before, delivered is entries[5..end).
  for (const auto& c : cases) {
    std::size_t before = log.size();
    // Observers without a queue run inside post, so every entry for this case is in the log once
    // post returns.
    center->post(c.name, c.object, Value::dictionary({{"k", Value(1)}}));
    auto entries = log.entries();
    std::vector<std::string> delivered(entries.begin() + static_cast<long>(before), entries.end());
    EXPECT_EQ(delivered, c.expected) << c.name;
  }
}

// The block must receive the very Notification object that was posted, with its object and
// userInfo intact.
TEST(NotificationCenter, PassesTheNotificationThrough) {
  auto center = NotificationCenter::create();
  ObjectPtr sender = makeSender();
  NotificationPtr received;
  center->addObserver("changed", nullptr, nullptr, [&](const NotificationPtr& n) { received = n; });
  auto posted = Notification::make("changed", sender, Value::dictionary({{"snapshot", Value(7)}}));
  center->post(posted);
  // ASSERT stops here on a mismatch so the dereferences below never touch a null pointer.
  ASSERT_EQ(received, posted);
  EXPECT_EQ(received->object(), sender);
  EXPECT_EQ(received->userInfo()["snapshot"].asInt64(), 7);
  EXPECT_THAT(received->description(), ::testing::HasSubstr("changed"));
}

// Both factories build notifications that refer to their object only weakly: one from the object
// itself, one from an existing weak_ptr.
TEST(NotificationCenter, WeakObjectNotificationLetsItsObjectGo) {
  const struct {
    const char* label;
    std::function<NotificationPtr(const ObjectPtr&)> make;
  } cases[] = {
      {"from the object", [](const ObjectPtr& o) { return Notification::makeWithWeakObject("changed", o); }},
      {"from a weak pointer",
       [](const ObjectPtr& o) { return Notification::makeWithWeakReference("changed", std::weak_ptr<Object>(o)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto center = NotificationCenter::create();
    ObjectPtr sender = makeSender();
    // Watches whether anything other than sender still keeps the object alive.
    std::weak_ptr<Object> watch = sender;
    int matched = 0;
    // The observer filters on sender, so it matches only while notification->object() still
    // resolves to it.
    center->addObserver("changed", sender, nullptr, [&](const NotificationPtr&) { ++matched; });
    auto notification = c.make(sender);
    EXPECT_EQ(notification->object(), sender);
    center->post(notification);
    EXPECT_EQ(matched, 1);

    // Dropping the last strong reference empties the notification's object, so a repost no longer
    // matches the sender-filtered observer and matched stays at 1.
    sender.reset();
    EXPECT_TRUE(watch.expired()) << "a queued notification must not keep its object alive";
    EXPECT_EQ(notification->object(), nullptr);
    center->post(notification);
    EXPECT_EQ(matched, 1);
    EXPECT_THAT(notification->description(), ::testing::HasSubstr("object = (null)"));
  }
  // A pointer whose object is gone already names none.
  EXPECT_EQ(Notification::makeWithWeakReference("changed", std::weak_ptr<Object>())->object(), nullptr);
}

// Registering for a sender must not add a strong reference to it, and once the sender dies the
// center must release the block and everything it captured.
TEST(NotificationCenter, HoldsObservedObjectWeaklyAndDropsRegistrationWhenItIsGone) {
  auto center = NotificationCenter::create();
  ObjectPtr sender = makeSender();
  // The block's copy becomes the only owner of this int, so capturedWatch expiring shows the block
  // itself was destroyed.
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> capturedWatch = captured;
  int calls = 0;
  center->addObserver("", sender, nullptr, [&calls, captured](const NotificationPtr&) { ++calls; });
  captured.reset();
  // A count of 1 shows the center keeps no strong reference to the observed object.
  EXPECT_EQ(sender.use_count(), 1);

  center->post("x", sender);
  EXPECT_EQ(calls, 1);
  sender.reset();
  // The next post finds the registration orphaned and lets go of its block.
  center->post("x", makeSender());
  // Neither a post from a new sender nor one with no object matches the dead sender's
  // registration.
  center->post("x", nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(capturedWatch.expired());
}

// Delivery works from a list fixed at the start of each post, but removals take effect at once,
// and posts may nest inside a block.
TEST(NotificationCenter, ObserversMayRemoveAddAndPostDuringDelivery) {
  auto center = NotificationCenter::create();
  Log log;
  // Declared before any block so the blocks can capture them by reference; self is assigned before
  // the first post can call its block.
  NotificationCenter::ObserverToken self, later, added;
  self = center->addObserver("first", nullptr, nullptr, [&](const NotificationPtr&) {
    log.add("self");
    center->removeObserver(self);   // removing itself inside its own call
    center->removeObserver(later);  // a later observer of the same post is skipped
    added = center->addObserver("first", nullptr, nullptr, [&](const NotificationPtr&) { log.add("added"); });
    center->post("nested");  // posting again from inside a block
  });
  later = center->addObserver("first", nullptr, nullptr, [&](const NotificationPtr&) { log.add("later"); });
  center->addObserver("nested", nullptr, nullptr, [&](const NotificationPtr&) { log.add("nested"); });

  center->post("first");
  // later was removed mid-delivery and so skipped, nested ran synchronously inside self's block,
  // and added was registered after this post's delivery had begun.
  EXPECT_THAT(log.entries(), ElementsAre("self", "nested"));  // "added" came too late for this post
  // On the second post self and later are gone, so only added runs and nothing posts "nested"
  // again.
  center->post("first");
  EXPECT_THAT(log.entries(), ElementsAre("self", "nested", "added"));
  center->removeObserver(self);  // removing twice does nothing
}

// The optional last argument to addObserver records an owner pointer that removeObserversOwnedBy
// matches on, optionally narrowed by name and object.
TEST(NotificationCenter, RemovesObserversByOwner) {
  auto center = NotificationCenter::create();
  ObjectPtr sender = makeSender();
  int owner = 0, other = 0;
  Log log;
  center->addObserver(
      "a", nullptr, nullptr, [&](const NotificationPtr&) { log.add("owner-a"); }, &owner);
  center->addObserver(
      "b", sender, nullptr, [&](const NotificationPtr&) { log.add("owner-b"); }, &owner);
  center->addObserver(
      "a", nullptr, nullptr, [&](const NotificationPtr&) { log.add("other-a"); }, &other);

  // Removes only owner's registration for name "b" and this sender, leaving owner's "a"
  // registration and other's in place.
  center->removeObserversOwnedBy(&owner, "b", sender.get());
  center->post("a");
  center->post("b", sender);
  EXPECT_THAT(log.entries(), ElementsAre("owner-a", "other-a"));

  // With no name or object given, every remaining registration of owner goes, while other's stays.
  center->removeObserversOwnedBy(&owner);
  center->post("a");
  EXPECT_THAT(log.entries(), ElementsAre("owner-a", "other-a", "other-a"));
}

TEST(NotificationCenter, ExceptionFromBlockReachesPosterAndStopsDelivery) {
  auto center = NotificationCenter::create();
  int laterCalls = 0;
  auto thrower =
      center->addObserver("x", nullptr, nullptr, [](const NotificationPtr&) { throw std::runtime_error("boom"); });
  center->addObserver("x", nullptr, nullptr, [&](const NotificationPtr&) { ++laterCalls; });
  // The throwing block was registered first, so the exception leaves post before the second
  // observer is reached.
  EXPECT_THROW(center->post("x"), std::runtime_error);
  EXPECT_EQ(laterCalls, 0);
  // The failed call left no bookkeeping behind: removal does not wait for it.
  center->removeObserver(thrower);
  center->post("x");
  EXPECT_EQ(laterCalls, 1);
}

// An observer given a queue is called asynchronously on that queue instead of inside post.
TEST(NotificationCenter, QueueObserversRunAsynchronouslyOnTheirQueue) {
  auto center = NotificationCenter::create();
  auto queue = DispatchQueue::createSerial("notification-test");
  // The specific value tags the queue so the block can tell it is running on it.
  static const int key = 0;
  int marker = 1;
  queue->setSpecific(&key, &marker);
  queue->suspend();  // so the post is seen to return before the block runs

  std::atomic<bool> ranOnQueue{false};
  DispatchSemaphore done;
  center->addObserver("x", nullptr, queue, [&](const NotificationPtr&) {
    ranOnQueue = DispatchQueue::getSpecificCurrent(&key) == &marker;
    done.signal();
  });
  center->post("x");
  // With the queue suspended, a zero-timeout wait fails, which shows post returned without running
  // the block.
  EXPECT_FALSE(done.wait(0));
  queue->resume();
  ASSERT_TRUE(done.wait(10));
  EXPECT_TRUE(ranOnQueue);
}

// Removing an observer also cancels calls to it that were queued but had not started.
TEST(NotificationCenter, RemovalSkipsCallsAlreadyQueued) {
  auto center = NotificationCenter::create();
  auto queue = DispatchQueue::createSerial("notification-test");
  queue->suspend();
  std::atomic<int> calls{0};
  auto token = center->addObserver("x", nullptr, queue, [&](const NotificationPtr&) { ++calls; });
  center->post("x");
  center->removeObserver(token);
  queue->resume();
  // An empty sync on the serial queue returns only after everything queued earlier has run, so any
  // queued call would be counted by now.
  queue->sync([] {});
  EXPECT_EQ(calls, 0);
}

// Covers observers delivered on the main queue and postOnMainQueueAsync, which defers the whole
// post to the main run loop.
TEST(NotificationCenter, MainQueueDeliveryAndPostOnMainQueueAsync) {
  auto center = NotificationCenter::create();
  const auto mainThread = std::this_thread::get_id();
  Log log;
  std::atomic<int> onMainThread{0};
  center->addObserver("main", nullptr, DispatchQueue::main(), [&](const NotificationPtr& n) {
    if (std::this_thread::get_id() == mainThread) ++onMainThread;
    log.add("queued:" + n->name());
  });
  center->addObserver("main", nullptr, nullptr, [&](const NotificationPtr& n) {
    if (std::this_thread::get_id() == mainThread) ++onMainThread;
    log.add("direct:" + n->name());
  });

  // Both observers run on the main thread: the direct one inside the deferred post, the queued one
  // from a later main-queue block, hence "direct" before "queued".
  center->postOnMainQueueAsync(Notification::make("main"));
  EXPECT_EQ(log.size(), 0u);  // nothing until the main run loop runs
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return log.size() == 2; }, 10));
  EXPECT_THAT(log.entries(), ElementsAre("direct:main", "queued:main"));
  EXPECT_EQ(onMainThread, 2);

  // Posted from another thread: the direct observer runs there, the queued one on the main thread.
  std::thread([&] { center->post("main"); }).join();
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return log.size() == 4; }, 10));
  EXPECT_EQ(onMainThread, 3);
}

// removeObserver must not return while the observer's block is still running on another thread.
TEST(NotificationCenter, RemoveObserverWaitsForBlockRunningOnAnotherThread) {
  auto center = NotificationCenter::create();
  DispatchSemaphore started, release;
  std::atomic<bool> finished{false};
  auto token = center->addObserver("slow", nullptr, nullptr, [&](const NotificationPtr&) {
    started.signal();
    release.wait();
    finished = true;
  });
  std::thread poster([&] { center->post("slow"); });
  ASSERT_TRUE(started.wait(10));
  std::atomic<bool> finishedWhenRemoved{false};
  std::thread remover([&] {
    center->removeObserver(token);
    // finished is read the moment removeObserver returns, so it is true only if removal waited for
    // the block.
    finishedWhenRemoved = finished.load();
  });
  // Give the remover time to reach its wait (only widens the window; the check is the order).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.signal();
  remover.join();
  poster.join();
  EXPECT_TRUE(finishedWhenRemoved.load());
}

// Stress run: posters post constantly while churners add and remove observers, and no block may
// run after its removal has returned.
TEST(NotificationCenter, ConcurrentPostsAndRemovalsNeverCallRemovedObservers) {
  auto center = NotificationCenter::create();
  ObjectPtr sender = makeSender();
  auto queue = DispatchQueue::createConcurrent("notification-stress");
  std::atomic<bool> stop{false};
  std::atomic<int> lateCalls{0};
  std::atomic<long> calls{0};
  // A permanent catch-all observer guarantees that calls ends above zero.
  center->addObserver("", nullptr, nullptr, [&](const NotificationPtr&) { ++calls; });

  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t) {
    // Thread 0 posts "b" from sender, thread 1 posts "a" with no object and thread 2 posts "b"
    // with no object.
    posters.emplace_back([&, t] {
      while (!stop) center->post(t % 2 ? "a" : "b", t == 0 ? sender : nullptr);
    });
  }
  std::vector<std::thread> churners;
  for (int t = 0; t < 3; ++t) {
    churners.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Each registration has its own flag, shared so it stays valid for queued calls; it is set
        // only after removeObserver returns, so a call that sees it set is late.
        auto removedFlag = std::make_shared<std::atomic<bool>>(false);
        auto block = [&, removedFlag](const NotificationPtr&) {
          if (*removedFlag) ++lateCalls;
        };
        auto token =
            center->addObserver(i % 3 == 0 ? "" : "a", i % 2 ? sender : nullptr, t == 0 ? queue : nullptr, block);
        std::this_thread::yield();
        center->removeObserver(token);
        *removedFlag = true;
      }
    });
  }
  for (auto& thread : churners) thread.join();
  stop = true;
  for (auto& thread : posters) thread.join();
  // The barrier runs only after every block submitted earlier to the concurrent queue has
  // finished, so no queued call can still be pending.
  queue->barrierSync([] {});
  EXPECT_EQ(lateCalls.load(), 0);
  EXPECT_GT(calls.load(), 0);
}

// defaultCenter returns the same instance every call; the test uses a name of its own and removes
// its registration, because that center outlives the test.
TEST(NotificationCenter, DefaultCenterIsShared) {
  EXPECT_EQ(NotificationCenter::defaultCenter(), NotificationCenter::defaultCenter());
  int calls = 0;
  auto token = NotificationCenter::defaultCenter()->addObserver("NotificationCenterTestDefault", nullptr, nullptr,
                                                                [&](const NotificationPtr&) { ++calls; });
  NotificationCenter::defaultCenter()->post("NotificationCenterTestDefault");
  NotificationCenter::defaultCenter()->removeObserver(token);
  NotificationCenter::defaultCenter()->post("NotificationCenterTestDefault");
  EXPECT_EQ(calls, 1);
}
