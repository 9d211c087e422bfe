#pragma once

// Shared by the action manager's tests: a clock the test moves by hand, a network whose state the
// test sets, stored "jobs" (objects that list action items, kept as text in the store), a record of
// the item closures that ran, and a fixture with a database, a writing connection and a manager.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/ActionManager/DizEvozidizActionManager.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/notification_center.h"
#include "platform/system/locks.h"
#include "support/close_database.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace actiontest {

using platform::Date;
using platform::Value;

// Time that moves only when the test says so; alarms are queued on their queue when it passes them.
using zorvel::test::ManualClock;

// A network whose state the test sets; each change is told at once, on the test's thread.
class TestNetwork : public DizActionManagerReachability {
 public:
  bool isReachable() const override { return reachable_.load(); }
  void startNotifier(std::function<void()> changed) override {
    platform::MutexLock lock(mutex_);
    changed_ = std::move(changed);
  }
  void setReachable(bool reachable) {
    reachable_ = reachable;
    std::function<void()> changed;
    {
      platform::MutexLock lock(mutex_);
      changed = changed_;
    }
    if (changed) changed();
  }

 private:
  std::atomic<bool> reachable_{true};
  platform::Mutex mutex_;
  std::function<void()> changed_;
};

// One closure run: what it was given and where it ran.
struct Run {
  std::string identifier, collection, key;
  Value object, metadata;
  std::string queueLabel;
};

class Runs {
 public:
  void add(Run run) {
    platform::MutexLock lock(mutex_);
    runs_.push_back(std::move(run));
  }
  std::vector<Run> all() const {
    platform::MutexLock lock(mutex_);
    return runs_;
  }
  int count(const std::string& identifier) const {
    platform::MutexLock lock(mutex_);
    return static_cast<int>(
        std::count_if(runs_.begin(), runs_.end(), [&](const Run& r) { return r.identifier == identifier; }));
  }

 private:
  mutable platform::Mutex mutex_;
  std::vector<Run> runs_;
};

// A stored object that lists action items. Stored as text: one line per item,
// "<identifier> <date> <retry timeout> <requires internet 0|1>" (date in seconds since 2001).
struct ItemSpec {
  std::string identifier;
  double date = 0;
  double retry = 0;
  bool internet = false;
};

class Job : public platform::Object, public DizActionable {
  ZORVEL_CLASS(Job, platform::Object)

 public:
  Job() = default;
  explicit Job(std::vector<ItemSpec> specs) : specs(std::move(specs)) {}

  // Where the closures record their runs, and the queue they run on (null: the default).
  static inline Runs* runs = nullptr;
  static inline platform::DispatchQueuePtr queue;

  std::vector<DizActionItemPtr> dizActionItems() const override {
    std::vector<DizActionItemPtr> items;
    for (const auto& spec : specs) {
      std::string identifier = spec.identifier;
      items.push_back(DizActionItem::make(
          spec.identifier, Date(spec.date), spec.retry, spec.internet,
          [identifier](const std::string& collection, const std::string& key, const Value& object,
                       const Value& metadata) {
            if (runs)
              runs->add({identifier, collection, key, object, metadata, platform::DispatchQueue::currentQueueLabel()});
          },
          queue));
    }
    return items;
  }

  std::string text() const {
    std::ostringstream out;
    out.precision(17);
    for (const auto& s : specs) out << s.identifier << ' ' << s.date << ' ' << s.retry << ' ' << s.internet << '\n';
    return out.str();
  }
  static std::shared_ptr<Job> fromText(const std::string& text) {
    auto job = platform::make<Job>();
    std::istringstream in(text);
    ItemSpec s;
    while (in >> s.identifier >> s.date >> s.retry >> s.internet) job->specs.push_back(s);
    return job;
  }

  std::vector<ItemSpec> specs;
};

// Jobs are kept as their text with a "J" before it; any other string as itself (with an "S").
inline DizEvozidizClosures jobClosures() {
  DizEvozidizClosures closures;
  auto serialize = [](const std::string&, const std::string&, const Value& value) {
    std::string s = value.as<Job>() ? "J" + value.as<Job>()->text() : "S" + value.asString();
    return platform::Bytes(s.begin(), s.end());
  };
  auto deserialize = [](const std::string&, const std::string&, std::span<const std::uint8_t> b) -> Value {
    if (b.empty()) return Value();
    std::string s(b.begin(), b.end());
    if (s[0] == 'J') return Value(Job::fromText(s.substr(1)));
    return Value(s.substr(1));
  };
  closures.objectSerializer = serialize;
  closures.metadataSerializer = serialize;
  closures.objectDeserializer = deserialize;
  closures.metadataDeserializer = deserialize;
  return closures;
}

inline Value job(std::vector<ItemSpec> specs) { return Value(platform::make<Job>(std::move(specs))); }

class ActionManagerFixture : public ::testing::Test {
 protected:
  static constexpr double kStart = 800000000;  // a date in 2026, in seconds since 2001

  void SetUp() override {
    Job::runs = &runs;
    Job::queue = itemQueue;
    database = DizEvozidiz::create(dir.file("actions.sqlite"), jobClosures());
    ASSERT_TRUE(database);
    connection = database->newConnection();
  }
  void TearDown() override {
    if (committedObserver) platform::NotificationCenter::defaultCenter()->removeObserver(committedObserver);
    manager.reset();
    connection.reset();
    zorvel::test::closeDatabase(database);
    itemQueue->sync([] {});
    Job::runs = nullptr;
    Job::queue = nullptr;
  }

  // Registers the manager (with `network`, unless told to go without), then waits for its first check.
  void registerManager(bool withNetwork = true) {
    manager = DizEvozidizActionManager::make(std::nullopt, clock);
    if (withNetwork) manager->setReachability(network);
    ASSERT_TRUE(database->registerExtension(manager, "actions", connection));
    // Registered after the manager's own observer, so it hears each commit after the manager did;
    // it counts the commits after the registration's.
    const std::uint64_t registered = database->snapshot();
    committedObserver = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(DizEvozidizModifiedNotification), database, nullptr,
        [this, registered](const platform::NotificationPtr& n) {
          if (n->userInfo()["snapshot"].asUInt64() > registered) ++heardCommits;
        });
    settle();
  }

  // Writes in one transaction and waits until the manager has checked the change.
  void write(const std::function<void(DizEvozidizReadWriteTransaction&)>& block) {
    ASSERT_TRUE(connection->readWriteWithBlock(block));
    ++commits;
    settle();
  }
  void put(const std::string& key, std::vector<ItemSpec> specs, const std::string& collection = "jobs") {
    write([&](DizEvozidizReadWriteTransaction& t) {
      t.setObject(job(std::move(specs)), key, collection, Value("meta-" + key));
    });
  }

  // Moves the clock and waits for the check the alarm starts.
  void advanceBy(double seconds) {
    clock->advanceBy(seconds);
    settle();
  }
  void setNetwork(bool reachable) {
    network->setReachable(reachable);
    settle();
  }

  // Waits until every commit was heard, the alarm's block has run, every check queued has run and the
  // closures it queued have run.
  void settle() {
    if (committedObserver) {
      ASSERT_TRUE(platform::runMainLoopUntil([&] { return heardCommits.load() >= commits; }, 10));
    }
    manager->timerQueue()->sync([] {});
    if (auto checks = manager->databaseConnection()) {
      platform::DispatchSemaphore done;
      checks->flushTransactionsWithCompletionQueue(platform::DispatchQueue::global(), [&] { done.signal(); });
      ASSERT_TRUE(done.wait(10));
    }
    itemQueue->sync([] {});
  }

  Date at(double secondsAfterStart) const { return Date(kStart + secondsAfterStart); }

  zorvel::test::TempDir dir;
  DizEvozidiz::Ptr database;
  DizEvozidizConnection::Ptr connection;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date(kStart));
  std::shared_ptr<TestNetwork> network = std::make_shared<TestNetwork>();
  DizEvozidizActionManagerPtr manager;
  platform::DispatchQueuePtr itemQueue = platform::DispatchQueue::createSerial("test-items");
  Runs runs;
  platform::NotificationCenter::ObserverToken committedObserver;
  std::atomic<int> heardCommits{0};
  int commits = 0;
};

}  // namespace actiontest
