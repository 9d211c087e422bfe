/*
 * Exercises the runtime's class registry and object model through small test subclasses of Object.
 * It covers looking classes up by name and walking their superclass chain, making instances
 * through a class, description, equality and copy, deallocation hooks, associated objects, the
 * per-object monitor and classes added at run time. The test classes register through
 * ZORVEL_CLASS, so each test reaches them either by static type or through Class::named. ObjDog
 * reports its own destruction through a flag pointer that the hook tests read. raisedName turns a
 * thrown platform::Exception into its name, so that error paths compare as plain strings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/object.h"
#include "platform/runtime/properties.h"
#include "platform/runtime/value.h"

namespace {

using platform::Class;
using platform::Object;
using platform::Value;

// sound() is virtual so that a dealloc hook calling it through an ObjAnimal reference shows
// whether the ObjDog part of the object is still intact.
class ObjAnimal : public Object {
  ZORVEL_CLASS(ObjAnimal, platform::Object)
 public:
  virtual std::string sound() const { return "..."; }
  int legs = 4;
};

class ObjDog : public ObjAnimal {
  ZORVEL_CLASS(ObjDog, ObjAnimal)
 public:
  // Sets the flag only when the test attached one; the hook test reads it to prove the hooks ran
  // before this destructor.
  ~ObjDog() override {
    if (destroyedFlag) *destroyedFlag = true;
  }
  std::string sound() const override { return "woof"; }
  // Gives a fixed text in place of the address-based default, so a copy can be checked by
  // comparing strings.
  std::string description() const override { return "<dog " + name + ">"; }
  // Builds a fresh ObjDog through the factory and carries over only name; destroyedFlag stays
  // null, so destroying a copy never touches the original's flag.
  platform::ObjectPtr copy() const override {
    auto dog = platform::make<ObjDog>();
    dog->name = name;
    return dog;
  }
  std::string name = "rex";
  // Points at a flag owned by the test and does not own it; the flag must outlive the dog, or the
  // pointer must stay null.
  bool* destroyedFlag = nullptr;
};

// No default constructor: registered without a factory.
class ObjNamed : public Object {
  ZORVEL_CLASS(ObjNamed, platform::Object)
 public:
  // With only this constructor the registered class has nothing to make instances with, so
  // makeInstance yields nullptr while make<ObjNamed>("a") still works.
  explicit ObjNamed(std::string n) : name(std::move(n)) {}
  std::string name;
};

// Private constructor: still made through platform::make.
class ObjPrivate : public Object {
  // No access specifier follows the macro, so the defaulted constructor below is private;
  // makeInstance is still expected to reach it.
  ZORVEL_CLASS(ObjPrivate, platform::Object)
  ObjPrivate() = default;
};

// Returns the name of the platform::Exception that f throws, or an empty string when f returns
// normally; exceptions of any other type propagate and fail the test.
template <class F>
std::string raisedName(F&& f) {
  try {
    f();
  } catch (const platform::Exception& e) {
    return e.name();
  }
  return "";
}

TEST(ObjectClass, RegistersByNameWithSuperclassChain) {
  // Class::named returns the same object that staticClass returns, so classes are compared by
  // address throughout.
  const Class* dog = Class::named("ObjDog");
  ASSERT_NE(dog, nullptr);
  EXPECT_EQ(dog, &ObjDog::staticClass());
  EXPECT_EQ(dog->superclass(), &ObjAnimal::staticClass());
  EXPECT_EQ(dog->superclass()->superclass(), &Object::staticClass());
  EXPECT_TRUE(dog->isSubclassOf(ObjAnimal::staticClass()));
  // isSubclassOf looks only up the chain, never down.
  EXPECT_FALSE(ObjAnimal::staticClass().isSubclassOf(*dog));
  // An unknown name yields nullptr instead of throwing.
  EXPECT_EQ(Class::named("NoSuchClassAnywhere"), nullptr);

  auto all = Class::allClasses();
  EXPECT_THAT(all, testing::Contains(dog));
  EXPECT_THAT(all, testing::Contains(&ObjNamed::staticClass()));
}

TEST(ObjectClass, KindAndMembershipFollowTheMostDerivedClass) {
  auto dog = platform::make<ObjDog>();
  // Reading through a const Object& shows that objectClass follows the dynamic type, not the
  // static one.
  const Object& asObject = *dog;
  EXPECT_EQ(&asObject.objectClass(), &ObjDog::staticClass());
  EXPECT_TRUE(asObject.isKindOf(ObjAnimal::staticClass()));
  EXPECT_TRUE(asObject.isKindOf(Object::staticClass()));
  // isMemberOf requires the exact class, while isKindOf accepts any ancestor: an ObjDog is a kind
  // of ObjAnimal but not a member of it.
  EXPECT_TRUE(asObject.isMemberOf(ObjDog::staticClass()));
  EXPECT_FALSE(asObject.isMemberOf(ObjAnimal::staticClass()));
}

TEST(ObjectClass, MakesInstancesByNameOnlyWhenDefaultConstructible) {
  platform::ObjectPtr made = Class::named("ObjDog")->makeInstance();
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->isMemberOf(ObjDog::staticClass()));
  // ObjNamed has no default constructor, so no instance can be made by name.
  EXPECT_EQ(Class::named("ObjNamed")->makeInstance(), nullptr);
  ASSERT_NE(Class::named("ObjPrivate")->makeInstance(), nullptr);
  EXPECT_NE(platform::make<ObjNamed>("a"), nullptr);
}

TEST(ObjectClass, BuiltInValueClassesAreKnownByName) {
  ASSERT_NE(Class::named("Object"), nullptr);
  // These built-in value classes are registered by name, but makeInstance gives nullptr for each
  // of them.
  for (const char* name : {"NSString", "NSNumber", "NSDate", "NSData", "NSArray", "NSDictionary", "NSSet", "NSNull"}) {
    const Class* cls = Class::named(name);
    ASSERT_NE(cls, nullptr) << name;
    EXPECT_EQ(cls->makeInstance(), nullptr) << name;
  }
  EXPECT_EQ(&platform::classOfValue(Value("x")), Class::named("NSString"));
  EXPECT_EQ(&platform::classOfValue(Value(3)), Class::named("NSNumber"));
  // An object Value maps to its object's own class, here ObjDog rather than Object.
  EXPECT_EQ(&platform::classOfValue(Value(platform::make<ObjDog>())), &ObjDog::staticClass());
}

TEST(ObjectBasics, DescriptionEqualityHashAndCopy) {
  auto animal = platform::make<ObjAnimal>();
  // The default description is the class name followed by a hex address. The default isEqual
  // compares identity, so two fresh animals are unequal.
  EXPECT_THAT(animal->description(), testing::MatchesRegex("<ObjAnimal: 0x[0-9a-f]+>"));
  auto other = platform::make<ObjAnimal>();
  EXPECT_TRUE(animal->isEqual(*animal));
  EXPECT_FALSE(animal->isEqual(*other));
  EXPECT_EQ(animal->hash(), animal->hash());

  // The default copy throws NSInvalidArgumentException; only classes that override copy, such as
  // ObjDog, can be copied.
  EXPECT_EQ(raisedName([&] { animal->copy(); }), "NSInvalidArgumentException");
  auto dog = platform::make<ObjDog>();
  dog->name = "fido";
  // The cast checks that the copy really is an ObjDog. EXPECT_NE proves it is a new object, and
  // "<dog fido>" proves the name was carried over.
  auto copied = std::dynamic_pointer_cast<ObjDog>(dog->copy());
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied, dog);
  EXPECT_EQ(copied->description(), "<dog fido>");
}

TEST(DeallocHooks, SeeAWholeObjectWhileWeakReferencesAlreadyReadEmpty) {
  bool destroyed = false;
  std::vector<std::string> seen;
  auto dog = platform::make<ObjDog>();
  dog->destroyedFlag = &destroyed;
  // The weak_ptr is taken before reset so the hook can check whether outside weak references are
  // already empty when it runs.
  std::weak_ptr<ObjDog> weak = dog;
  // Hooks run in the order they were added, during the last release. This one records, in turn,
  // dispatch reaching ObjDog, the destructor not having run, and both the outside and the self
  // weak reference already reading expired.
  dog->addDeallocHook([&](Object& object) {
    // Virtual dispatch still reaches the most derived class: no destructor has run yet.
    seen.push_back(static_cast<ObjAnimal&>(object).sound());
    seen.push_back(destroyed ? "destroyed" : "alive");
    seen.push_back(weak.expired() ? "weak-empty" : "weak-live");
    seen.push_back(object.weak_from_this().expired() ? "self-weak-empty" : "self-weak-live");
  });
  dog->addDeallocHook([&](Object&) { seen.push_back("second"); });
  // Dropping the only strong reference runs both hooks and then the destructor, which sets
  // destroyed.
  dog.reset();
  EXPECT_THAT(seen, testing::ElementsAre("woof", "alive", "weak-empty", "self-weak-empty", "second"));
  EXPECT_TRUE(destroyed);
}

TEST(DeallocHooks, RemovedHooksDoNotRunAndLateHooksRunAtOnce) {
  std::vector<std::string> seen;
  auto dog = platform::make<ObjDog>();
  // addDeallocHook returns a token. Removing by token succeeds once and reports false a second
  // time.
  auto token = dog->addDeallocHook([&](Object&) { seen.push_back("removed"); });
  dog->addDeallocHook([&](Object& object) {
    seen.push_back("first");
    // Added while deallocating: runs right away, on the still-whole object.
    object.addDeallocHook([&](Object& o) { seen.push_back("late " + static_cast<ObjDog&>(o).name); });
  });
  EXPECT_TRUE(dog->removeDeallocHook(token));
  EXPECT_FALSE(dog->removeDeallocHook(token));
  dog.reset();
  // "removed" never appears. "late rex" shows that a hook added from inside another hook ran at
  // once and still saw the name.
  EXPECT_THAT(seen, testing::ElementsAre("first", "late rex"));
}

TEST(DeallocHooks, RefuseObjectsNotMadeByTheFactory) {
  // std::make_shared bypasses platform::make, and adding a hook to such an object throws
  // NSInternalInconsistencyException.
  auto unmanaged = std::make_shared<ObjNamed>("x");
  EXPECT_EQ(raisedName([&] { unmanaged->addDeallocHook([](Object&) {}); }), "NSInternalInconsistencyException");
}

// Plain objects are a declared category: each factory takes only its own kind (checked when
// compiling), and a plain object takes no deallocation hooks.
static_assert(platform::isPlainObject<platform::Error>);
static_assert(!platform::isPlainObject<ObjNamed>);

TEST(PlainObjects, AreOrdinaryObjectsWithoutDeallocationHooks) {
  // Error::make is Error's own factory. The object still has a class named Error, but it refuses
  // hooks just as an unmanaged object does.
  auto error = platform::Error::make("Domain", 3);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->objectClass().name(), "Error");
  EXPECT_EQ(raisedName([&] { error->addDeallocHook([](Object&) {}); }), "NSInternalInconsistencyException");
}

TEST(AssociatedObjects, FollowTheirPolicy) {
  // Only the addresses of these four statics serve as keys, so they are four distinct keys.
  static const char strongKey = 0, weakKey = 0, copyKey = 0, valueKey = 0;
  auto owner = platform::make<ObjAnimal>();
  auto dog = platform::make<ObjDog>();
  std::weak_ptr<ObjDog> watch = dog;

  // Weak keeps no reference and Copy stores a distinct ObjDog made by copy(); the two-argument
  // call, used here for the text, holds the Value as given.
  owner->setAssociatedObject(&weakKey, Value(dog), platform::AssociationPolicy::Weak);
  owner->setAssociatedObject(&copyKey, Value(dog), platform::AssociationPolicy::Copy);
  owner->setAssociatedObject(&valueKey, Value("text"));
  EXPECT_EQ(owner->associatedObject(&weakKey).asObject(), dog);
  EXPECT_NE(owner->associatedObject(&copyKey).asObject(), dog);
  EXPECT_TRUE(owner->associatedObject(&copyKey).asObject()->isMemberOf(ObjDog::staticClass()));
  EXPECT_EQ(owner->associatedObject(&valueKey), Value("text"));
  EXPECT_TRUE(owner->associatedObject(&strongKey).isNil());

  // Once dog is gone, the weak association reads nil; the Copy association holds a different
  // object and is unaffected.
  dog.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(owner->associatedObject(&weakKey).isNil());

  auto kept = platform::make<ObjDog>();
  watch = kept;
  owner->setAssociatedObject(&strongKey, Value(kept));
  kept.reset();
  EXPECT_FALSE(watch.expired());  // held by the association
  // Setting a nil Value removes the association and releases the object it held.
  owner->setAssociatedObject(&strongKey, Value());
  EXPECT_TRUE(watch.expired());

  kept = platform::make<ObjDog>();
  watch = kept;
  owner->setAssociatedObject(&strongKey, Value(kept));
  kept.reset();
  owner.reset();  // associations go with their owner
  EXPECT_TRUE(watch.expired());
}

TEST(AssociatedObjects, RemoveAllClearsEveryKey) {
  static const char a = 0, b = 0;
  auto owner = platform::make<ObjAnimal>();
  owner->setAssociatedObject(&a, Value(1));
  owner->setAssociatedObject(&b, Value(2));
  // A single call clears every key.
  owner->removeAssociatedObjects();
  EXPECT_TRUE(owner->associatedObject(&a).isNil());
  EXPECT_TRUE(owner->associatedObject(&b).isNil());
}

TEST(ObjectMonitor, IsRecursiveAndExcludesOtherThreads) {
  auto animal = platform::make<ObjAnimal>();
  {
    // The monitor is recursive: locking it twice on one thread does not deadlock.
    platform::MutexLock outer(animal->monitor());
    platform::MutexLock inner(animal->monitor());
  }
  int counter = 0;
  std::vector<std::thread> threads;
  // Four threads each add 1000 under the monitor; any lost update would leave the total below
  // 4000.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        platform::MutexLock lock(animal->monitor());
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
}

TEST(RuntimeClasses, AreMadeOnceByNameAndGiveInstancesTheirActualClass) {
  const Class* sub = Class::allocateClass("ObjDog_Runtime", ObjDog::staticClass());
  ASSERT_NE(sub, nullptr);
  // A second allocation under a taken name yields nullptr.
  EXPECT_EQ(Class::allocateClass("ObjDog_Runtime", ObjDog::staticClass()), nullptr);
  EXPECT_EQ(Class::named("ObjDog_Runtime"), sub);
  EXPECT_EQ(sub->superclass(), &ObjDog::staticClass());

  platform::ObjectPtr made = sub->makeInstance();
  ASSERT_NE(made, nullptr);
  // actualClass reports the runtime class, while objectClass keeps reporting the C++ class.
  EXPECT_EQ(&made->actualClass(), sub);
  EXPECT_EQ(&made->objectClass(), &ObjDog::staticClass());  // still states its C++ class

  auto plain = platform::make<ObjDog>();
  EXPECT_EQ(&plain->actualClass(), &ObjDog::staticClass());
  plain->setActualClass(*sub);
  EXPECT_EQ(&plain->actualClass(), sub);
  auto animal = platform::make<ObjAnimal>();
  // Switching an ObjAnimal to the unrelated NSString class throws NSInvalidArgumentException.
  EXPECT_EQ(raisedName([&] { animal->setActualClass(Class::named("NSString")[0]); }), "NSInvalidArgumentException");
}

TEST(RuntimeClasses, ConcurrentAllocationOfOneNameSucceedsOnce) {
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Eight threads race to allocate one name while also reading allClasses; exactly one of them
      // gets a class back.
      if (Class::allocateClass("ObjRace_Runtime", ObjAnimal::staticClass())) ++made;
      Class::allClasses();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
}

}  // namespace
