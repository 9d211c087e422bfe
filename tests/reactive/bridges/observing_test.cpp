/*
 * Tests the key-value observing bridges, from key path strings and property attribute parsing up
 * to rf_observeKeyPath, the KVO trampoline and the signals built on them. ObservedNode supplies
 * plain, strong, weak and to-many properties, and SharedCounter supplies a count that other
 * threads may write. node() makes named nodes, and Calls and Recording turn what a block or signal
 * receives into text the tests can compare. Lifetime checks keep a weak_ptr next to the last
 * strong reference and reset that reference to prove what the observation keeps alive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/kvc.h"
#include "platform/runtime/kvo.h"
#include "platform/runtime/properties.h"
#include "reactive/RFDeallocating.h"
#include "reactive/RFSubject.h"
#include "reactive/bridges/RFKVOWrapper.h"
#include "reactive/bridges/RFPropertySubscribing.h"
#include "tests/reactive/marbles.h"

// Holds one property of each kind the tests observe: a plain string and number, a strong next link
// for key path chains, a weak friendNode whose deallocation counts as a change, and a value array
// reached as a to-many key.
class ObservedNode : public platform::Object {
  ZORVEL_CLASS(ObservedNode, platform::Object)
 public:
  ZORVEL_PROPERTY(std::string, name, setName)
  ZORVEL_PROPERTY(std::int64_t, count, setCount)
  ZORVEL_PROPERTY(std::shared_ptr<ObservedNode>, next, setNext)
  ZORVEL_PROPERTY(std::weak_ptr<ObservedNode>, friendNode, setFriendNode)
  ZORVEL_PROPERTY(platform::ValueArray, items, setItems)
};

// A node whose count may be read and written from any thread, as the concurrent test needs: the
// plain properties above are nonatomic.
class SharedCounter : public platform::Object {
  ZORVEL_CLASS(SharedCounter, platform::Object)
 public:
  // The acquire load pairs with the release store in setCount, so a thread that reads the count
  // sees a value another thread has stored.
  std::int64_t count() const { return count_.load(std::memory_order_acquire); }
  void setCount(std::int64_t value) {
    // The will/did pair brackets the atomic store, so observers of "count" hear of every write
    // made through setCount.
    willChangeValueForKey("count");
    count_.store(value, std::memory_order_release);
    didChangeValueForKey("count");
  }
  ZORVEL_ACCESSOR_PROPERTY(count, count, setCount)

 private:
  std::atomic<std::int64_t> count_{0};
};

namespace {

using platform::Value;
using Texts = std::vector<std::string>;
using NodePtr = std::shared_ptr<ObservedNode>;

// The name is what observations of a "name" or "….name" path report, so each node can be told
// apart in the recorded texts.
NodePtr node(std::string name) {
  auto n = platform::make<ObservedNode>();
  n->setName(std::move(name));
  return n;
}

// A path splits on '.', and an empty path has no components. Removing the first or last component
// of a one-component path gives nullopt rather than an empty string.
TEST(KeyPathStrings, ComponentsAndTheirRemainders) {
  EXPECT_TRUE(rf_keyPathComponents("").empty());
  EXPECT_EQ(rf_keyPathComponents("a"), (Texts{"a"}));
  EXPECT_EQ(rf_keyPathComponents("a.b.c"), (Texts{"a", "b", "c"}));
  EXPECT_EQ(rf_keyPathByDeletingFirstKeyPathComponent("a.b.c"), "b.c");
  EXPECT_EQ(rf_keyPathByDeletingFirstKeyPathComponent("b.c"), "c");
  EXPECT_EQ(rf_keyPathByDeletingFirstKeyPathComponent("a"), std::nullopt);
  EXPECT_EQ(rf_keyPathByDeletingLastKeyPathComponent("a.b.c"), "a.b");
  EXPECT_EQ(rf_keyPathByDeletingLastKeyPathComponent("a"), std::nullopt);
}

// Each row gives an attribute string, whether an object comes back, the exact text written to
// standard error ("" for none), and checks on the result. Some rows parse and still report an
// error, such as an unrecognized flag or the old-style 't'.
TEST(PropertyAttributes, ParsesTheAttributeStringAndReportsWhatItCannot) {
  struct Row {
    const char* attributes;
    bool parsed;
    const char* message;  // what standard error shows ("" for nothing)
    std::function<void(const RFPropertyAttributes&)> check;
  };
  std::vector<Row> rows = {
      {"T@\"NSString\",C,N,V_name", true, "",
       [](const RFPropertyAttributes& a) {
         EXPECT_EQ(a.memoryPolicy, RFPropertyMemoryPolicy::Copy);
         EXPECT_TRUE(a.nonatomic);
         EXPECT_EQ(a.ivar, "_name");
         EXPECT_EQ(a.objectClass, &platform::stringClass());
         EXPECT_EQ(a.type, "@\"NSString\"");
         EXPECT_EQ(a.getter, "name");
         EXPECT_EQ(a.setter, "setName:");
       }},
      {"Tq,R,N", true, "",
       [](const RFPropertyAttributes& a) {
         EXPECT_TRUE(a.readonly);
         // The default setter comes from the property name passed to the parser ("name"), not from
         // the ivar, and it is filled in even when R marks the property read-only.
         EXPECT_EQ(a.setter, "setName:") << "a read-only property still gets the default setter";
       }},
      {"T@,W,&,D,V_x", true, "",
       [](const RFPropertyAttributes& a) {
         EXPECT_TRUE(a.weak);
         EXPECT_TRUE(a.dynamic);
         EXPECT_EQ(a.memoryPolicy, RFPropertyMemoryPolicy::Retain);
         // A bare "@" names no class, so objectClass stays null.
         EXPECT_EQ(a.objectClass, nullptr);
       }},
      {"Ti,GisOn,SturnOn:,P", true, "",
       [](const RFPropertyAttributes& a) {
         EXPECT_EQ(a.getter, "isOn");
         EXPECT_EQ(a.setter, "turnOn:");
         EXPECT_TRUE(a.canBeCollected);
       }},
      {"T{Point=dd},N", true, "", [](const RFPropertyAttributes& a) { EXPECT_EQ(a.type, "{Point=dd}"); }},
      {"T@?,C", true, "", [](const RFPropertyAttributes& a) { EXPECT_EQ(a.type, "@?"); }},
      {"Ti,G,N",
       false,
       "ERROR: Found zero length selector name in attribute string \"Ti,G,N\" for property name\n",
       {}},
      {"q,N", false, "ERROR: Expected attribute string \"q,N\" for property name to start with 'T'\n", {}},
      {"T,N", false, "ERROR: Invalid type in attribute string \"T,N\" for property name\n", {}},
      {"T{Point=dd,N",
       false,
       "ERROR: Could not read past type in attribute string \"T{Point=dd,N\" for property name\n",
       {}},
      {"T@\"Foo", false, "ERROR: Could not read class name in attribute string \"T@\"Foo\" for property name\n", {}},
      {"Ti,X",
       true,
       "ERROR: Unrecognized attribute string flag 'X' in attribute string \"Ti,X\" for property name\n",
       {}},
      {"Ti,t,N", true,
       "ERROR: Old-style type encoding is unsupported in attribute string \"Ti,t,N\" for property name\n",
       [](const RFPropertyAttributes& a) { EXPECT_TRUE(a.nonatomic); }},
      {"Ti,Nabc", true, "Warning: Unparsed data \"abc\" in attribute string \"Ti,Nabc\" for property name\n", {}},
  };
  // Standard error is captured row by row, so each message is compared in full and a row that
  // expects "" fails if anything was printed.
  for (const Row& row : rows) {
    testing::internal::CaptureStderr();
    std::unique_ptr<RFPropertyAttributes> parsed = RFPropertyAttributesFromAttributeString(row.attributes, "name");
    std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(parsed != nullptr, row.parsed) << row.attributes;
    EXPECT_EQ(message, row.message) << row.attributes;
    if (parsed && row.check) row.check(*parsed);
  }
  // From a declared property of the runtime.
  auto weak = RFPropertyAttributesFromProperty(ObservedNode::staticClass().property("friendNode"));
  ASSERT_TRUE(weak);
  EXPECT_TRUE(weak->weak);
  EXPECT_EQ(weak->objectClass, &ObservedNode::staticClass());
  testing::internal::CaptureStderr();
  // A null property gives no object and its own error line.
  EXPECT_EQ(RFPropertyAttributesFromProperty(nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Could not get attribute string from property (null)\n");
}

// A type nested one million levels deep under '^', '[' or '{' has to be refused with the
// read-past-type error, not parsed by one nested step per level.
TEST(PropertyAttributes, RefusesATypeNestedTooDeeplyInsteadOfExhaustingTheStack) {
  for (const char open : {'^', '[', '{'}) {
    const std::string attributes = "T" + std::string(1'000'000, open) + "i,N";
    testing::internal::CaptureStderr();
    EXPECT_EQ(RFPropertyAttributesFromAttributeString(attributes, "name"), nullptr) << open;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: Could not read past type in attribute string"),
              std::string::npos)
        << open;
  }
}

// What a key path observation's block received.
struct Calls {
  Texts texts;
  std::vector<Value> changes;
  RFKVOBlock block() {
    // The block captures this, so the Calls object has to outlive every delivery to it.
    return [this](const Value& value, const Value& change, bool dealloc, bool last) {
      texts.push_back(value.description() + (dealloc ? " dealloc" : "") + (last ? " last" : ""));
      changes.push_back(change);
    };
  }
};

// Observes "next.name" from the start. A new next node moves the observation of name onto it, and
// the old node stops being watched.
TEST(ObserveKeyPath, ReattachesTheRestOfThePathWhenTheFirstComponentChanges) {
  NodePtr root = node("root");
  NodePtr oldA = node("old");
  root->setNext(oldA);
  Calls calls;
  RFDisposablePtr d = rf_observeKeyPath(*root, "next.name", platform::ObserveInitial, nullptr, calls.block());
  EXPECT_EQ(calls.texts, (Texts{"old"}));

  NodePtr newA = node("new");
  root->setNext(newA);
  // A change to the first component is sent without the last flag; only a change to the final
  // component carries it.
  EXPECT_EQ(calls.texts, (Texts{"old", "new"})) << "the new first component's value, at its change";
  EXPECT_EQ(calls.changes.back()[platform::kKeyValueChangeKindKey], Value(1));

  oldA->setName("ignored");
  EXPECT_EQ(calls.texts.size(), 2u) << "the old first component is no longer observed";
  newA->setName("renamed");
  EXPECT_EQ(calls.texts.back(), "renamed last");

  root->setNext(nullptr);
  // Setting next to nil sends a nil value, with no " last" suffix because the first component
  // changed.
  EXPECT_EQ(calls.texts.back(), "(null)") << "a nil first component gives nil";

  d->dispose();
  root->setNext(node("after"));
  // The four entries are "old", "new", "renamed last" and "(null)". Nothing is added after the
  // dispose.
  EXPECT_EQ(calls.texts.size(), 4u);
}

TEST(ObserveKeyPath, PriorCallsComeBeforeTheChangeWithTheOldValue) {
  NodePtr root = node("a");
  Calls calls;
  RFDisposablePtr d = rf_observeKeyPath(*root, "name", platform::ObservePrior, nullptr, calls.block());
  root->setName("b");
  // With ObservePrior a one-component path sends twice for one change: first a prior call with the
  // old value "a", then the change with "b". Both carry the last flag because name is the final
  // component.
  EXPECT_EQ(calls.texts, (Texts{"a last", "b last"}));
  EXPECT_EQ(calls.changes[0][platform::kKeyValueChangeNotificationIsPriorKey], Value(true));
}

// Resetting the only strong reference deallocates the weakly held friend. The block then gets nil
// with both the dealloc and last flags, and a change of kind 1 whose new value is null.
TEST(ObserveKeyPath, DeallocationOfAWeakFirstComponentCountsAsAChangeToNil) {
  NodePtr root = node("root");
  NodePtr weakFriend = node("friend");
  root->setFriendNode(weakFriend);
  Calls calls;
  RFDisposablePtr d = rf_observeKeyPath(*root, "friendNode", 0, nullptr, calls.block());
  weakFriend.reset();
  ASSERT_EQ(calls.texts, (Texts{"(null) dealloc last"}));
  EXPECT_EQ(calls.changes[0], Value::dictionary({{"kind", Value(1)}, {"new", Value::null()}}));

  // Not for strongly held properties, nor for a value that is the observer itself.
  NodePtr strong = node("strong");
  root->setNext(strong);
  Calls strongCalls;
  RFDisposablePtr d2 = rf_observeKeyPath(*root, "next", 0, nullptr, strongCalls.block());
  std::weak_ptr<ObservedNode> watched = strong;
  root->setNext(nullptr);
  strong.reset();
  EXPECT_TRUE(watched.expired());
  // Setting next to nil sends one ordinary change. The strong node's deallocation afterwards adds
  // nothing, because the observation no longer sees that node.
  EXPECT_EQ(strongCalls.texts, (Texts{"(null) last"}));

  NodePtr observer = node("observer");
  root->setFriendNode(observer);
  Calls selfCalls;
  // The disposable is thrown away; this observation lasts only as long as the observer.
  rf_observeKeyPath(*root, "friendNode", 0, observer.get(), selfCalls.block());
  observer.reset();
  EXPECT_TRUE(selfCalls.texts.empty()) << "the observer's own deallocation ends the observation instead";
}

// The observer is passed as a raw pointer, and neither it nor the receiver is kept alive by the
// observation, as the expired weak_ptrs show.
TEST(ObserveKeyPath, TheObservationEndsWithTheReceiverOrTheObserverAndKeepsNeitherAlive) {
  NodePtr root = node("r");
  NodePtr observer = node("o");
  std::weak_ptr<ObservedNode> weakRoot = root, weakObserver = observer;
  Calls calls;
  RFDisposablePtr d = rf_observeKeyPath(*root, "name", 0, observer.get(), calls.block());
  observer.reset();
  EXPECT_TRUE(weakObserver.expired());
  root->setName("after the observer");
  EXPECT_TRUE(calls.texts.empty());
  root.reset();
  EXPECT_TRUE(weakRoot.expired());
  // Disposing after both receiver and observer are gone must do nothing.
  d->dispose();  // after everything is gone: nothing more happens
}

// The trampoline observes the whole "next.name" path, so setting next and then renaming the new
// node give two calls. A second dispose is allowed and changes nothing.
TEST(KVOTrampoline, DisposesOnceAndWithTheTarget) {
  NodePtr target = node("t");
  int calls = 0;
  RFKVOTrampolinePtr trampoline =
      rf_addObserver(*target, nullptr, "next.name", platform::ObserveNew,
                     [&calls](const platform::ObjectPtr&, const platform::ObjectPtr&, const Value&) { ++calls; });
  ASSERT_TRUE(trampoline);
  target->setNext(node("n"));
  target->next()->setName("m");  // the platform follows the whole path
  EXPECT_EQ(calls, 2);
  trampoline->dispose();
  trampoline->dispose();
  target->setName("x");
  target->setNext(nullptr);
  EXPECT_EQ(calls, 2);

  // An empty block is accepted. The target's deallocation then disposes the trampoline, so the
  // later dispose is a second one.
  RFKVOTrampolinePtr second = rf_addObserver(*target, nullptr, "name", 0, {});
  target.reset();
  EXPECT_TRUE(second->isDisposed()) << "the target's deallocation disposes it";
  second->dispose();
}

// Keeps the subscription for as long as the struct lives, and records values as marbles::text and
// completion as "completed".
struct Recording {
  Texts texts;
  RFDisposablePtr subscription;
  void record(const RFSignalPtr& signal) {
    subscription = signal->subscribeNext([this](const Value& v) { texts.push_back(marbles::text(v)); }, nullptr,
                                         [this] { texts.push_back("completed"); });
  }
};

TEST(PropertySubscribing, ValuesStartWithTheCurrentOneAndEndWithTheReceiver) {
  NodePtr root = node("a");
  std::weak_ptr<ObservedNode> weakRoot = root;
  Recording r;
  // The signal sends the current value "a" at subscription, then each change.
  r.record(rf_valuesForKeyPath(*root, "name", nullptr));
  root->setName("b");
  EXPECT_EQ(r.texts, (Texts{"a", "b"}));
  root.reset();
  EXPECT_TRUE(weakRoot.expired()) << "the signal does not keep the receiver";
  // Deallocating the receiver completes the signal.
  EXPECT_EQ(r.texts, (Texts{"a", "b", "completed"}));
}

TEST(PropertySubscribing, TheObserverDeallocationCompletesToo) {
  NodePtr root = node("a");
  NodePtr observer = node("o");
  Recording r;
  r.record(rf_valuesForKeyPath(*root, "name", observer.get()));
  observer.reset();
  root->setName("unseen");
  EXPECT_EQ(r.texts, (Texts{"a", "completed"}));
}

// Subscribes and disposes at once inside the scope. After the scope ends and a later change is
// made, the subscriber must be freed, so neither the signal nor the observation still holds it.
TEST(PropertySubscribing, AFinishedSubscriptionKeepsNothingAlive) {
  NodePtr root = node("a");
  std::weak_ptr<RFSubscriber> weakSubscriber;
  {
    RFSignalPtr values = rf_valuesForKeyPath(*root, "name", nullptr);
    RFSubscriberPtr subscriber = RFSubscriber::subscriberWithNext([](const Value&) {}, nullptr, nullptr);
    weakSubscriber = subscriber;
    values->subscribe(subscriber)->dispose();
  }
  root->setName("b");
  EXPECT_TRUE(weakSubscriber.expired());
}

TEST(PropertySubscribing, ValuesAndChangesCarryTheChangeDictionary) {
  NodePtr root = node("a");
  Recording r;
  std::vector<Value> changes;
  rf_valuesAndChangesForKeyPath(*root, "count", platform::ObserveNew | platform::ObserveOld, nullptr)
      ->subscribeNext([&changes](const Value& v) { changes.push_back(v.as<RFTuple>()->second()); });
  root->setCount(5);
  ASSERT_EQ(changes.size(), 1u);
  // Kind 1 is a plain setting; old is 0 because count had never been set.
  EXPECT_EQ(changes[0], Value::dictionary({{"kind", Value(1)}, {"new", Value(5)}, {"old", Value(0)}}));
}

// Mutating through mutableArrayValueForKey gives indexed changes whose "new" holds only the
// elements affected. Adding x gives [x] with kind 2 and new [x]; inserting w at 0 gives [w,x] with
// kind 2 and new [w]; removing index 1 (x) gives [w] with kind 3 and no new value, since only
// ObserveNew was asked for.
TEST(PropertySubscribing, IndexedChangesOfAToManyKeyCarryTheirKindAndElements) {
  NodePtr root = node("a");
  Texts seen;
  rf_valuesAndChangesForKeyPath(*root, "items", platform::ObserveNew, nullptr)->subscribeNext([&seen](const Value& v) {
    RFTuplePtr pair = v.as<RFTuple>();
    Value change = pair->second();
    seen.push_back(marbles::text(pair->first()) + " kind=" + change["kind"].description() +
                   " new=" + marbles::text(change["new"]));
  });
  auto items = root->mutableArrayValueForKey("items");
  items->addObject(Value("x"));
  items->insertObject(Value("w"), 0);
  items->removeObjectAtIndex(1);
  EXPECT_EQ(seen, (Texts{"[x] kind=2 new=[x]", "[w,x] kind=2 new=[w]", "[w] kind=3 new=(null)"}));
}

// rf_signalWithChangesFor sends change dictionaries (mapped here to their new value) and
// rf_signalFor sends only later values. Only rf_signalWithStartingValueFor also sends the current
// "a" first.
TEST(PropertySubscribing, OlderEntryPoints) {
  NodePtr root = node("a");
  Recording changes, values, starting;
  changes.record(rf_signalWithChangesFor(*root, "name", platform::ObserveNew, nullptr)->map([](const Value& change) {
    return change[platform::kKeyValueChangeNewKey];
  }));
  values.record(rf_signalFor(*root, "name", nullptr));
  starting.record(rf_signalWithStartingValueFor(*root, "name", nullptr));
  root->setName("b");
  EXPECT_EQ(changes.texts, (Texts{"b"}));
  EXPECT_EQ(values.texts, (Texts{"b"}));
  EXPECT_EQ(starting.texts, (Texts{"a", "b"}));

  RFSubjectPtr names = RFSubject::subject();
  // Every value the subject sends is written to the root's name property.
  rf_deriveProperty(*root, "name", names);
  names->sendNext(Value("derived"));
  EXPECT_EQ(root->name(), "derived");
  root.reset();
  // Resetting root completes both signals checked here.
  EXPECT_EQ(changes.texts.back(), "completed");
  EXPECT_EQ(starting.texts.back(), "completed");
}

// Runs 20 rounds in which one thread subscribes and disposes 50 times while another writes 200
// counts. The test passes if no round crashes or hangs.
TEST(PropertySubscribing, ConcurrentSubscriptionsChangesAndDeallocation) {
  for (int round = 0; round < 20; ++round) {
    auto root = platform::make<SharedCounter>();
    RFSignalPtr values = rf_valuesForKeyPath(*root, "count", nullptr);
    std::atomic<bool> go{false};
    // Shared with the blocks: a subscription made off the main thread starts on a worker, and
    // disposing of it does not wait for a delivery already under way.
    auto seen = std::make_shared<std::atomic<int>>(0);
    std::thread subscriber([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        RFDisposablePtr d = values->subscribeNext([seen](const Value&) { ++*seen; });
        // Disposes only when a disposable came back.
        if (d) d->dispose();
      }
    });
    // root is captured by value, so the writer holds its own reference while it writes.
    std::thread writer([&, root] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) root->setCount(i);
    });
    // Both threads spin until go is set, so their loops start at about the same time.
    go = true;
    subscriber.join();
    writer.join();
    root.reset();  // deallocates here, with every subscription gone
  }
  SUCCEED();
}

}  // namespace
