// The reachability wrapper over a network monitor the test controls, and the manager's two-state
// machine driven by it, also while the host it watches changes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/reachability/Reachability.h"
#include "app/reachability/ZRVReachabilityManager.h"
#include "app/reachability/test_network_monitor.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/notification_center.h"
#include "platform/system/locks.h"
#include "platform/system/this_thread.h"

namespace {

using namespace zorvel::test;
using testing::ElementsAre;

// Counts the posts of one notification name on the default centre, with the thread each came on.
class PostCounter {
 public:
  // Observes name on the default centre. The closure captures this, so the destructor must remove
  // the observer before the members go. Each post records its object and the label of the queue it
  // came on, under the mutex, because posts may arrive on any thread.
  explicit PostCounter(std::string_view name) {
    token_ = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(name), nullptr, nullptr, [this](const platform::NotificationPtr& n) {
          platform::MutexLock lock(mutex_);
          objects_.push_back(n->object());
          labels_.push_back(platform::DispatchQueue::currentQueueLabel());
        });
  }
  ~PostCounter() { platform::NotificationCenter::defaultCenter()->removeObserver(token_); }
  std::size_t count() const {
    platform::MutexLock lock(mutex_);
    return objects_.size();
  }
  std::vector<std::string> labels() const {
    platform::MutexLock lock(mutex_);
    return labels_;
  }
  std::vector<platform::ObjectPtr> objects() const {
    platform::MutexLock lock(mutex_);
    return objects_;
  }
  // Runs the main loop until n posts are counted or the time runs out; posts sent to the main
  // queue arrive only while that loop runs.
  bool waitFor(std::size_t n, double seconds = 5) {
    return platform::runMainLoopUntil([&] { return count() >= n; }, seconds);
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable platform::Mutex mutex_;
  std::vector<platform::ObjectPtr> objects_;
  std::vector<std::string> labels_;
  platform::NotificationCenter::ObserverToken token_;
};

// What the wrapper's closures saw: "reachable" / "unreachable", and the queue they ran on.
struct Calls {
  // Guards both vectors: the closures append on the wrapper's queue while the test reads on the
  // main thread.
  platform::Mutex mutex;
  std::vector<std::string> kinds;
  std::vector<std::string> queues;
  std::size_t size() {
    platform::MutexLock lock(mutex);
    return kinds.size();
  }
};

// Both closures capture the shared Calls, so the records outlive the wrapper, and each appends its
// kind and its queue's label.
void record(Reachability& wrapper, const std::shared_ptr<Calls>& calls) {
  wrapper.setReachableBlock([calls](Reachability&) {
    platform::MutexLock lock(calls->mutex);
    calls->kinds.push_back("reachable");
    calls->queues.push_back(platform::DispatchQueue::currentQueueLabel());
  });
  wrapper.setUnreachableBlock([calls](Reachability&) {
    platform::MutexLock lock(calls->mutex);
    calls->kinds.push_back("unreachable");
    calls->queues.push_back(platform::DispatchQueue::currentQueueLabel());
  });
}

// Spins the main loop for up to five seconds until n calls are recorded, and returns false on
// timeout so the ASSERTs fail instead of hanging.
bool waitForCalls(const std::shared_ptr<Calls>& calls, std::size_t n) {
  return platform::runMainLoopUntil([&] { return calls->size() >= n; }, 5);
}

TEST(Reachability, AStartAsksOnceAndEveryChangeReachesTheClosuresOnTheSerialQueue) {
  TestMonitor monitor;
  // The wrapper asks the test's monitor, which the test drives with change(); it starts with no
  // network.
  auto wrapper = Reachability::reachabilityWithHostname("example.com", monitor.get());
  ASSERT_TRUE(wrapper);
  EXPECT_TRUE(wrapper->reachableOnWWAN());
  EXPECT_FALSE(wrapper->flags());  // nothing known before an answer
  EXPECT_FALSE(wrapper->isReachable());
  // Before any answer, flags() is empty and the flag string shows no R, which appears below once
  // the host is reachable.
  EXPECT_EQ(wrapper->currentReachabilityFlags(), "X- -------");
  auto calls = std::make_shared<Calls>();
  record(*wrapper, calls);
  PostCounter posts(kReachabilityChangedNotification);

  // The start asks once; the first answer, with no network, is "unreachable" with flags 0.
  ASSERT_TRUE(wrapper->startNotifier());
  ASSERT_TRUE(waitForCalls(calls, 1));
  EXPECT_EQ(wrapper->reachabilityFlags(), 0u);
  // Making the network available brings a second closure call, "reachable", and a second post, one
  // for each answer.
  monitor.change(true);
  ASSERT_TRUE(waitForCalls(calls, 2));
  ASSERT_TRUE(posts.waitFor(2));

  // The lock is held so the vectors can be read directly while the serial queue could still write.
  platform::MutexLock lock(calls->mutex);
  EXPECT_THAT(calls->kinds, ElementsAre("unreachable", "reachable"));
  // Both closures ran on the wrapper's own serial queue.
  EXPECT_THAT(calls->queues,
              ElementsAre(wrapper->reachabilitySerialQueue()->label(), wrapper->reachabilitySerialQueue()->label()));
  EXPECT_TRUE(wrapper->isReachable());
  EXPECT_TRUE(wrapper->isReachableViaWiFi());
  EXPECT_FALSE(wrapper->isReachableViaWWAN());
  EXPECT_FALSE(wrapper->isConnectionRequired());
  EXPECT_EQ(wrapper->currentReachabilityStatus(), ReachableViaWiFi);
  EXPECT_EQ(wrapper->currentReachabilityString(), "WiFi");
  EXPECT_EQ(wrapper->currentReachabilityFlags(), "XR -------");
  // The address's low 32 bits in "%#x": "0x1f2e3d4c", or a bare "0" when they are all zero.
  char address[32];
  // Builds the address the description is expected to show: the pointer masked to its low 32 bits
  // and printed with %#x, which writes zero with no 0x prefix.
  std::snprintf(address, sizeof(address), "%#x",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(wrapper.get()) & 0xFFFFFFFFu));
  EXPECT_EQ(wrapper->description(), "<Reachability: " + std::string(address) + " (XR -------)>");
  EXPECT_THAT(address, testing::MatchesRegex("0|0x[1-9a-f][0-9a-f]*"));
  // Posted on the main queue, about the wrapper.
  EXPECT_THAT(posts.labels(),
              ElementsAre(platform::DispatchQueue::main()->label(), platform::DispatchQueue::main()->label()));
  // Each post carries the wrapper itself as its object.
  EXPECT_EQ(posts.objects()[0], wrapper);
  wrapper->stopNotifier();
}

TEST(Reachability, ASecondStartRegistersNothingNew) {
  TestMonitor monitor;
  auto wrapper = Reachability::reachabilityWithHostname("example.com", monitor.get());
  auto calls = std::make_shared<Calls>();
  record(*wrapper, calls);
  ASSERT_TRUE(wrapper->startNotifier());
  // A second start also succeeds but adds no handler.
  ASSERT_TRUE(wrapper->startNotifier());
  ASSERT_TRUE(waitForCalls(calls, 1));
  const int asked = monitor.questions();
  monitor.change(true);
  ASSERT_TRUE(waitForCalls(calls, 2));
  // An extra 0.1 s of the main loop gives any second handler time to show up as an extra question
  // or call.
  platform::RunLoop::main().runFor(0.1);
  EXPECT_EQ(monitor.questions(), asked + 1);  // one handler, one question per change
  EXPECT_EQ(calls->size(), 2u);
  wrapper->stopNotifier();
}

TEST(Reachability, AStoppedWrapperHearsNothingAndARunningOneNeedsNoOwner) {
  TestMonitor monitor;
  auto calls = std::make_shared<Calls>();
  std::weak_ptr<Reachability> weak;
  {
    // The only strong owner leaves this scope while the wrapper is running; weak lets the test see
    // whether the wrapper lives on.
    auto wrapper = Reachability::reachabilityWithHostname("example.com", monitor.get());
    record(*wrapper, calls);
    ASSERT_TRUE(wrapper->startNotifier());
    weak = wrapper;
  }
  ASSERT_TRUE(waitForCalls(calls, 1));
  auto wrapper = weak.lock();
  ASSERT_TRUE(wrapper) << "a running wrapper keeps itself";
  EXPECT_TRUE(wrapper->isRunning());
  wrapper->stopNotifier();
  EXPECT_FALSE(wrapper->isRunning());
  // After the stop, a change asks the monitor nothing and runs no closure. Once the last strong
  // pointer is reset, the wrapper is gone.
  const int asked = monitor.questions();
  monitor.change(true);
  platform::RunLoop::main().runFor(0.1);
  EXPECT_EQ(monitor.questions(), asked);
  EXPECT_EQ(calls->size(), 1u);
  wrapper.reset();
  EXPECT_FALSE(weak.lock()) << "a stopped wrapper goes with its last owner";
}

TEST(Reachability, TheDefaultRouteFollowsTheNetworksAvailability) {
  TestMonitor monitor;
  // This wrapper follows the monitor's availability and asks about no host, so questions() stays 0
  // through a full change.
  auto wrapper = Reachability::reachabilityForInternetConnection(monitor.get());
  ASSERT_TRUE(wrapper);
  auto calls = std::make_shared<Calls>();
  record(*wrapper, calls);
  ASSERT_TRUE(wrapper->startNotifier());
  ASSERT_TRUE(waitForCalls(calls, 1));
  monitor.change(true);
  ASSERT_TRUE(waitForCalls(calls, 2));
  EXPECT_THAT(calls->kinds, ElementsAre("unreachable", "reachable"));
  EXPECT_EQ(monitor.questions(), 0);  // answered by availability, not by a question
  wrapper->stopNotifier();
  EXPECT_TRUE(Reachability::reachabilityForLocalWiFi(monitor.get()));
}

TEST(Reachability, ConstructorsRefuseWhatNamesNoTarget) {
  TestMonitor monitor;
  // Each of these gives no wrapper: an empty host name, an AF_UNIX address, and an AF_INET address
  // whose length of 4 is shorter than sockaddr_in.
  EXPECT_FALSE(Reachability::reachabilityWithHostname("", monitor.get()));
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_FALSE(Reachability::reachabilityWithAddress(&unix, sizeof(unix), monitor.get()));
  sockaddr_in shortAddress{};
  shortAddress.sin_family = AF_INET;
  EXPECT_FALSE(Reachability::reachabilityWithAddress(reinterpret_cast<sockaddr*>(&shortAddress), 4, monitor.get()));
}

// GIO_USE_NETWORK_MONITOR=base makes the system's monitor one that always has a route: with it,
// a name that resolves here is reachable.
TEST(Reachability, TheSystemsMonitorAnswersForAHostName) {
  // The variable has to be set before the wrapper builds the system's monitor. With overwrite 1 it
  // replaces any inherited value and stays for the rest of the process.
  setenv("GIO_USE_NETWORK_MONITOR", "base", 1);
  // No monitor is passed, so the system's monitor answers.
  auto wrapper = Reachability::reachabilityWithHostname("localhost");
  ASSERT_TRUE(wrapper);
  auto calls = std::make_shared<Calls>();
  record(*wrapper, calls);
  ASSERT_TRUE(wrapper->startNotifier());
  ASSERT_TRUE(waitForCalls(calls, 1));
  EXPECT_THAT(calls->kinds, ElementsAre("reachable"));
  // The flags then hold the reachable flag alone.
  EXPECT_EQ(wrapper->reachabilityFlags(), kReachabilityFlagReachable);
  wrapper->stopNotifier();
}

class ReachabilityManager : public testing::Test {
 protected:
  // Each test gets a fresh monitor, with no network and nothing made unresolvable.
  TestMonitor monitor;
};

TEST_F(ReachabilityManager, StartsNotReachableAndEachRealChangePostsOnce) {
  // The counter is made before the manager so it hears the first entry's post.
  PostCounter posts(ZRVReachabilityStateChangedNotification);
  auto manager = ZRVReachabilityManager::create("example.com", monitor.get());
  // The first entry posts at once, on this thread.
  EXPECT_EQ(posts.count(), 1u);
  EXPECT_EQ(manager->state(), 0u);
  // The first answer, not reachable, matches the state already entered. A machine refuses to
  // re-enter its current state, so nothing new is posted.
  platform::RunLoop::main().runFor(0.2);  // the first answer: not reachable, no entry
  EXPECT_EQ(posts.count(), 1u);

  monitor.change(true);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return manager->state() == 1; }, 5));
  // A repeated "reachable" leaves the count at two: the first entry and the change to 1. The
  // second post came on the wrapper's serial queue.
  monitor.change(true);  // the same answer again
  platform::RunLoop::main().runFor(0.2);
  EXPECT_EQ(posts.count(), 2u);
  EXPECT_EQ(posts.labels()[1], manager->reachability()->reachabilitySerialQueue()->label());

  // Losing the network returns the state to 0 with a third post.
  monitor.change(false);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return manager->state() == 0; }, 5));
  platform::RunLoop::main().runFor(0.1);
  EXPECT_EQ(posts.count(), 3u);
}

TEST_F(ReachabilityManager, ObserversMayReadTheStateWhenTheyArePosted) {
  // 99 is neither state, so seen reaches 1 only if the state is already 1 when the observer runs.
  // current is atomic because the observer may run on another thread, and it is nulled before the
  // observer is removed, so the observer reads the manager only while it is set.
  std::atomic<std::uint64_t> seen{99};
  std::shared_ptr<ZRVReachabilityManager> manager;
  std::atomic<ZRVReachabilityManager*> current{nullptr};
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(ZRVReachabilityStateChangedNotification), nullptr, nullptr, [&](const platform::NotificationPtr&) {
        if (auto* m = current.load()) seen = m->state();
      });
  manager = ZRVReachabilityManager::create("example.com", monitor.get());
  current = manager.get();
  monitor.change(true);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return seen.load() == 1; }, 5));
  current = nullptr;
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
}

// Waits until the manager's running wrapper has answered and its closure has run.
bool answered(ZRVReachabilityManager& manager) {
  auto wrapper = manager.reachability();
  // Waits up to five seconds for the first answer. The empty sync then returns only after blocks
  // queued earlier on the serial queue, such as the closure setting the state, have run. It
  // returns false when there is no wrapper or on timeout.
  if (!wrapper || !platform::runMainLoopUntil([&] { return wrapper->flags().has_value(); }, 5)) return false;
  wrapper->reachabilitySerialQueue()->sync([] {});
  return true;
}

// Lets the manager go and delivers what its wrappers posted on the main queue, so that the next
// test hears none of it.
void settle(std::shared_ptr<ZRVReachabilityManager>& manager) {
  // Dropping the manager first, then running the loop, delivers posts already queued for the main
  // queue now.
  manager.reset();
  platform::RunLoop::main().runFor(0.1);
}

// The network is there, but the fixed internet host does not resolve (a network of its own).
TEST_F(ReachabilityManager, FollowsTheHostItIsGiven) {
  monitor.change(true);
  // The network is up, but the monitor resolves neither name, so example.com starts at state 0.
  monitor.setUnresolvable({"example.com", "gone.zorvel.test"});
  PostCounter posts(ZRVReachabilityStateChangedNotification);
  auto manager = ZRVReachabilityManager::create("example.com", monitor.get());
  ASSERT_TRUE(answered(*manager));
  EXPECT_EQ(manager->state(), 0u);
  EXPECT_EQ(manager->host(), "example.com");
  struct Step {
    const char* label;
    std::string given;
    std::string watched;
    std::uint64_t state;
    std::size_t posts;  // in all, the first entry's included
    bool asked;         // a new wrapper asked the monitor
  };
  // Trace: sync gives 1 and a second post. The same host makes no new wrapper. gone gives 0 and a
  // third post. An empty host drops the wrapper and keeps 0. Back to sync gives 1 and a fourth
  // post.
  const Step steps[] = {
      {"the account's server", "sync.zorvel.test", "sync.zorvel.test", 1, 2, true},
      {"the same host again: nothing new", "sync.zorvel.test", "sync.zorvel.test", 1, 2, false},
      {"a server whose name does not resolve", "gone.zorvel.test", "gone.zorvel.test", 0, 3, true},
      {"no host: none is watched, and the state stays", "", "", 0, 3, false},
      {"no host again: nothing new", "", "", 0, 3, false},
      {"back to a server that resolves", "sync.zorvel.test", "sync.zorvel.test", 1, 4, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    // Comparing the wrapper pointers before and after tells whether watchHost made a new wrapper.
    const auto before = manager->reachability();
    const std::size_t askedBefore = monitor.askedHosts().size();
    manager->watchHost(step.given);
    EXPECT_EQ(manager->host(), step.watched);
    // With no host there is no wrapper, so even a network change asks the monitor nothing and
    // leaves the state and posts as they were.
    if (step.watched.empty()) {
      EXPECT_EQ(manager->reachability(), nullptr);
      monitor.change(true);  // nothing is asked, whatever the network does
      platform::RunLoop::main().runFor(0.2);
      EXPECT_EQ(monitor.askedHosts().size(), askedBefore);
      EXPECT_EQ(manager->state(), step.state);
      EXPECT_EQ(posts.count(), step.posts);
      continue;
    }
    ASSERT_TRUE(answered(*manager));
    EXPECT_EQ(manager->state(), step.state);
    EXPECT_EQ(posts.count(), step.posts);
    EXPECT_EQ(manager->reachability() != before, step.asked);
    const auto asked = monitor.askedHosts();
    if (step.asked) {
      ASSERT_GT(asked.size(), askedBefore);
      EXPECT_EQ(asked.back(), step.watched);
    } else {
      EXPECT_EQ(asked.size(), askedBefore);
    }
  }
  // A change of the network asks about the host watched now only: the old wrappers are stopped.
  const std::size_t askedBefore = monitor.askedHosts().size();
  // After the steps, only sync.zorvel.test is asked about on a change; wrappers for earlier hosts
  // would have added their own questions.
  monitor.change(true);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return monitor.askedHosts().size() > askedBefore; }, 5));
  platform::RunLoop::main().runFor(0.1);
  const auto asked = monitor.askedHosts();
  EXPECT_EQ(std::vector<std::string>(asked.begin() + askedBefore, asked.end()),
            std::vector<std::string>{"sync.zorvel.test"});
  settle(manager);
}

// The application makes its manager with the account's server, or none without an account (no
// public host stands in for it).
TEST_F(ReachabilityManager, MadeWithoutAHostItWatchesNoneUntilGivenOne) {
  monitor.change(true);
  // An empty host makes no wrapper, so nothing is asked and the state stays 0 until watchHost
  // gives one.
  auto manager = ZRVReachabilityManager::create("", monitor.get());
  EXPECT_EQ(manager->host(), "");
  EXPECT_EQ(manager->reachability(), nullptr);
  monitor.change(true);
  platform::RunLoop::main().runFor(0.2);
  EXPECT_TRUE(monitor.askedHosts().empty());
  EXPECT_EQ(manager->state(), 0u);
  manager->watchHost("sync.zorvel.test");
  ASSERT_TRUE(answered(*manager));
  EXPECT_EQ(manager->state(), 1u);
  settle(manager);
}

// Hosts given from several threads at once, while the network changes: the last host given is
// the one watched, and the state is its answer.
TEST_F(ReachabilityManager, HostsMayBeGivenFromSeveralThreads) {
  monitor.change(true);
  monitor.setUnresolvable({"example.com"});
  auto manager = ZRVReachabilityManager::create("example.com", monitor.get());
  std::vector<std::thread> threads;
  // Four threads each call watchHost 25 times, alternating hosts by (i + t) % 2, and read state
  // and host between calls. Meanwhile the main thread changes the network ten times, running the
  // loop 10 ms after each.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&manager, t] {
      for (int i = 0; i < 25; ++i) {
        manager->watchHost((i + t) % 2 ? "example.com" : "sync.zorvel.test");
        (void)manager->state();
        (void)manager->host();
      }
    });
  }
  for (int i = 0; i < 10; ++i) {
    monitor.change(true);
    platform::RunLoop::main().runFor(0.01);
  }
  for (auto& thread : threads) thread.join();
  // After the join, the last call decides: example.com does not resolve, so the state is 0, and
  // sync.zorvel.test then brings it to 1.
  manager->watchHost("sync.zorvel.test");
  manager->watchHost("example.com");
  ASSERT_TRUE(answered(*manager));
  EXPECT_EQ(manager->host(), "example.com");
  EXPECT_EQ(manager->state(), 0u);
  manager->watchHost("sync.zorvel.test");
  ASSERT_TRUE(answered(*manager));
  EXPECT_EQ(manager->state(), 1u);
  settle(manager);
}

TEST(ReachabilityStateMachine, EachStateAcceptsOnlyTheOtherAsItsNext) {
  // A machine over both states, with none current yet.
  ZRVStateMachine machine(
      {platform::make<ZRVReachabilityStateNotReachable>(), platform::make<ZRVReachabilityStateReachable>()});
  const auto& reachable = ZRVReachabilityStateReachable::staticClass();
  const auto& notReachable = ZRVReachabilityStateNotReachable::staticClass();
  EXPECT_TRUE(machine.canEnterState(reachable));  // nothing current: anything
  EXPECT_TRUE(machine.enterState(notReachable));
  // Re-entering the current state is refused; only the other state is accepted next.
  EXPECT_FALSE(machine.canEnterState(notReachable));
  EXPECT_FALSE(machine.enterState(notReachable));
  EXPECT_TRUE(machine.enterState(reachable));
  EXPECT_FALSE(machine.enterState(reachable));
  // The base class is not one of the machine's states, so it cannot be entered.
  EXPECT_FALSE(machine.canEnterState(ZRVReachabilityState::staticClass()));  // not one of its states
  // The reachable state has type 1, the value the manager's state() reports when reachable.
  EXPECT_EQ(std::static_pointer_cast<ZRVReachabilityState>(machine.currentState())->type(), 1u);
}

}  // namespace
