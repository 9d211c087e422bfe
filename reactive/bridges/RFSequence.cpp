/*
 * Provides lazy and eager sequences of platform values as head/tail chains, where a nil head marks
 * the end. Every operator on the RFSequence base reads only through head() and tail(); each
 * subclass supplies those from a different source: memoised blocks, a shared array, a string,
 * sorted indexes, a tuple or a replaying signal subject. RFDynamicSequence runs each block at most
 * once under its lock and caches the result, which makes a chain built from blocks behave like a
 * persistent list. The file also turns sequences into signals, signals into sequences, and
 * collections, dictionaries and enumerator functions into sequences.
 */
#include "reactive/bridges/RFSequence.h"

#include <algorithm>
#include <utility>

#include "platform/codecs/keyed_archiver.h"
#include "platform/runtime/format.h"
#include "platform/system/locks.h"
#include "platform/system/text.h"
#include "reactive/RFSignal.h"
#include "reactive/RFStreamOperatorsInternal.h"

// Explicit instantiation, so the shared stream operators for RFSequence are compiled in this file.
template class RFStreamOperators<RFSequence>;

namespace {

// The sequence a bind step stands for; null for a stop (or a stream of another kind).
RFSequencePtr sequenceOfStep(const RFBindStep& step) {
  switch (step.kind()) {
    case RFBindStep::Kind::Stop:
      return nullptr;
    case RFBindStep::Kind::Empty:
      return RFSequence::empty();
    case RFBindStep::Kind::Value:
      return RFSequence::returnValue(step.value());
    case RFBindStep::Kind::Stream:
      return step.stream<RFSequence>();
  }
  // Reached only for a kind value outside the four handled cases.
  return nullptr;
}

// A sequence counts as holding a value only when it exists and its head is not nil.
bool hasHead(const RFSequencePtr& sequence) { return sequence && !sequence->head().isNil(); }

// A tail that is missing or reads as empty.
bool endsHere(const RFSequencePtr& sequence) { return !sequence || sequence->isEqual(*RFSequence::empty()); }

// Tails of the collection-backed kinds carry their parent's name (only names kept for debugging).
void inheritName(const RFSequencePtr& tail, const RFSequence& parent) {
  // When the parent has an empty name, the tail keeps whatever name it already had.
  if (!tail || !rf_debugNamesEnabled()) return;
  std::string name = parent.name();
  if (!name.empty()) tail->setName(std::move(name));
}

}  // namespace

// --- RFSequence -----------------------------------------------------------------------------------

RFSequencePtr RFSequence::sequenceWithHeadBlock(HeadBlock headBlock, TailBlock tailBlock) {
  return RFDynamicSequence::sequenceWithHeadBlock(std::move(headBlock), std::move(tailBlock));
}

RFSequencePtr RFSequence::empty() { return RFEmptySequence::empty(); }

RFSequencePtr RFSequence::returnValue(platform::Value value) { return RFUnarySequence::returnValue(std::move(value)); }

// The factory is called once here, so every node of the result shares one bind block, and any
// state that block keeps spans the whole bind.
RFSequencePtr RFSequence::bind(RFStreamBindBlockFactory block) {
  auto bindBlock = std::make_shared<const RFStreamBindBlock>(block());
  // With no passthrough, the first node starts by reading this sequence's head.
  RFSequencePtr result = bindPassingThrough(std::move(bindBlock), nullptr);
  result->setNameWithFormat("[%@] -bind:", name());
  return result;
}

namespace {
// What the three blocks of one node of a lazy bind share.
struct LazyBindNode {
  std::shared_ptr<const RFStreamBindBlock> block;
  RFSequencePtr source;   // not yet read
  RFSequencePtr current;  // the bind block's sequence in progress
  // Set when the source ends, when the block returns a stop step, or when the block sets it
  // through its stop flag. Once it is set, no more source values are read and the node's tail is
  // null.
  bool stop = false;
};
}  // namespace

// Each result node is a dynamic sequence whose dependency block advances the shared node until
// current has a head. The head comes from current, and the tail is a new node over the unread
// source, with current's tail passed through. Example: source [1,2] with a block mapping x to
// [x,x]. The first node reads 1, so current=[1,1] and source=[2], and its head is 1. Its tail
// passes [1] through and reads nothing. The tail after that finds an empty passthrough and reads
// 2.
RFSequencePtr RFSequence::bindPassingThrough(std::shared_ptr<const RFStreamBindBlock> block,
                                             RFSequencePtr passthrough) {
  auto node = std::make_shared<LazyBindNode>();
  node->block = std::move(block);
  node->source = selfSequence();
  node->current = std::move(passthrough);
  RFSequencePtr result = RFDynamicSequence::sequenceWithLazyDependency(
      [node]() -> platform::Value {
        // Read the source until the bind block gives a sequence with a head, or the source or
        // the block ends.
        while (!hasHead(node->current)) {
          // A stop set by the block on the previous step ends reading even when the source still
          // has values.
          if (node->stop) break;
          platform::Value value = node->source ? node->source->head() : platform::Value();
          // A nil head means the source is used up.
          if (value.isNil()) {
            node->stop = true;
            break;
          }
          // The block may set node->stop through the reference. The inner sequence it returned
          // still supplies this node's head.
          RFSequencePtr inner = sequenceOfStep((*node->block)(value, node->stop));
          if (!inner) {
            node->stop = true;
            break;
          }
          node->current = std::move(inner);
          // The source advances only after a value has been bound, so the next node starts at the
          // first unread value.
          node->source = node->source->tail();
        }
        // The dependency value itself is not used; the head and tail blocks read the shared node
        // instead.
        return {};
      },
      [node](const platform::Value&) { return node->current ? node->current->head() : platform::Value(); },
      [node](const platform::Value&) -> RFSequencePtr {
        // After a stop, the result ends with this node's head.
        if (node->stop) return nullptr;
        RFSequencePtr rest = node->current ? node->current->tail() : nullptr;
        // A used-up source becomes the empty sequence, so the recursion reaches
        // RFEmptySequence::bindPassingThrough. That returns the rest of the last inner sequence
        // unchanged.
        RFSequencePtr source = node->source ? node->source : RFSequence::empty();
        return source->bindPassingThrough(node->block, std::move(rest));
      });
  // Callers such as bind overwrite this name afterwards.
  if (rf_debugNamesEnabled()) result->setName(name());
  return result;
}

RFSequencePtr RFSequence::concat(const RFSequencePtr& sequence) {
  // Both sequences become the two values of an array sequence, which is then flattened into one.
  RFSequencePtr result =
      RFArraySequence::sequenceWithArray({platform::Value(selfSequence()), platform::Value(sequence)})->flatten();
  result->setNameWithFormat("[%@] -concat: %@", name(), sequence);
  return result;
}

// Pairs the heads into RFTuples, and the tail zips both tails. Example: [1,2,3] zipped with [a,b]
// gives (1,a),(2,b). At the second pair, the partner's tail reads as ended, so the tail is null.
RFSequencePtr RFSequence::zipWith(const RFSequencePtr& sequence) {
  RFSequencePtr self = selfSequence();
  RFSequencePtr result = sequenceWithHeadBlock(
      [self, sequence]() -> platform::Value {
        platform::Value mine = self->head();
        platform::Value theirs = sequence ? sequence->head() : platform::Value();
        // Either side ending, or a null partner, gives a nil head, so the result is empty from
        // here.
        if (mine.isNil() || theirs.isNil()) return {};
        return platform::Value(RFTuple::tupleWithValues({std::move(mine), std::move(theirs)}));
      },
      [self, sequence]() -> RFSequencePtr {
        RFSequencePtr mine = self->tail();
        RFSequencePtr theirs = sequence ? sequence->tail() : nullptr;
        // Returning null rather than another zip node ends the chain at this node.
        if (endsHere(mine) || endsHere(theirs)) return nullptr;
        return mine->zipWith(theirs);
      });
  result->setNameWithFormat("[%@] -zipWith: %@", name(), sequence);
  return result;
}

RFStreamPtr RFSequence::emptyStream() const { return empty(); }
RFStreamPtr RFSequence::returnStream(const platform::Value& value) const { return returnValue(value); }
RFStreamPtr RFSequence::bindStream(RFStreamBindBlockFactory block) { return bind(std::move(block)); }
RFStreamPtr RFSequence::concatStream(const RFStreamPtr& stream) {
  // A stream that is not an RFSequence casts to null here.
  return concat(std::dynamic_pointer_cast<RFSequence>(stream));
}
RFStreamPtr RFSequence::zipWithStream(const RFStreamPtr& stream) {
  // A stream of another kind casts to null, which zipWith treats as a partner that has already
  // ended.
  return zipWith(std::dynamic_pointer_cast<RFSequence>(stream));
}

// A bare RFSequence reads as empty. Subclasses override head and tail.
platform::Value RFSequence::head() const { return {}; }

RFSequencePtr RFSequence::tail() const { return nullptr; }

// Walks by head and tail until a nil head, a null tail or the block setting the shared stop flag.
// On an endless sequence it returns only when the block stops it.
void RFSequence::enumerate(const EnumerationBlock& block) const {
  RFSequencePtr node = selfSequence();
  bool stop = false;
  while (node) {
    platform::Value value = node->head();
    // A nil head ends the walk without calling the block.
    if (value.isNil()) return;
    block(value, stop);
    if (stop) return;
    node = node->tail();
  }
}

// Reads every value, so it returns only for finite sequences.
platform::ValueArray RFSequence::array() const {
  platform::ValueArray values;
  enumerate([&values](const platform::Value& value, bool&) { values.push_back(value); });
  return values;
}

RFSequenceEnumeratorPtr RFSequence::objectEnumerator() const {
  return RFSequenceEnumerator::enumeratorWithSequence(selfSequence());
}

// Each subscription gets its own position, so every subscriber receives the whole sequence from
// its first value. Each scheduled step sends one value and then reschedules itself, and a nil head
// or a null node completes the subscriber.
RFSignalPtr RFSequence::signalWithScheduler(const RFSchedulerPtr& scheduler) {
  RFSequencePtr self = selfSequence();
  RFSignalPtr result = RFSignal::createSignal([self, scheduler](const RFSubscriberPtr& subscriber) -> RFDisposablePtr {
    // This subscription's place in the sequence; the recursion runs one step at a time.
    auto position = std::make_shared<RFSequencePtr>(self);
    return scheduler->scheduleRecursiveBlock([position, subscriber](const std::function<void()>& reschedule) {
      RFSequencePtr& node = *position;
      platform::Value value = node ? node->head() : platform::Value();
      if (value.isNil()) {
        // Dropping the position lets the walked part of the chain be released once the signal
        // completes.
        node.reset();
        subscriber->sendCompleted();
        return;
      }
      subscriber->sendNext(value);
      // The position advances before rescheduling, so the next step reads the next value.
      node = node->tail();
      reschedule();
    });
  });
  result->setNameWithFormat("[%@] -signalWithScheduler: %@", name(), scheduler);
  return result;
}

RFSignalPtr RFSequence::signal() {
  // The name set here replaces the one signalWithScheduler gave.
  RFSignalPtr result = signalWithScheduler(RFScheduler::scheduler());
  result->setNameWithFormat("[%@] -signal", name());
  return result;
}

// Eager: enumerates the whole sequence once. Example: start 0 with a reduce that adds, over
// [1,2,3], gives 0+1+2+3 = 6.
platform::Value RFSequence::foldLeftWithStart(
    platform::Value start,
    const std::function<platform::Value(const platform::Value& accumulator, const platform::Value& value)>& reduce)
    const {
  platform::Value accumulator = std::move(start);
  enumerate([&](const platform::Value& value, bool&) { accumulator = reduce(accumulator, value); });
  return accumulator;
}

namespace {
// The rest of a right fold: a one-node sequence whose head is the fold of `tail`, computed when
// the reduce block reads it.
RFSequencePtr foldRest(RFSequencePtr tail, platform::Value start,
                       std::function<platform::Value(const platform::Value&, const RFSequencePtr&)> reduce) {
  // No tail block, so this one-node sequence ends after its head.
  return RFSequence::sequenceWithHeadBlock(
      [tail = std::move(tail), start = std::move(start), reduce = std::move(reduce)]() -> platform::Value {
        // A null tail means nothing is left, so the fold of the rest is just the start value.
        if (!tail) return start;
        return tail->foldRightWithStart(start, reduce);
      },
      nullptr);
}
}  // namespace

// The reduce block gets the first value and a lazy rest whose head is the fold of the remaining
// values. A block that never reads rest->head() stops the fold early. Example: [1,2,3], start 0,
// reduce v + rest->head() gives 1+(2+(3+0)) = 6. Each read of rest nests one more call.
platform::Value RFSequence::foldRightWithStart(
    platform::Value start,
    std::function<platform::Value(const platform::Value& value, const RFSequencePtr& rest)> reduce) const {
  platform::Value first = head();
  if (first.isNil()) return start;
  RFSequencePtr rest = foldRest(tail(), std::move(start), reduce);
  return reduce(first, rest);
}

// True when filter yields a first value; a nil head means no value passed.
bool RFSequence::any(const Predicate& predicate) { return !objectPassingTest(predicate).isNil(); }

// The && skips the predicate once a value has failed, but every value is still enumerated. An
// empty sequence gives true.
bool RFSequence::all(const Predicate& predicate) const {
  platform::Value result = foldLeftWithStart(
      platform::Value(true), [&predicate](const platform::Value& accumulator, const platform::Value& value) {
        return platform::Value(accumulator.asBool() && predicate(value));
      });
  return result.asBool();
}

platform::Value RFSequence::objectPassingTest(const Predicate& predicate) { return filter(predicate)->head(); }

// Copies every value now into an array-backed eager sequence.
RFSequencePtr RFSequence::eagerSequence() const { return RFEagerSequence::sequenceWithArray(array()); }

RFSequencePtr RFSequence::lazySequence() const { return selfSequence(); }

// Returns the same shared object; no copy is made.
platform::ObjectPtr RFSequence::copy() const { return std::const_pointer_cast<platform::Object>(shared_from_this()); }

// Walks both sequences in step. They are equal only when each value matches and the other sequence
// has no head left. Example: [1,2] against [1,2,3] matches 1 and 2, but theirs then still has head
// 3, so the result is false.
bool RFSequence::isEqual(const platform::Object& other) const {
  if (this == &other) return true;
  auto* sequence = dynamic_cast<const RFSequence*>(&other);
  if (!sequence) return false;
  RFSequencePtr theirs = sequence->selfSequence();
  bool equal = true;
  enumerate([&](const platform::Value& value, bool& stop) {
    platform::Value theirValue = theirs ? theirs->head() : platform::Value();
    if (theirValue.isNil() || !(value == theirValue)) {
      equal = false;
      stop = true;
      return;
    }
    theirs = theirs->tail();
  });
  return equal && !hasHead(theirs);
}

// Only the first value is hashed, so sequences that compare equal get the same hash. An empty
// sequence hashes to 0.
std::size_t RFSequence::hash() const {
  platform::Value first = head();
  return first.isNil() ? 0 : first.hash();
}

// Every kind archives as RFArraySequence with its values under array, so decoding always yields an
// array sequence. Encoding reads every value.
const platform::Class& RFSequence::classForCoder() const { return RFArraySequence::staticClass(); }

void RFSequence::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeValue(platform::Value(array()), "array");
}

// --- RFDynamicSequence ----------------------------------------------------------------------------

RFSequencePtr RFDynamicSequence::sequenceWithHeadBlock(HeadBlock headBlock, TailBlock tailBlock) {
  // The blocks are stored under the new sequence's lock. The no-argument blocks are wrapped to
  // take the dependency argument and ignore it. hasDependency_ stays false, and a missing head
  // block leaves the head nil, so the sequence reads as empty.
  auto sequence = platform::make<RFDynamicSequence>();
  platform::MutexLock lock(sequence->lock_);
  if (headBlock) sequence->headBlock_ = [block = std::move(headBlock)](const platform::Value&) { return block(); };
  if (tailBlock) sequence->tailBlock_ = [block = std::move(tailBlock)](const platform::Value&) { return block(); };
  sequence->setNameWithFormat("+sequenceWithHeadBlock:tailBlock:");
  return sequence;
}

// The dependency block runs once, before whichever of head or tail is read first, and both blocks
// then receive its cached result.
RFSequencePtr RFDynamicSequence::sequenceWithLazyDependency(DependencyBlock dependencyBlock,
                                                            DependentHeadBlock headBlock,
                                                            DependentTailBlock tailBlock) {
  auto sequence = platform::make<RFDynamicSequence>();
  platform::MutexLock lock(sequence->lock_);
  sequence->hasDependency_ = true;
  sequence->dependencyBlock_ = std::move(dependencyBlock);
  sequence->headBlock_ = std::move(headBlock);
  sequence->tailBlock_ = std::move(tailBlock);
  return sequence;
}

namespace {
// Letting go of a long memoised chain: a node released while another node of this thread is
// being released hands its tail over instead of releasing it, and the outermost release lets
// the handed-over tails go one by one. So the stack never holds more than one release.
thread_local bool tReleasingSequence = false;
thread_local std::vector<RFSequencePtr> tReleasedTails;
}  // namespace

// Moving tail_ out first puts the chain's release under this destructor's control. Example: chain
// A→B→C, releasing A. The flag is off, so A sets it and releases B. B sees the flag and pushes C.
// A's loop then pops C and releases it, and C pushes its own tail if it has one. A finally clears
// the flag.
RFDynamicSequence::~RFDynamicSequence() {
  RFSequencePtr tail = std::move(tail_);
  if (!tail) return;
  if (tReleasingSequence) {
    tReleasedTails.push_back(std::move(tail));
    return;
  }
  tReleasingSequence = true;
  // Releasing this tail may push more tails, which the loop below drains.
  tail.reset();
  while (!tReleasedTails.empty()) {
    RFSequencePtr next = std::move(tReleasedTails.back());
    tReleasedTails.pop_back();
    next.reset();
  }
  tReleasingSequence = false;
}

namespace {
// Calls a block that runs only once: it is taken out before the call, so a call that comes back
// here finds it gone.
template <class Block, class... Arguments>
auto callOnce(Block& block, const Arguments&... arguments) {
  Block taken = std::move(block);
  // A moved-from std::function has an unspecified state. Setting it to null explicitly makes the
  // test for "already ran" reliable.
  block = nullptr;
  return taken(arguments...);
}
}  // namespace

void RFDynamicSequence::resolveDependencyLocked() const {
  // After the first call, dependencyBlock_ is null and dependency_ keeps the result.
  if (!hasDependency_ || !dependencyBlock_) return;
  dependency_ = callOnce(dependencyBlock_);
}

// The first read runs the head block once and caches the result in head_. Later reads return the
// cache. The lock is held while the block runs, so other threads reading the head wait for that
// result.
platform::Value RFDynamicSequence::head() const {
  platform::MutexLock lock(lock_);
  if (headBlock_) {
    resolveDependencyLocked();
    head_ = callOnce(headBlock_, dependency_);
  }
  return head_;
}

// Works like head(): the tail block runs once and tail_ is cached. With debug names on, an unnamed
// tail takes this sequence's name.
RFSequencePtr RFDynamicSequence::tail() const {
  platform::MutexLock lock(lock_);
  if (tailBlock_) {
    resolveDependencyLocked();
    tail_ = callOnce(tailBlock_, dependency_);
    if (tail_ && rf_debugNamesEnabled() && tail_->name().empty()) tail_->setName(name());
  }
  return tail_;
}

// Unrun blocks show as unresolved and are not evaluated. The tail is described recursively down
// the memoised chain, and the check for a node that is its own tail keeps that from looping.
std::string RFDynamicSequence::description() const {
  platform::MutexLock lock(lock_);
  std::string headText = headBlock_ ? "(unresolved)" : head_.description();
  std::string tailText;
  if (tailBlock_)
    tailText = "(unresolved)";
  else if (tail_.get() == this)
    tailText = "(self)";
  else
    tailText = tail_ ? tail_->description() : "(null)";
  return platform::format("<%s: %p>{ name = %s, head = %s, tail = %s }", objectClass().name(),
                          static_cast<const void*>(this), name(), headText, tailText);
}

// --- RFEmptySequence, RFUnarySequence -------------------------------------------------------------

const RFSequencePtr& RFEmptySequence::empty() {
  // Never destroyed: worker threads may still use it while the process exits.
  static const auto* sequence = new RFSequencePtr(platform::make<RFEmptySequence>());
  // Other code tests for the empty sequence by comparing .get() with this single instance.
  return *sequence;
}

// Binding the empty sequence returns the passthrough unchanged. This is how a lazy bind chain
// emits the rest of its last inner sequence.
RFSequencePtr RFEmptySequence::bindPassingThrough(std::shared_ptr<const RFStreamBindBlock>, RFSequencePtr passthrough) {
  return passthrough ? passthrough : empty();
}

// The empty sequence has no state to decode.
bool RFEmptySequence::initWithCoder(platform::KeyedUnarchiver&) { return true; }

std::string RFEmptySequence::description() const {
  return platform::format("<%s: %p>{ name = %s }", objectClass().name(), static_cast<const void*>(this), name());
}

RFSequencePtr RFUnarySequence::returnValue(platform::Value value) {
  auto sequence = platform::make<RFUnarySequence>();
  if (rf_debugNamesEnabled()) sequence->setName(platform::format("+return: %s", rf_description(value)));
  sequence->head_ = std::move(value);
  return sequence;
}

// Applies the block once to the one value. The stop flag is ignored because no further value
// follows. A stop step gives the empty sequence.
RFSequencePtr RFUnarySequence::bind(RFStreamBindBlockFactory block) {
  RFStreamBindBlock bindBlock = block();
  bool stop = false;
  RFSequencePtr result = sequenceOfStep(bindBlock(head_, stop));
  return result ? result : empty();
}

bool RFUnarySequence::isEqual(const platform::Object& other) const {
  if (this == &other) return true;
  // From this side, only another RFUnarySequence with an equal head compares equal.
  auto* unary = dynamic_cast<const RFUnarySequence*>(&other);
  return unary && head_ == unary->head_;
}

void RFUnarySequence::encodeWithCoder(platform::KeyedArchiver& coder) const {
  // A nil head writes nothing under the head key.
  if (!head_.isNil()) coder.encodeValue(head_, "head");
}

bool RFUnarySequence::initWithCoder(platform::KeyedUnarchiver& coder) {
  head_ = coder.decodeValue("head");
  return true;
}

std::string RFUnarySequence::description() const {
  return platform::format("<%s: %p>{ name = %s, head = %@ }", objectClass().name(), static_cast<const void*>(this),
                          name(), head_);
}

// --- RFArraySequence, RFEagerSequence -------------------------------------------------------------

template <class T>
RFSequencePtr RFArraySequence::makeNodeOf(std::shared_ptr<const platform::ValueArray> array, std::uint64_t offset) {
  // An offset at or past the end yields the shared empty instance rather than a node. Nodes share
  // one backing array, so a tail costs one small node and no copy. Example: [a,b,c] at offset 2
  // has head c, and its tail at offset 3 is empty.
  if (offset >= array->size()) return RFSequence::empty();
  auto sequence = platform::make<T>();
  sequence->backing_ = std::move(array);
  sequence->offset_ = offset;
  return sequence;
}

RFSequencePtr RFArraySequence::makeNode(std::shared_ptr<const platform::ValueArray> array, std::uint64_t offset) const {
  // makeNode is virtual so that tails of eager nodes are built as eager nodes.
  return makeNodeOf<RFArraySequence>(std::move(array), offset);
}

RFSequencePtr RFArraySequence::sequenceWithArray(platform::ValueArray array, std::uint64_t offset) {
  return makeNodeOf<RFArraySequence>(std::make_shared<const platform::ValueArray>(std::move(array)), offset);
}

platform::Value RFArraySequence::head() const {
  if (!backing_ || offset_ >= backing_->size()) return {};
  return (*backing_)[offset_];
}

RFSequencePtr RFArraySequence::tail() const {
  if (!backing_) return nullptr;
  RFSequencePtr next = makeNode(backing_, offset_ + 1);
  // The name is never set on the shared empty instance, which would rename it for every user.
  if (next.get() != RFSequence::empty().get()) inheritName(next, *this);
  return next;
}

platform::ValueArray RFArraySequence::array() const {
  if (!backing_ || offset_ >= backing_->size()) return {};
  // Copies only the values from offset_ to the end.
  return platform::ValueArray(backing_->begin() + static_cast<std::ptrdiff_t>(offset_), backing_->end());
}

void RFArraySequence::enumerate(const EnumerationBlock& block) const {
  if (!backing_) return;
  bool stop = false;
  // Iterates the backing array by index instead of allocating a node for each value.
  for (std::size_t i = offset_; i < backing_->size() && !stop; ++i) block((*backing_)[i], stop);
}

void RFArraySequence::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeValue(platform::Value(array()), "array");
}

bool RFArraySequence::initWithCoder(platform::KeyedUnarchiver& coder) {
  platform::Value array = coder.decodeValue("array");
  // Decoding fails unless the archive holds an array under the array key. The offset restarts at
  // 0.
  if (!array.isArray()) return false;
  backing_ = std::make_shared<const platform::ValueArray>(array.asArray());
  offset_ = 0;
  return true;
}

std::string RFArraySequence::description() const {
  // Shows the whole backing array, including values before offset_.
  platform::Value whole(backing_ ? *backing_ : platform::ValueArray());
  return platform::format("<%s: %p>{ name = %s, array = %@ }", objectClass().name(), static_cast<const void*>(this),
                          name(), whole);
}

RFSequencePtr RFEagerSequence::sequenceWithArray(platform::ValueArray array, std::uint64_t offset) {
  return makeNodeOf<RFEagerSequence>(std::make_shared<const platform::ValueArray>(std::move(array)), offset);
}

// One value is stored as a one-element eager array.
RFSequencePtr RFEagerSequence::returnValue(platform::Value value) { return sequenceWithArray({std::move(value)}); }

RFSequencePtr RFEagerSequence::makeNode(std::shared_ptr<const platform::ValueArray> array, std::uint64_t offset) const {
  return makeNodeOf<RFEagerSequence>(std::move(array), offset);
}

// Runs the block over every value now and collects the values of each returned sequence. A stop
// step ends the loop before adding anything. When the block sets stop, that step's values are
// still kept. Example: [1,2,3] with x→[x,x] stopping at 2 gives [1,1,2,2].
RFSequencePtr RFEagerSequence::bind(RFStreamBindBlockFactory block) {
  RFStreamBindBlock bindBlock = block();
  platform::ValueArray values;
  for (const platform::Value& value : array()) {
    bool stop = false;
    RFSequencePtr sequence = sequenceOfStep(bindBlock(value, stop));
    if (!sequence) break;
    sequence->enumerate([&values](const platform::Value& v, bool&) { values.push_back(v); });
    if (stop) break;
  }
  RFSequencePtr result = sequenceWithArray(std::move(values));
  result->setNameWithFormat("[%@] -bind:", name());
  return result;
}

// Reads all values of both sequences now. A null argument adds nothing.
RFSequencePtr RFEagerSequence::concat(const RFSequencePtr& sequence) {
  platform::ValueArray values = array();
  if (sequence) {
    platform::ValueArray more = sequence->array();
    values.insert(values.end(), more.begin(), more.end());
  }
  RFSequencePtr result = sequenceWithArray(std::move(values));
  result->setNameWithFormat("[%@] -concat: %@", name(), sequence);
  return result;
}

platform::Value RFEagerSequence::foldRightWithStart(
    platform::Value start,
    std::function<platform::Value(const platform::Value& value, const RFSequencePtr& rest)> reduce) const {
  platform::Value first = head();
  if (first.isNil()) return start;
  // eagerSequence reads the rest's head, which folds the whole remainder before reduce is called.
  RFSequencePtr rest = foldRest(tail(), std::move(start), reduce)->eagerSequence();
  return reduce(first, rest);
}

// The same values in a lazy array sequence, so later operators use the lazy base versions.
RFSequencePtr RFEagerSequence::lazySequence() const { return RFArraySequence::sequenceWithArray(array()); }

// --- RFStringSequence -----------------------------------------------------------------------------

RFSequencePtr RFStringSequence::sequenceWithString(std::string string, std::uint64_t offset) {
  // offset counts UTF-16 units and is turned into a byte offset. secondUnit_ is set when mapping
  // that byte offset back gives a different UTF-16 index, which means the offset pointed inside a
  // character's two units.
  std::size_t byteOffset = platform::utf8OffsetForUtf16Index(string, offset);
  // An offset at or past the end of the string yields the shared empty sequence.
  if (byteOffset >= string.size()) return RFSequence::empty();
  auto sequence = platform::make<RFStringSequence>();
  sequence->secondUnit_ = platform::utf16IndexForUtf8Offset(string, byteOffset) != offset;
  sequence->byteOffset_ = byteOffset;
  sequence->string_ = std::make_shared<const std::string>(std::move(string));
  return sequence;
}

namespace {
// U+FFFD, the Unicode replacement character, stands for each half of a code point above 0xFFFF.
constexpr char32_t kReplacementCharacter = 0xFFFD;
}

// Decodes one code point at byteOffset_. A code point above 0xFFFF takes two UTF-16 units and
// reads as the replacement character on both of its nodes.
platform::Value RFStringSequence::head() const {
  std::size_t position = byteOffset_;
  char32_t codePoint = platform::decodeUtf8(*string_, position);
  std::string text;
  platform::appendUtf8(text, codePoint > 0xFFFF ? kReplacementCharacter : codePoint);
  return platform::Value(std::move(text));
}

RFSequencePtr RFStringSequence::tail() const {
  std::size_t position = byteOffset_;
  char32_t codePoint = platform::decodeUtf8(*string_, position);
  auto next = platform::make<RFStringSequence>();
  next->string_ = string_;
  // A code point above 0xFFFF is stepped over in two nodes. The first node's tail keeps the same
  // byte offset with secondUnit_ set, and only the second node's tail moves past its bytes.
  if (codePoint > 0xFFFF && !secondUnit_) {
    next->byteOffset_ = byteOffset_;
    next->secondUnit_ = true;
  } else {
    // Returning here keeps the shared empty sequence from inheriting a name.
    if (position >= string_->size()) return RFSequence::empty();
    next->byteOffset_ = position;
  }
  inheritName(next, *this);
  return next;
}

// Splits the rest into composed character sequences, while head and tail step by code point. A
// leading second unit is emitted as its own replacement-character element first.
platform::ValueArray RFStringSequence::array() const {
  platform::ValueArray characters;
  std::string_view rest(*string_);
  rest.remove_prefix(byteOffset_);
  if (secondUnit_) {
    // The head is the second half of a surrogate pair: one element of its own.
    std::size_t position = 0;
    platform::decodeUtf8(rest, position);
    std::string text;
    platform::appendUtf8(text, kReplacementCharacter);
    characters.emplace_back(std::move(text));
    rest.remove_prefix(position);
  }
  // The length and the ranges are both counted in UTF-16 units.
  std::size_t length = platform::utf16Length(rest);
  for (std::size_t index = 0; index < length;) {
    platform::Range range = platform::rangeOfComposedCharacterSequenceAtIndex(rest, index);
    // A zero-length range would never advance index, so the loop ends there.
    if (range.length == 0) break;
    characters.emplace_back(platform::substringWithUtf16Range(rest, range));
    index = range.end();
  }
  return characters;
}

std::string RFStringSequence::description() const {
  std::string rest = string_->substr(byteOffset_);
  return platform::format("<%s: %p>{ name = %s, string = %s }", objectClass().name(), static_cast<const void*>(this),
                          name(), rest);
}

// --- RFIndexSetSequence ---------------------------------------------------------------------------

RFSequencePtr RFIndexSetSequence::sequenceWithIndexSet(const platform::IndexSet& indexes) {
  // The indexes are copied, sorted and deduplicated. An empty set gives the shared empty sequence.
  if (indexes.empty()) return RFSequence::empty();
  std::vector<std::uint64_t> sorted(indexes.begin(), indexes.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  auto sequence = platform::make<RFIndexSetSequence>();
  sequence->count_ = sorted.size();
  sequence->data_ = std::make_shared<const std::vector<std::uint64_t>>(std::move(sorted));
  return sequence;
}

RFSequencePtr RFIndexSetSequence::sequenceWithIndexSetSequence(
    const std::shared_ptr<const RFIndexSetSequence>& sequence, std::uint64_t offset) {
  // Shares the index data, moves start_ forward and shrinks count_. Example: data [2,5,9], start
  // 0, count 3, offset 1 gives start 1 and count 2, with head 5. An offset at or past count_ gives
  // the empty sequence.
  if (!sequence || offset >= sequence->count_) return RFSequence::empty();
  auto next = platform::make<RFIndexSetSequence>();
  next->data_ = sequence->data_;
  next->start_ = sequence->start_ + offset;
  next->count_ = sequence->count_ - offset;
  return next;
}

// The factories here never build a node with a count of zero, so index start_ exists.
platform::Value RFIndexSetSequence::head() const { return platform::Value((*data_)[start_]); }

RFSequencePtr RFIndexSetSequence::tail() const {
  return sequenceWithIndexSetSequence(std::static_pointer_cast<const RFIndexSetSequence>(shared_from_this()), 1);
}

platform::ValueArray RFIndexSetSequence::array() const {
  platform::ValueArray values;
  values.reserve(count_);
  for (std::uint64_t i = 0; i < count_; ++i) values.emplace_back((*data_)[start_ + i]);
  return values;
}

void RFIndexSetSequence::enumerate(const EnumerationBlock& block) const {
  bool stop = false;
  for (std::uint64_t i = 0; i < count_ && !stop; ++i) block(platform::Value((*data_)[start_ + i]), stop);
}

std::string RFIndexSetSequence::description() const {
  std::string indexes;
  for (std::uint64_t i = 0; i < count_; ++i) {
    if (i) indexes += ", ";
    indexes += std::to_string((*data_)[start_ + i]);
  }
  return platform::format("<%s: %p>{ name = %s, indexes = %s }", objectClass().name(), static_cast<const void*>(this),
                          name(), indexes);
}

// --- RFTupleSequence ------------------------------------------------------------------------------

namespace {
// A tuple stores nil as an RFTupleNil placeholder. It is turned into null rather than nil so that
// a nil element does not read as the end of the sequence.
platform::Value tupleElement(const platform::Value& stored) {
  return RFTupleNil::isTupleNil(stored) ? platform::Value::null() : stored;
}
}  // namespace

RFSequencePtr RFTupleSequence::sequenceWithTuple(RFTuplePtr tuple, std::uint64_t offset) {
  // A null tuple, or an offset at or past its count, gives the shared empty sequence.
  if (!tuple || offset >= tuple->count()) return RFSequence::empty();
  auto sequence = platform::make<RFTupleSequence>();
  sequence->tuple_ = std::move(tuple);
  sequence->offset_ = offset;
  return sequence;
}

platform::Value RFTupleSequence::head() const { return tupleElement(tuple_->backingArray()[offset_]); }

RFSequencePtr RFTupleSequence::tail() const {
  RFSequencePtr next = sequenceWithTuple(tuple_, offset_ + 1);
  if (next.get() != RFSequence::empty().get()) inheritName(next, *this);
  return next;
}

platform::ValueArray RFTupleSequence::array() const {
  platform::ValueArray values;
  enumerate([&values](const platform::Value& value, bool&) { values.push_back(value); });
  return values;
}

void RFTupleSequence::enumerate(const EnumerationBlock& block) const {
  const platform::ValueArray& stored = tuple_->backingArray();
  bool stop = false;
  for (std::size_t i = offset_; i < stored.size() && !stop; ++i) block(tupleElement(stored[i]), stop);
}

std::string RFTupleSequence::description() const {
  // Lists the whole tuple, including elements before offset_.
  platform::ValueArray all;
  for (const platform::Value& stored : tuple_->backingArray()) all.push_back(tupleElement(stored));
  return platform::format("<%s: %p>{ name = %s, tuple = %@ }", objectClass().name(), static_cast<const void*>(this),
                          name(), platform::Value(std::move(all)));
}

// --- RFSignalSequence -----------------------------------------------------------------------------

RFSequencePtr RFSignalSequence::sequenceWithSignal(const RFSignalPtr& signal) {
  // The signal is subscribed at once, not on first read. A null signal gives a completed subject,
  // so the sequence reads as empty.
  auto sequence = platform::make<RFSignalSequence>();
  sequence->subject_ = RFReplaySubject::subject();
  // Subscribed for as long as the signal runs; the subject keeps what it sends.
  if (signal)
    signal->subscribe(sequence->subject_);
  else
    sequence->subject_->sendCompleted();
  return sequence;
}

// The subject is asked for its first value, with this sequence as the default. A nil sent by the
// signal becomes null so that it does not read as the end.
platform::Value RFSignalSequence::head() const {
  // The sequence itself stands for "no value before the end".
  platform::Value marker(selfSequence());
  platform::Value value = subject_->firstOrDefault(marker);
  // Getting the marker back by identity means the signal ended without a value, so the head is
  // nil.
  if (value.isObject() && value.asObject().get() == this) return {};
  return value.isNil() ? platform::Value::null() : value;
}

RFSequencePtr RFSignalSequence::tail() const {
  // Each tail has its own replay subject over this one, with one value skipped.
  RFSequencePtr next = sequenceWithSignal(subject_->skip(1));
  inheritName(next, *this);
  return next;
}

platform::ValueArray RFSignalSequence::array() const {
  // A failure ends the values where it happens.
  std::optional<platform::ValueArray> values = subject_->catchTo(RFSignal::empty())->toArray();
  // A null result from toArray gives an empty array.
  return values ? std::move(*values) : platform::ValueArray();
}

std::string RFSignalSequence::description() const {
  // Collects whatever the short-lived subscription delivers before it is disposed. The mutex
  // guards the list against a delivery on another thread, and the ellipsis in the text marks that
  // the list may be incomplete.
  auto received = std::make_shared<std::pair<platform::Mutex, platform::ValueArray>>();
  RFDisposablePtr subscription = subject_->subscribeNext([received](const platform::Value& value) {
    platform::MutexLock lock(received->first);
    received->second.push_back(value.isNil() ? platform::Value::null() : value);
  });
  if (subscription) subscription->dispose();
  platform::Value values;
  {
    platform::MutexLock lock(received->first);
    values = platform::Value(received->second);
  }
  return platform::format("<%s: %p>{ name = %s, values = %@ \u2026 }", objectClass().name(),
                          static_cast<const void*>(this), name(), values);
}

std::shared_ptr<RFSequence> RFSignal::sequence() {
  // Wraps this signal in a signal sequence, which subscribes to it at once.
  RFSequencePtr result = RFSignalSequence::sequenceWithSignal(selfSignal());
  result->setNameWithFormat("[%@] -sequence", name());
  return result;
}

// --- RFSequenceEnumerator -------------------------------------------------------------------------

RFSequenceEnumeratorPtr RFSequenceEnumerator::enumeratorWithSequence(RFSequencePtr sequence) {
  auto enumerator = platform::make<RFSequenceEnumerator>();
  // The enumerator's current node is only read and replaced under its lock.
  platform::MutexLock lock(enumerator->lock_);
  enumerator->sequence_ = std::move(sequence);
  return enumerator;
}

// Returns the current head and advances. At the end, sequence_ is cleared, so later calls return
// nil without reading again.
platform::Value RFSequenceEnumerator::nextObject() {
  platform::MutexLock lock(lock_);
  if (!sequence_) return {};
  platform::Value value = sequence_->head();
  sequence_ = value.isNil() ? nullptr : sequence_->tail();
  return value;
}

platform::ValueArray RFSequenceEnumerator::allObjects() {
  platform::ValueArray values;
  // Drains from the current position, so values already taken by nextObject are not included.
  for (platform::Value value = nextObject(); !value.isNil(); value = nextObject()) values.push_back(std::move(value));
  return values;
}

// --- Collections as sequences ---------------------------------------------------------------------

RFSequencePtr rf_sequence(const platform::ValueArray& array) { return RFArraySequence::sequenceWithArray(array); }

RFSequencePtr rf_sequence(const platform::IndexSet& indexes) {
  return RFIndexSetSequence::sequenceWithIndexSet(indexes);
}

RFSequencePtr rf_sequence(const RFTuplePtr& tuple) { return RFTupleSequence::sequenceWithTuple(tuple); }

// Keys follow the dictionary's iteration order.
RFSequencePtr rf_keySequence(const platform::ValueDictionary& dictionary) {
  platform::ValueArray keys;
  for (const auto& [key, value] : dictionary) keys.emplace_back(key);
  return rf_sequence(keys);
}

RFSequencePtr rf_valueSequence(const platform::ValueDictionary& dictionary) {
  platform::ValueArray values;
  for (const auto& [key, value] : dictionary) values.push_back(value);
  return rf_sequence(values);
}

RFSequencePtr rf_sequence(const platform::Value& collection) {
  // Nil gives the empty sequence, sets follow their iteration order, dictionaries give key/value
  // tuples, and strings give a string sequence. Any other type gives null.
  switch (collection.type()) {
    case platform::Value::Type::Nil:
      return RFSequence::empty();
    case platform::Value::Type::Array:
      return rf_sequence(collection.asArray());
    case platform::Value::Type::Set: {
      const platform::ValueSet& set = collection.asSet();
      return rf_sequence(platform::ValueArray(set.begin(), set.end()));
    }
    case platform::Value::Type::Dictionary: {
      // A copy taken now: later changes to the caller's dictionary are not seen.
      auto copy = std::make_shared<const platform::ValueDictionary>(collection.asDictionary());
      return rf_keySequence(*copy)->map([copy](const platform::Value& key) {
        // Each value is looked up in the copy by the key's string form. A missing entry puts a nil
        // value in the tuple.
        const platform::Value* value = copy->find(key.asString());
        return platform::Value(RFTuple::tupleWithValues({key, value ? *value : platform::Value()}));
      });
    }
    case platform::Value::Type::String:
      return RFStringSequence::sequenceWithString(collection.asString());
    default:
      return nullptr;
  }
}

namespace {
// Each node calls nextObject once, when its head is first read, and the dynamic sequence memoises
// the result. Its tail is a fresh node over the same function, so values are pulled in the order
// heads are read. A nil result ends the sequence.
RFSequencePtr enumeratorSequence(std::shared_ptr<const std::function<platform::Value()>> nextObject) {
  return RFSequence::sequenceWithHeadBlock([nextObject] { return (*nextObject)(); },
                                           [nextObject] { return enumeratorSequence(nextObject); });
}
}  // namespace

RFSequencePtr rf_sequenceWithEnumerator(std::function<platform::Value()> nextObject) {
  // The function is shared by pointer among all nodes of the chain.
  return enumeratorSequence(std::make_shared<const std::function<platform::Value()>>(std::move(nextObject)));
}
