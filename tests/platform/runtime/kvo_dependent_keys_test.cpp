// Dependent keys: observers of a computed key hear of changes of the key paths it is made from.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/kvc.h"
#include "platform/runtime/kvo.h"
#include "platform/runtime/methods.h"
#include "platform/runtime/object.h"
#include "platform/runtime/properties.h"
#include "platform/runtime/value.h"
#include "platform/system/locks.h"

namespace {

using platform::KeyValueChange;
using platform::KeyValueChangeKind;
using platform::Value;
using platform::ValueSet;

// Five stored properties plus four computed ones. Each computed key is paired with a class method
// keyPathsForValuesAffecting<Key> that lists its inputs. Heading answers with a ValueArray and the
// others with a ValueSet, so that both answer forms are exercised.
class DepPerson : public platform::Object {
  ZORVEL_CLASS(DepPerson, platform::Object)
 public:
  ZORVEL_PROPERTY(std::string, firstName, setFirstName)
  ZORVEL_PROPERTY(std::string, lastName, setLastName)
  ZORVEL_PROPERTY(std::string, title, setTitle)
  ZORVEL_PROPERTY(std::shared_ptr<DepPerson>, partner, setPartner)
  ZORVEL_PROPERTY(platform::ValueArray, tags, setTags)

  std::string fullName() const { return firstName() + " " + lastName(); }
  // With both names empty fullName is a single space, which shows up later as "new= ".
  ZORVEL_COMPUTED_PROPERTY(fullName, fullName)
  static ValueSet keyPathsForValuesAffectingFullName() { return {Value("firstName"), Value("lastName")}; }
  // The method is registered under its selector string, which is how the dependency lookup finds
  // it for the key.
  ZORVEL_CLASS_METHOD("keyPathsForValuesAffectingFullName", keyPathsForValuesAffectingFullName)

  // Depends on another computed key: the dependency is followed through it.
  std::string heading() const { return title() + " " + fullName(); }
  // With no first name, "Dr" + " " + " Who" gives "Dr  Who" with two spaces.
  ZORVEL_COMPUTED_PROPERTY(heading, heading)
  static platform::ValueArray keyPathsForValuesAffectingHeading() { return {Value("title"), Value("fullName")}; }
  ZORVEL_CLASS_METHOD("keyPathsForValuesAffectingHeading", keyPathsForValuesAffectingHeading)

  // Depends on a key of another object.
  std::string partnerName() const { return partner() ? partner()->firstName() : std::string("-"); }
  ZORVEL_COMPUTED_PROPERTY(partnerName, partnerName)
  static ValueSet keyPathsForValuesAffectingPartnerName() { return {Value("partner.firstName")}; }
  ZORVEL_CLASS_METHOD("keyPathsForValuesAffectingPartnerName", keyPathsForValuesAffectingPartnerName)

  std::int64_t tagCount() const { return static_cast<std::int64_t>(tags().size()); }
  ZORVEL_COMPUTED_PROPERTY(tagCount, tagCount)
  static ValueSet keyPathsForValuesAffectingTagCount() { return {Value("tags")}; }
  ZORVEL_CLASS_METHOD("keyPathsForValuesAffectingTagCount", keyPathsForValuesAffectingTagCount)

  void appendTag(Value tag) {
    // The index is taken before the push_back, so it is the position the new element will occupy.
    std::size_t index = tags_.size();
    // willChange comes before the mutation and didChange after it, so observers can be given the
    // old and the new state around the insertion.
    willChange(KeyValueChangeKind::Insertion, {index}, "tags");
    tags_.push_back(std::move(tag));
    didChange(KeyValueChangeKind::Insertion, {index}, "tags");
  }
};

// Overrides the general form: every key starting with "shout" depends on "title", besides what
// the inherited answer gives.
class DepLoudPerson : public DepPerson {
  ZORVEL_CLASS(DepLoudPerson, DepPerson)
 public:
  std::string shoutTitle() const { return title() + "!"; }
  ZORVEL_COMPUTED_PROPERTY(shoutTitle, shoutTitle)

 private:
  // Registers the general selector on this class. It asks the superclass's general method with the
  // same class and arguments, turns a nil answer into an empty set, and adds "title" for keys that
  // start with "shout".
  static bool declareGeneralForm() {
    staticClass().addClassMethod(std::string(platform::kKeyPathsForValuesAffectingValueForKeySelector),
                                 [](const platform::Class& cls, const std::vector<Value>& args) -> Value {
                                   // The asking class cls is passed through unchanged, not the
                                   // superclass, so per-key methods are resolved against the class
                                   // that asked.
                                   Value inherited = staticClass().superclass()->classMethodForSelector(
                                       platform::kKeyPathsForValuesAffectingValueForKeySelector)(cls, args);
                                   // A nil answer becomes an empty set so that insert has
                                   // something to add to.
                                   ValueSet paths = inherited.isNil() ? ValueSet() : inherited.asSet();
                                   // args[0] is the key being asked about.
                                   if (args[0].asString().starts_with("shout")) paths.insert(Value("title"));
                                   return Value(std::move(paths));
                                 });
    return true;
  }
  // Initialising this static member runs declareGeneralForm, so the registration happens as a side
  // effect of initialisation.
  static inline const bool declared_ = declareGeneralForm();
};

// Two keys that each declare the other: registration must end.
class DepCycle : public platform::Object {
  // a depends on b and on other.b, and b on a and on other.a. Both declarations lead back to each
  // other, within one object and across the two objects.
  ZORVEL_CLASS(DepCycle, platform::Object)
 public:
  ZORVEL_PROPERTY(std::int64_t, a, setA)
  ZORVEL_PROPERTY(std::int64_t, b, setB)
  ZORVEL_PROPERTY(std::shared_ptr<DepCycle>, other, setOther)
  static ValueSet keyPathsForValuesAffectingA() { return {Value("b"), Value("other.b")}; }
  ZORVEL_CLASS_METHOD("keyPathsForValuesAffectingA", keyPathsForValuesAffectingA)
  static ValueSet keyPathsForValuesAffectingB() { return {Value("a"), Value("other.a")}; }
  ZORVEL_CLASS_METHOD("keyPathsForValuesAffectingB", keyPathsForValuesAffectingB)
};

// Renders each notification as "keyPath[ prior] kind=N[ old=…][ new=…]". The mutex is needed
// because notifications arrive on writer threads in the concurrent case.
class Recorder : public platform::KeyValueObserver {
 public:
  void observeValueForKeyPath(std::string_view keyPath, platform::Object&, const KeyValueChange& change,
                              void*) override {
    platform::MutexLock lock(mutex_);
    std::string s = std::string(keyPath) + (change.isPrior ? " prior" : "");
    s += " kind=" + std::to_string(static_cast<int>(change.kind));
    // A nil old or new value is left out, so observers registered with only ObserveNew show no
    // old= part.
    if (!change.oldValue.isNil()) s += " old=" + change.oldValue.description();
    if (!change.newValue.isNil()) s += " new=" + change.newValue.description();
    records_.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    platform::MutexLock lock(mutex_);
    // Returns the records and empties them, so each expectation sees only what arrived since the
    // previous take.
    return std::exchange(records_, {});
  }
  std::size_t size() {
    platform::MutexLock lock(mutex_);
    return records_.size();
  }

 private:
  platform::Mutex mutex_;
  std::vector<std::string> records_;
};

constexpr unsigned kNewOld = platform::ObserveNew | platform::ObserveOld;

// Converts the declared paths to strings in the order the lookup yields them; ElementsAre compares
// in that order.
std::vector<std::string> pathsOf(const platform::Class& cls, std::string_view key) {
  std::vector<std::string> out;
  for (const Value& v : platform::keyPathsForValuesAffectingValueForKey(cls, key)) out.push_back(v.asString());
  return out;
}

TEST(DependentKeys, ClassesAnswerThroughEitherFormAndOverridesKeepTheInheritedAnswer) {
  const platform::Class& person = DepPerson::staticClass();
  const platform::Class& loud = DepLoudPerson::staticClass();
  EXPECT_THAT(pathsOf(person, "fullName"), testing::ElementsAre("firstName", "lastName"));
  EXPECT_THAT(pathsOf(person, "heading"), testing::ElementsAre("title", "fullName"));  // an array answer
  // A stored key with no declaration has no inputs.
  EXPECT_THAT(pathsOf(person, "firstName"), testing::IsEmpty());
  // DepPerson has no shout rule; only the subclass's general form adds one.
  EXPECT_THAT(pathsOf(person, "shoutTitle"), testing::IsEmpty());
  // The subclass's general form sees its own keys and, through the inherited answer, the
  // per-key class methods, which look the method up on the asking class.
  EXPECT_THAT(pathsOf(loud, "shoutTitle"), testing::ElementsAre("title"));
  EXPECT_THAT(pathsOf(loud, "fullName"), testing::ElementsAre("firstName", "lastName"));
  // The root class answers empty for any key.
  EXPECT_THAT(pathsOf(platform::Object::staticClass(), "anything"), testing::IsEmpty());
}

// Each input change yields a prior notification carrying only the old value, then the final one
// with old and new. The kind is 1 for a plain setting.
TEST(DependentKeys, ObserversOfAComputedKeyHearItsInputsChange) {
  auto person = platform::make<DepPerson>();
  person->setFirstName("Ada");
  person->setLastName("Byron");
  auto recorder = std::make_shared<Recorder>();
  person->addObserver(recorder, "fullName", kNewOld | platform::ObservePrior);
  person->setFirstName("Augusta");
  person->setLastName("King");
  // Not listed as an input of fullName, so nothing is recorded for it.
  person->setTitle("Countess");  // not an input of fullName
  EXPECT_THAT(recorder->take(), testing::ElementsAre("fullName prior kind=1 old=Ada Byron",
                                                     "fullName kind=1 old=Ada Byron new=Augusta Byron",
                                                     "fullName prior kind=1 old=Augusta Byron",
                                                     "fullName kind=1 old=Augusta Byron new=Augusta King"));

  person->removeObserver(recorder.get(), "fullName");
  person->setFirstName("A.");
  // After removal, changes of an input no longer reach the recorder.
  EXPECT_EQ(recorder->size(), 0u);
}

TEST(DependentKeys, DependenciesAreFollowedThroughOtherComputedKeys) {
  auto person = platform::make<DepPerson>();
  person->setTitle("Dr");
  auto recorder = std::make_shared<Recorder>();
  person->addObserver(recorder, "heading", platform::ObserveNew);
  person->setLastName("Who");  // affects fullName, which affects heading
  person->setTitle("Prof");    // affects heading directly
  // The first entry comes from lastName through fullName; the empty first name leaves a double
  // space.
  EXPECT_THAT(recorder->take(), testing::ElementsAre("heading kind=1 new=Dr  Who", "heading kind=1 new=Prof  Who"));

  // Two observers of the same key each hear a change once.
  auto second = std::make_shared<Recorder>();
  // Options 0 asks for neither old nor new values, but the notification is still delivered and
  // recorded.
  person->addObserver(second, "heading", 0);
  person->setFirstName("X");
  // Both recorders were empty before the change (take cleared the first), so 1 means heard exactly
  // once.
  EXPECT_EQ(recorder->size(), 1u);
  EXPECT_EQ(second->size(), 1u);
}

TEST(DependentKeys, DottedInputsFollowReplacedIntermediates) {
  auto person = platform::make<DepPerson>();
  auto first = platform::make<DepPerson>();
  first->setFirstName("Ann");
  auto recorder = std::make_shared<Recorder>();
  person->addObserver(recorder, "partnerName", kNewOld);
  // Setting the partner from none is itself a change of partnerName, from "-" to "Ann".
  person->setPartner(first);
  first->setFirstName("Anna");
  auto second = platform::make<DepPerson>();
  second->setFirstName("Bo");
  person->setPartner(second);
  // After the partner is replaced, the old object's changes are not forwarded.
  first->setFirstName("stale");  // no longer the partner: not heard
  second->setFirstName("Bob");
  EXPECT_THAT(recorder->take(),
              testing::ElementsAre("partnerName kind=1 old=- new=Ann", "partnerName kind=1 old=Ann new=Anna",
                                   "partnerName kind=1 old=Anna new=Bo", "partnerName kind=1 old=Bo new=Bob"));

  // Removing the observer also stops following the intermediate.
  person->removeObserver(recorder.get(), "partnerName");
  second->setFirstName("Bobby");
  person->setPartner(nullptr);
  // Neither the former intermediate's change nor clearing partner reaches the recorder.
  EXPECT_EQ(recorder->size(), 0u);
}

// An observer that leaves in the middle of a forwarded change (on its prior notification) ends it
// cleanly: later registrations pair their halves as usual.
class LeavingObserver : public platform::KeyValueObserver {
 public:
  void observeValueForKeyPath(std::string_view keyPath, platform::Object& object, const KeyValueChange& change,
                              void*) override {
    ++calls;
    // Leaving on the prior notification means the final half of that change is never delivered to
    // this observer.
    if (change.isPrior) object.removeObserver(this, keyPath);
  }
  int calls = 0;
};

TEST(DependentKeys, LeavingDuringAForwardedChangeLeavesNothingHalfDone) {
  auto person = platform::make<DepPerson>();
  auto partner = platform::make<DepPerson>();
  person->setPartner(partner);
  auto leaving = std::make_shared<LeavingObserver>();
  person->addObserver(leaving, "partnerName", platform::ObservePrior);
  partner->setFirstName("Ed");
  // One call means the after-change notification did not reach the observer that left.
  EXPECT_EQ(leaving->calls, 1);  // the prior only

  auto recorder = std::make_shared<Recorder>();
  person->addObserver(recorder, "partnerName", kNewOld | platform::ObservePrior);
  partner->setFirstName("Eddie");
  // The later registration gets a complete prior and final pair, and the observer that left is not
  // called again.
  EXPECT_THAT(recorder->take(),
              testing::ElementsAre("partnerName prior kind=1 old=Ed", "partnerName kind=1 old=Ed new=Eddie"));
  EXPECT_EQ(leaving->calls, 1);
  person->removeObserver(recorder.get(), "partnerName");
}

TEST(DependentKeys, DependentKeysWorkAsPartsOfObservedPaths) {
  auto person = platform::make<DepPerson>();
  auto partner = platform::make<DepPerson>();
  person->setPartner(partner);
  auto recorder = std::make_shared<Recorder>();
  // A computed key as the last step of a path: changes of the current partner's names are
  // forwarded, as is replacing the partner.
  person->addObserver(recorder, "partner.fullName", platform::ObserveNew);
  partner->setFirstName("Cy");
  auto next = platform::make<DepPerson>();
  person->setPartner(next);
  partner->setLastName("stale");
  next->setLastName("Dee");
  // The new partner has both names empty, so its fullName is " "; the old partner's lastName
  // change is absent.
  EXPECT_THAT(recorder->take(), testing::ElementsAre("partner.fullName kind=1 new=Cy ", "partner.fullName kind=1 new= ",
                                                     "partner.fullName kind=1 new= Dee"));
}

TEST(DependentKeys, AnIndexedChangeOfAnInputIsASettingOfTheDependentKey) {
  auto person = platform::make<DepPerson>();
  auto recorder = std::make_shared<Recorder>();
  person->addObserver(recorder, "tagCount", kNewOld);
  person->addObserver(recorder, "tags", platform::ObserveNew);
  person->appendTag(Value("x"));
  // The insertion reaches tags observers as kind 2 with the inserted elements, but reaches
  // tagCount observers as a setting (kind 1) from 0 to 1.
  EXPECT_THAT(recorder->take(), testing::ElementsAre("tagCount kind=1 old=0 new=1", "tags kind=2 new=(\n    x\n)"));
}

// Declarations that lead back to themselves (also across objects) register in finite time; a
// change reached along several paths may be heard once per path.
TEST(DependentKeys, CyclicDeclarationsRegisterAndStopWithTheirObserver) {
  auto one = platform::make<DepCycle>();
  auto two = platform::make<DepCycle>();
  one->setOther(two);
  two->setOther(one);
  auto recorder = std::make_shared<Recorder>();
  one->addObserver(recorder, "a", platform::ObserveNew);
  one->setB(5);  // b affects a
  // Contains rather than ElementsAre, because a change reached along several paths may arrive more
  // than once; a is never set, so its new value stays 0.
  EXPECT_THAT(recorder->take(), testing::Contains("a kind=1 new=0"));
  two->setA(7);  // other.a affects b, which affects a
  EXPECT_THAT(recorder->take(), testing::Contains("a kind=1 new=0"));
  one->removeObserver(recorder.get(), "a");
  one->setB(6);
  two->setA(8);
  EXPECT_EQ(recorder->size(), 0u);
  // one and two hold each other through other, so clearing one link lets both be released.
  one->setOther(nullptr);  // break the ownership cycle
}

TEST(DependentKeys, ObservedObjectsThatGoAwayTakeTheirForwardersWithThem) {
  auto recorder = std::make_shared<Recorder>();
  std::weak_ptr<DepPerson> gone;
  auto partner = platform::make<DepPerson>();
  {
    auto person = platform::make<DepPerson>();
    person->setPartner(partner);
    person->addObserver(recorder, "partnerName", 0);
    gone = person;
  }
  // Expired shows that neither the registration nor partner keeps person alive.
  EXPECT_TRUE(gone.expired());
  partner->setFirstName("after");
  // The partner outlives the observed person, but its changes no longer reach the recorder.
  EXPECT_EQ(recorder->size(), 0u);
}

// Each writer owns its object (accessors are non-atomic); registrations come and go meanwhile.
TEST(DependentKeys, ConcurrentChangesAndRegistrationsAreSafe) {
  // Each writer thread changes only its own person and partner, while the churn thread keeps
  // adding and removing a second observer on every person.
  constexpr int kWriters = 3, kSets = 200;
  std::vector<std::shared_ptr<DepPerson>> people;
  std::vector<std::shared_ptr<DepPerson>> partners;
  for (int i = 0; i < kWriters; ++i) {
    people.push_back(platform::make<DepPerson>());
    partners.push_back(platform::make<DepPerson>());
    people.back()->setPartner(partners.back());
  }
  auto steady = std::make_shared<Recorder>();
  // One steady observer on all three people; the final count depends on it staying registered
  // throughout.
  for (auto& p : people) p->addObserver(steady, "partnerName", 0);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    auto transient = std::make_shared<Recorder>();
    while (!stop.load()) {
      // Heading is fed by lastName, which the writers set, so registrations change while forwarded
      // changes are in flight.
      for (auto& p : people) p->addObserver(transient, "heading", 0);
      for (auto& p : people) p->removeObserver(transient.get(), "heading");
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < kSets; ++n) {
        partners[i]->setFirstName(std::to_string(n));
        people[i]->setLastName(std::to_string(n));
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after every writer has joined, so the churn overlaps the whole writing phase.
  stop = true;
  churn.join();
  // Only setFirstName on a partner affects partnerName, so the count is 3 × 200 = 600, one for
  // each set.
  EXPECT_EQ(steady->size(), static_cast<std::size_t>(kWriters * kSets));
}

}  // namespace
