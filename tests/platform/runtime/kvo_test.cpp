/*
 * Tests key-value observing on a runtime object whose generated properties announce their own
 * changes, using a Recorder observer that stores every notification and a summary helper that
 * turns each change into a compact string for matching. The cases cover the delivered values, the
 * initial and prior notifications, indexed changes to a to-many property, keys announced only by
 * hand, dotted key paths that rebind when an intermediate object is replaced, removal rules and
 * failures, removal during delivery, observers or objects that go away, and registrations that run
 * while other threads keep setting values.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/kvc.h"
#include "platform/runtime/kvo.h"
#include "platform/runtime/object.h"
#include "platform/runtime/properties.h"
#include "platform/runtime/value.h"
#include "platform/system/locks.h"

namespace {

using platform::KeyValueChange;
using platform::KeyValueChangeKind;
using platform::Value;

// Test model whose properties each announce changes through the generated setters, except "quiet",
// and whose indexed "items" mutators announce insertions and removals with the changed index.
class KvoNode : public platform::Object {
  ZORVEL_CLASS(KvoNode, platform::Object)
 public:
  ZORVEL_PROPERTY(std::string, name, setName)
  ZORVEL_PROPERTY(std::int64_t, count, setCount)
  ZORVEL_PROPERTY(std::shared_ptr<KvoNode>, next, setNext)
  ZORVEL_PROPERTY(std::weak_ptr<KvoNode>, owner, setOwner)
  ZORVEL_READONLY_PROPERTY(std::string, token)
  ZORVEL_PROPERTY(platform::ValueArray, items, setItems)
  // "quiet" is announced by hand only.
  ZORVEL_PROPERTY(std::int64_t, quiet, setQuiet)
  bool automaticallyNotifiesObserversForKey(std::string_view key) const override {
    // Keys other than "quiet" defer to the base answer, so every other generated property keeps
    // its automatic notifications.
    return key != "quiet" && Object::automaticallyNotifiesObserversForKey(key);
  }

  // An indexed insertion into the to-many "items".
  void insertItem(Value item, std::size_t index) {
    // The will-notice goes out before the vector changes, so a prior notification for a removal
    // can still read the element at that index as the old value.
    willChange(KeyValueChangeKind::Insertion, {index}, "items");
    // The index must not exceed the current size, because the offset is not checked here.
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
    // The matching did-notice goes out after the vector changes, so an insertion's new value can
    // read the element now at the index.
    didChange(KeyValueChangeKind::Insertion, {index}, "items");
  }
  void removeItem(std::size_t index) {
    // For removal the index must name an existing element; the will-notice is where the old
    // element is captured.
    willChange(KeyValueChangeKind::Removal, {index}, "items");
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    didChange(KeyValueChangeKind::Removal, {index}, "items");
  }
};

// One stored notification: the key path as registered, the observed root object, the change, and
// the registration context pointer.
struct Record {
  std::string keyPath;
  platform::Object* object;
  KeyValueChange change;
  void* context;
};

// Notifications can arrive on writer threads, so each access to records holds mutex.
class Recorder : public platform::KeyValueObserver {
 public:
  void observeValueForKeyPath(std::string_view keyPath, platform::Object& object, const KeyValueChange& change,
                              void* context) override {
    platform::MutexLock lock(mutex);
    records.push_back({std::string(keyPath), &object, change, context});
    // The hook runs while mutex is still held, and it sees the record just stored.
    if (onRecord) onRecord(records.back());
  }
  std::vector<Record> take() {
    platform::MutexLock lock(mutex);
    // Hands back everything recorded so far and leaves the list empty, so each later check sees
    // only newer notifications.
    return std::exchange(records, {});
  }
  std::size_t size() {
    platform::MutexLock lock(mutex);
    return records.size();
  }
  platform::Mutex mutex;
  std::vector<Record> records;
  std::function<void(const Record&)> onRecord;
};

// Options that ask for both the new and the old value in each change.
constexpr unsigned kNewOld = platform::ObserveNew | platform::ObserveOld;

// For example, a setter change from 3 to 4 yields "change kind=1 old=3 new=4"; values that are nil
// are left out, and each index is appended as " @i".
std::string summary(const KeyValueChange& c) {
  std::string s = c.isPrior ? "prior" : "change";
  s += " kind=" + std::to_string(static_cast<int>(c.kind));
  if (!c.oldValue.isNil()) s += " old=" + c.oldValue.description();
  if (!c.newValue.isNil()) s += " new=" + c.newValue.description();
  for (std::size_t i : c.indexes) s += " @" + std::to_string(i);
  return s;
}
std::vector<std::string> summaries(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(summary(r.change));
  return out;
}

// The context is compared only by address; the int it points to is never read.
TEST(KeyValueObserving, SettersDeliverNewAndOldValuesWithTheRegistration) {
  auto node = platform::make<KvoNode>();
  auto recorder = std::make_shared<Recorder>();
  int context = 0;
  node->addObserver(recorder, "count", kNewOld, &context);
  node->setCount(3);
  // Writing through key-value coding notifies just as the generated setter does, giving the second
  // record.
  node->setValueForKey(Value(4), "count");
  // "name" has no registration, so it adds nothing to the expected list.
  node->setName("ignored");
  auto records = recorder->take();
  EXPECT_THAT(summaries(records), testing::ElementsAre("change kind=1 old=0 new=3", "change kind=1 old=3 new=4"));
  EXPECT_EQ(records[0].keyPath, "count");
  EXPECT_EQ(records[0].object, node.get());
  EXPECT_EQ(records[0].context, &context);

  // Without options the record carries neither value; nil values come as the null marker.
  auto plain = std::make_shared<Recorder>();
  // With no options the plain observer is still told of the change, but with only its kind.
  node->addObserver(plain, "next", 0);
  // "next" starts out empty, so this observer's old value is the null marker and not nil.
  node->addObserver(recorder, "next", kNewOld);
  node->setNext(platform::make<KvoNode>());
  EXPECT_THAT(summaries(plain->take()), testing::ElementsAre("change kind=1"));
  EXPECT_THAT(recorder->take()[0].change.oldValue.isNull(), true);
}

TEST(KeyValueObserving, InitialComesAtRegistrationAndPriorBeforeEachChange) {
  auto node = platform::make<KvoNode>();
  node->setName("a");
  auto recorder = std::make_shared<Recorder>();
  // The initial notification comes from inside addObserver and carries only the current value "a",
  // with no old value even though old was asked for.
  node->addObserver(recorder, "name", kNewOld | platform::ObserveInitial | platform::ObservePrior);
  EXPECT_EQ(recorder->size(), 1u);  // before addObserver returned
  // The hook is set only after registration, so the initial record is not checked by it.
  recorder->onRecord = [&](const Record& r) {
    // The prior notification arrives while the old value is still in place.
    if (r.change.isPrior) {
      EXPECT_EQ(node->name(), "a");
    }
  };
  node->setName("b");
  auto records = recorder->take();
  EXPECT_THAT(summaries(records),
              testing::ElementsAre("change kind=1 new=a", "prior kind=1 old=a", "change kind=1 old=a new=b"));
  // In dictionary form a prior notification is marked with the "notificationIsPrior" entry.
  EXPECT_EQ(records[1].change.dictionary()["notificationIsPrior"], Value(true));
  EXPECT_EQ(records[2].change.dictionary(),
            Value::dictionary({{"kind", Value(1)}, {"new", Value("b")}, {"old", Value("a")}}));
}

// Kind 2 marks an insertion and kind 3 a removal; the prior notification for an insertion has no
// old value, because nothing was at that index yet.
TEST(KeyValueObserving, IndexedChangesCarryKindIndexesAndElements) {
  auto node = platform::make<KvoNode>();
  node->setItems({Value("x"), Value("z")});
  auto recorder = std::make_shared<Recorder>();
  node->addObserver(recorder, "items", kNewOld | platform::ObservePrior);
  node->insertItem(Value("y"), 1);
  node->removeItem(0);
  // Values of an indexed change are arrays holding only the affected elements: inserting "y" at 1
  // gives new=(y), and removing index 0 gives old=(x).
  EXPECT_THAT(summaries(recorder->take()),
              testing::ElementsAre("prior kind=2 @1", "change kind=2 new=(\n    y\n) @1",
                                   "prior kind=3 old=(\n    x\n) @0", "change kind=3 old=(\n    x\n) @0"));
  EXPECT_EQ(node->items(), (platform::ValueArray{Value("y"), Value("z")}));
}

TEST(KeyValueObserving, KeysOptedOutNotifyOnlyByHand) {
  auto node = platform::make<KvoNode>();
  auto recorder = std::make_shared<Recorder>();
  node->addObserver(recorder, "quiet", kNewOld);
  // Automatic notification is off for "quiet", so this setter call is not heard.
  node->setQuiet(1);
  EXPECT_EQ(recorder->size(), 0u);
  // The old value 1 is captured at the will-call, and the new value 2 at the did-call.
  node->willChangeValueForKey("quiet");
  node->setQuiet(2);
  node->didChangeValueForKey("quiet");
  EXPECT_THAT(summaries(recorder->take()), testing::ElementsAre("change kind=1 old=1 new=2"));

  // Read-only storage written by key-value coding is announced too.
  node->addObserver(recorder, "token", platform::ObserveNew);
  // "token" has no setter, yet writing it by key-value coding still produces a notification.
  node->setValueForKey(Value("t1"), "token");
  EXPECT_THAT(summaries(recorder->take()), testing::ElementsAre("change kind=1 new=t1"));
}

// Each change along the path is reported against the root and the full dotted path, whether the
// leaf value changed or an intermediate was replaced.
TEST(KeyValueObserving, DottedPathsFollowReplacedIntermediates) {
  auto root = platform::make<KvoNode>();
  auto first = platform::make<KvoNode>();
  first->setName("first");
  root->setNext(first);
  auto recorder = std::make_shared<Recorder>();
  root->addObserver(recorder, "next.name", kNewOld);

  first->setName("first2");
  auto second = platform::make<KvoNode>();
  second->setName("second");
  // Swapping the intermediate counts as a change of the leaf from "first2" to "second", and it
  // moves the inner observation off first and onto second.
  root->setNext(second);
  first->setName("stale");  // detached: no longer heard
  second->setName("second2");
  // With no intermediate left, the leaf reads as the null marker, shown as "<null>".
  root->setNext(nullptr);
  second->setName("detached too");
  auto records = recorder->take();
  EXPECT_THAT(summaries(records),
              testing::ElementsAre("change kind=1 old=first new=first2", "change kind=1 old=first2 new=second",
                                   "change kind=1 old=second new=second2", "change kind=1 old=second2 new=<null>"));
  for (const Record& r : records) {
    EXPECT_EQ(r.keyPath, "next.name");
    EXPECT_EQ(r.object, root.get());
  }
}

// Replacing an object at any depth moves the observation onto the new object.
TEST(KeyValueObserving, ThreeLevelPathsRebindAtEveryLevel) {
  auto a = platform::make<KvoNode>();
  auto b = platform::make<KvoNode>();
  auto c = platform::make<KvoNode>();
  a->setNext(b);
  b->setNext(c);
  auto recorder = std::make_shared<Recorder>();
  a->addObserver(recorder, "next.next.count", platform::ObserveNew);
  c->setCount(1);
  auto c2 = platform::make<KvoNode>();
  c2->setCount(2);
  // Rebinding the last level reports c2's current count, 2, as the new value.
  b->setNext(c2);
  // c is no longer on the path, so this change is not heard.
  c->setCount(99);
  c2->setCount(3);
  // Removing the registration from the root also stops observation of the inner objects, so the
  // set to 4 is not heard.
  a->removeObserver(recorder.get(), "next.next.count");
  c2->setCount(4);
  EXPECT_THAT(summaries(recorder->take()),
              testing::ElementsAre("change kind=1 new=1", "change kind=1 new=2", "change kind=1 new=3"));
}

TEST(KeyValueObserving, RemovedObserversAreNotCalledAndBadRemovalRaises) {
  auto node = platform::make<KvoNode>();
  auto recorder = std::make_shared<Recorder>();
  int ctx1 = 0, ctx2 = 0;
  node->addObserver(recorder, "count", platform::ObserveNew, &ctx1);
  node->addObserver(recorder, "count", platform::ObserveNew, &ctx2);
  // Without a context, removal takes the registration made last, here the one with ctx2.
  node->removeObserver(recorder.get(), "count");  // the most recent: ctx2
  node->setCount(1);
  auto records = recorder->take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].context, &ctx1);
  // With a context, only the registration with that context is removed, which leaves this key with
  // none.
  node->removeObserver(recorder.get(), "count", &ctx1);
  node->setCount(2);
  EXPECT_EQ(recorder->size(), 0u);

  try {
    // Removing when nothing is registered raises instead of doing nothing; the reason names both
    // the observer and the object with their addresses.
    node->removeObserver(recorder.get(), "count");
    FAIL() << "expected a raise";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "NSRangeException");
    EXPECT_THAT(e.reason(),
                testing::MatchesRegex("Cannot remove an observer <KeyValueObserver 0x[0-9a-f]+> for the key "
                                      "path \"count\" from <KvoNode 0x[0-9a-f]+> because it is not "
                                      "registered as an observer\\."));
  }
}

TEST(KeyValueObserving, ObserversMayRemoveThemselvesAndOthersDuringDelivery) {
  auto node = platform::make<KvoNode>();
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  node->addObserver(first, "count", 0);
  node->addObserver(second, "count", 0);
  // Delivery follows the order of registration: first runs before second and removes both, so
  // second never gets this change.
  first->onRecord = [&](const Record&) {
    node->removeObserver(first.get(), "count");
    node->removeObserver(second.get(), "count");
  };
  node->setCount(1);
  // No registrations are left, so neither recorder hears this.
  node->setCount(2);
  EXPECT_EQ(first->size(), 1u);
  EXPECT_EQ(second->size(), 0u);  // removed before its turn came
}

TEST(KeyValueObserving, GoneObserversAndObjectsAreSkippedSafely) {
  auto node = platform::make<KvoNode>();
  auto recorder = std::make_shared<Recorder>();
  node->addObserver(recorder, "count", 0);
  // Observers are held weakly, so once the last strong reference goes, the change is skipped and
  // nothing is called.
  recorder.reset();  // held weakly
  node->setCount(1);

  // An intermediate that goes away while observed, and a root that goes away while registered.
  auto root = platform::make<KvoNode>();
  auto mid = platform::make<KvoNode>();
  root->setNext(mid);
  auto watcher = std::make_shared<Recorder>();
  root->addObserver(watcher, "next.count", platform::ObserveNew);
  mid->addObserver(watcher, "count", 0);
  // Detaching mid reports one change with a null new value to the path observer; later changes
  // reach watcher no more.
  root->setNext(nullptr);
  // mid goes away while watcher is still registered directly on it.
  mid.reset();
  // root goes away while it still holds the path registration; the single record shows that
  // neither teardown delivered anything.
  root.reset();
  EXPECT_EQ(watcher->size(), 1u);
}

// Counts only the notifications delivered on one thread.
class ThreadRecorder : public platform::KeyValueObserver {
 public:
  // Stores the thread whose deliveries count; deliveries from other threads are ignored.
  explicit ThreadRecorder(std::thread::id id) : id_(id) {}
  void observeValueForKeyPath(std::string_view, platform::Object&, const KeyValueChange&, void*) override {
    // The count is atomic because the registrar reads it while writer threads may still call in.
    if (std::this_thread::get_id() == id_) ++count;
  }
  std::atomic<int> count{0};

 private:
  std::thread::id id_;
};

// Generated accessors are non-atomic, so each writer thread owns its object; the observation
// tables and observers are what is shared.
TEST(KeyValueObserving, ConcurrentChangesAndRegistrationsAreSafe) {
  constexpr int kWriters = 3, kSets = 300;
  std::vector<std::shared_ptr<KvoNode>> nodes;
  for (int t = 0; t < kWriters; ++t) nodes.push_back(platform::make<KvoNode>());
  auto steady = std::make_shared<Recorder>();
  for (auto& node : nodes) node->addObserver(steady, "count", platform::ObserveNew);

  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t)
    writers.emplace_back([&, t] {
      // Each writer sets only its own node, so the non-atomic accessors never race.
      for (int i = 0; i < kSets; ++i) nodes[static_cast<std::size_t>(t)]->setCount(i);
    });
  std::thread registrar([&] {
    auto root = platform::make<KvoNode>();
    while (!stop.load()) {
      // Registrations on the writers' objects, directly and as the intermediate of a path.
      auto transient = std::make_shared<Recorder>();
      // transient is a separate recorder, so its records never add to steady's total.
      nodes[0]->addObserver(transient, "count", platform::ObserveNew);
      auto own = std::make_shared<ThreadRecorder>(std::this_thread::get_id());
      // Binding next before registering means that registration itself delivers nothing.
      root->setNext(nodes[1]);
      root->addObserver(own, "next.count", 0);
      // The two swaps of the intermediate each notify own on this thread, which is why exactly 2
      // is expected; writes to nodes[1] by the writer come on another thread and are filtered out.
      root->setNext(nodes[2]);
      root->setNext(nodes[1]);
      nodes[0]->removeObserver(transient.get(), "count");
      root->removeObserver(own.get(), "next.count");
      // A new ThreadRecorder is made in each pass, so the count always starts at 0.
      int seen = own->count.load();
      EXPECT_EQ(seen, 2);
      root->setNext(nodes[2]);
      EXPECT_EQ(own->count.load(), seen);  // not called after removal
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  registrar.join();
  // Each of the 3 writers makes 300 sets, and steady stays registered throughout, so it expects
  // 900 records.
  EXPECT_EQ(steady->size(), static_cast<std::size_t>(kWriters * kSets));
}

}  // namespace
