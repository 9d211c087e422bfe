/*
 * Implements the schedulers: a base with shared schedulers and a per-thread current scheduler, an
 * immediate scheduler that runs blocks inline, queue schedulers that dispatch onto a serial
 * dispatch queue, a subscription scheduler that runs inline where a current scheduler exists and
 * otherwise hands work to a background scheduler, and a test scheduler that holds actions in a
 * date-ordered heap until stepped. Queued blocks are wrapped in a ScheduledBlock whose take()
 * hands the block out once, so disposing it first turns the run into a no-op. While a queued block
 * runs, CurrentSchedulerScope records its scheduler in the thread dictionary, and the thread-local
 * hint counter lets the fast check skip that dictionary.
 */
#include "reactive/RFScheduler.h"

#include <limits>
#include <queue>
#include <vector>

#include "platform/runtime/format.h"
#include "platform/runtime/thread.h"
#include "platform/runtime/value.h"
#include "platform/system/locks.h"

namespace {
const char kPrefix[] = "com.zorvel.reactive.";

// Gives every built-in scheduler's default name the shared prefix, e.g.
// "RFScheduler.mainThreadScheduler" becomes the prefix followed by that name.
std::string prefixed(const char* name) { return std::string(kPrefix) + name; }

}  // namespace

// Scopes open on this thread, plus one on the main thread (which always has a current
// scheduler) once it has asked: while above zero, the thread has a current scheduler without a
// look at its dictionary (operators ask on every value).
constinit thread_local int rf_tCurrentSchedulerHints = 0;

namespace {
// Whether this thread has already added the main thread's permanent count to the hint counter, so
// hasCurrentSchedulerSlow adds it at most once.
thread_local bool tMainThreadCounted = false;

// Restores the thread's current scheduler even when the block throws.
class CurrentSchedulerScope {
 public:
  // Saves whatever was current so the destructor can put it back: the stored entry, or on the main
  // thread the main-thread scheduler, which is current there without an entry.
  explicit CurrentSchedulerScope(const RFSchedulerPtr& scheduler) {
    // Counted for the whole scope; the destructor takes it back only after the dictionary is
    // restored.
    ++rf_tCurrentSchedulerHints;
    platform::ThreadDictionary& dict = platform::threadDictionary();
    auto it = dict.find(RFScheduler::kCurrentSchedulerKey);
    // When the main thread had no entry, restoring later writes the main-thread scheduler as an
    // explicit entry; currentScheduler() returns the same scheduler either way.
    if (it != dict.end())
      previous_ = it->second;
    else if (RFScheduler::isOnMainThread())
      previous_ = platform::Value(RFScheduler::mainThreadScheduler());
    dict.insert_or_assign(RFScheduler::kCurrentSchedulerKey, platform::Value(scheduler));
  }
  ~CurrentSchedulerScope() {
    platform::ThreadDictionary& dict = platform::threadDictionary();
    // Nil means nothing was current before the scope, so the key is erased rather than set to nil.
    // Nested scopes restore correctly because destructors run in reverse order of construction.
    if (previous_.isNil())
      dict.erase(RFScheduler::kCurrentSchedulerKey);
    else
      dict.insert_or_assign(RFScheduler::kCurrentSchedulerKey, std::move(previous_));
    --rf_tCurrentSchedulerHints;
  }
  // A copy would restore the dictionary and decrement the hint counter a second time.
  CurrentSchedulerScope(const CurrentSchedulerScope&) = delete;
  CurrentSchedulerScope& operator=(const CurrentSchedulerScope&) = delete;

 private:
  // The thread's current scheduler before the scope, or nil when there was none.
  platform::Value previous_;
};

}  // namespace

// Outside the anonymous namespace: the test scheduler's queued actions (a class of external
// linkage) hold it.
namespace rf_scheduler_internal {

// A scheduled block's disposable. It owns the block until the block runs or it is disposed, so
// that disposing lets go of what the block captured at once, not when its time comes.
class ScheduledBlock final : public RFDisposable {
 public:
  explicit ScheduledBlock(RFScheduler::Block block) : block_(std::move(block)) {}
  static std::shared_ptr<ScheduledBlock> make(RFScheduler::Block block) {
    return platform::make<ScheduledBlock>(std::move(block));
  }

  // The disposable is marked first, so a take() that comes later sees isDisposed and hands out
  // nothing. `released` is declared before the lock, so the block and what it captured are
  // destroyed after the spin lock is released, not while it is held.
  void dispose() override {
    RFDisposable::dispose();
    RFScheduler::Block released;
    platform::MutexLock lock(lock_);
    released.swap(block_);
  }
  // The block, once; empty when disposed first.
  RFScheduler::Block take() {
    RFScheduler::Block block;
    platform::MutexLock lock(lock_);
    // Whichever of dispose() and take() gets the lock first decides; a second take() finds block_
    // already empty, so a block runs at most once.
    if (!isDisposed()) block.swap(block_);
    return block;
  }

 private:
  // Guards block_ only; held just long enough for a swap.
  platform::SpinLock lock_;
  RFScheduler::Block block_;
};

}  // namespace rf_scheduler_internal

using rf_scheduler_internal::ScheduledBlock;

// --- RFScheduler ---------------------------------------------------------------------------------

RFScheduler::RFScheduler(std::string name, const char* className)
    : name_(name.empty() ? std::string(className) + ".anonymousScheduler" : std::move(name)) {}

// The shared schedulers are never destroyed: a block still running on a worker thread while the
// process exits may reach them after static destructors have run.
const RFSchedulerPtr& RFScheduler::immediateScheduler() {
  // A function-local static, so concurrent first calls construct the scheduler once; the pointer
  // is never deleted, as explained above.
  static const auto* scheduler = new RFSchedulerPtr(platform::make<RFImmediateScheduler>());
  return *scheduler;
}

const RFSchedulerPtr& RFScheduler::mainThreadScheduler() {
  // A serial queue that targets the main dispatch queue, so its blocks run on the main thread in
  // the order scheduled.
  static const auto* scheduler = new RFSchedulerPtr(
      RFTargetQueueScheduler::create(prefixed("RFScheduler.mainThreadScheduler"), platform::DispatchQueue::main()));
  return *scheduler;
}

RFSchedulerPtr RFScheduler::schedulerWithPriority(long priority, std::string name) {
  // Each call makes a new serial queue targeting the global queue of that priority; nothing is
  // cached, and each returned scheduler runs its own blocks in order.
  return RFTargetQueueScheduler::create(std::move(name), platform::DispatchQueue::globalWithPriority(priority));
}

RFSchedulerPtr RFScheduler::schedulerWithPriority(long priority) {
  return schedulerWithPriority(priority, prefixed("RFScheduler.backgroundScheduler"));
}

RFSchedulerPtr RFScheduler::scheduler() { return schedulerWithPriority(kPriorityDefault); }

RFSchedulerPtr RFScheduler::schedulerWithQueue(platform::DispatchQueuePtr queue, std::string name) {
  return RFTargetQueueScheduler::create(std::move(name), std::move(queue));
}

const RFSchedulerPtr& RFScheduler::subscriptionScheduler() {
  static const auto* scheduler = new RFSchedulerPtr(platform::make<RFSubscriptionScheduler>());
  return *scheduler;
}

bool RFScheduler::isOnMainThread() { return platform::isMainThread(); }

// The thread dictionary is read first, so a scope entered on the main thread wins over the
// main-thread scheduler; a thread with neither gets null.
RFSchedulerPtr RFScheduler::currentScheduler() {
  platform::ThreadDictionary& dict = platform::threadDictionary();
  auto it = dict.find(kCurrentSchedulerKey);
  if (it != dict.end()) return it->second.as<RFScheduler>();
  if (isOnMainThread()) return mainThreadScheduler();
  return nullptr;
}

// On the main thread, adds that thread's permanent count to the hint counter the first time, so
// later checks there succeed on the counter alone; other threads look the key up in the dictionary
// on every call.
bool RFScheduler::hasCurrentSchedulerSlow() {
  if (isOnMainThread()) {
    if (!tMainThreadCounted) {
      tMainThreadCounted = true;
      ++rf_tCurrentSchedulerHints;
    }
    return true;
  }
  platform::ThreadDictionary& dict = platform::threadDictionary();
  return dict.find(kCurrentSchedulerKey) != dict.end();
}

std::string RFScheduler::description() const {
  // E.g. "<RFImmediateScheduler: 0x...> " followed by the scheduler's name.
  return platform::format("<%s: %p> %s", objectClass().name(), static_cast<const void*>(this), name_);
}

// The base scheduler runs nothing and returns null; each concrete scheduler overrides these.
RFDisposablePtr RFScheduler::schedule(Block) { return nullptr; }
RFDisposablePtr RFScheduler::after(platform::Date, Block) { return nullptr; }
RFDisposablePtr RFScheduler::afterRepeatingEvery(platform::Date, double, double, Block) { return nullptr; }

platform::Date RFScheduler::currentDate() const { return platform::Date::now(); }

// Measured from currentDate(), so on the test scheduler the delay counts from its virtual clock: a
// clock at 5 and a delay of 2 give the date 7.
RFDisposablePtr RFScheduler::afterDelay(double seconds, Block block) {
  return after(currentDate().addingTimeInterval(seconds), std::move(block));
}

void RFScheduler::performAsCurrentScheduler(const Block& block) {
  // The scope restores the previous current scheduler even when the block throws.
  CurrentSchedulerScope scope(self());
  block();
}

// The block goes behind one shared const pointer that every rescheduled run shares. The returned
// compound is the caller's handle: disposing it is checked before each reschedule and at the start
// of each run, which stops the chain.
RFDisposablePtr RFScheduler::scheduleRecursiveBlock(RecursiveBlock block) {
  auto disposable = RFCompoundDisposable::compoundDisposable();
  scheduleRecursiveBlock(std::make_shared<const RecursiveBlock>(std::move(block)), disposable);
  return disposable;
}

void RFScheduler::reschedule(const std::shared_ptr<const RecursiveBlock>& block,
                             const RFCompoundDisposablePtr& disposable) {
  // Checked here as well as when the run starts, since disposal can happen between the request and
  // the scheduling.
  if (disposable->isDisposed()) return;
  scheduleRecursiveBlock(block, disposable);
}

void RFScheduler::scheduleRecursiveBlock(const std::shared_ptr<const RecursiveBlock>& block,
                                         const RFCompoundDisposablePtr& disposable) {
  // Each run has its own compound inside the caller's, holding the scheduled disposable, so
  // disposing the caller's compound cancels a run not yet started. The run removes it when it
  // starts, so the caller's compound does not grow with every repetition. It is captured weakly,
  // so the closure, held by the scheduled disposable inside runDisposable, does not keep
  // runDisposable alive itself.
  auto runDisposable = RFCompoundDisposable::compoundDisposable();
  disposable->addDisposable(runDisposable);
  std::weak_ptr<RFCompoundDisposable> weakRun = runDisposable;
  RFSchedulerPtr me = self();

  auto scheduled = schedule([me, block, disposable, weakRun] {
    if (auto run = weakRun.lock()) disposable->removeDisposable(run.get());
    if (disposable->isDisposed()) return;

    // Reschedules asked for while the block runs are counted and made after it returns; later
    // ones are made at once.
    struct State {
      platform::Mutex lock;
      std::uint64_t pending ZORVEL_GUARDED_BY(lock) = 0;
      bool immediately ZORVEL_GUARDED_BY(lock) = false;
    };
    auto state = std::make_shared<State>();
    // While the block runs, `immediately` is false and calls only add to `pending`: a block that
    // calls reschedule twice during its run gets two schedules once it returns. A call made later,
    // after the count is taken, reschedules at once.
    std::function<void()> rescheduleBlock = [me, block, disposable, state] {
      bool now;
      {
        platform::MutexLock guard(state->lock);
        now = state->immediately;
        if (!now) ++state->pending;
      }
      if (now) me->reschedule(block, disposable);
    };
    (*block)(rescheduleBlock);

    std::uint64_t count;
    {
      platform::MutexLock guard(state->lock);
      count = state->pending;
      state->immediately = true;
    }
    // Made after the block has returned, so each repetition goes through the scheduler instead of
    // nesting inside the previous run.
    for (std::uint64_t i = 0; i < count; ++i) me->reschedule(block, disposable);
  });
  runDisposable->addDisposable(scheduled);
}

// --- RFImmediateScheduler ------------------------------------------------------------------------

RFImmediateScheduler::RFImmediateScheduler()
    : RFScheduler(prefixed("RFScheduler.immediateScheduler"), "RFImmediateScheduler") {}

// Runs on the calling thread before returning; the null result means there is nothing to cancel.
RFDisposablePtr RFImmediateScheduler::schedule(Block block) {
  block();
  return nullptr;
}

RFDisposablePtr RFImmediateScheduler::after(platform::Date date, Block block) {
  // Blocks the calling thread until the date, then runs the block there.
  platform::sleepUntil(date);
  block();
  return nullptr;
}

// Never runs the block and returns null.
RFDisposablePtr RFImmediateScheduler::afterRepeatingEvery(platform::Date, double, double, Block) { return nullptr; }

// `pending` starts at 1 for the first run, and each reschedule call during a run adds one. A block
// that reschedules on its first two runs and not on the third runs three times, all within this
// call.
RFDisposablePtr RFImmediateScheduler::scheduleRecursiveBlock(RecursiveBlock block) {
  // A loop, so the stack does not grow with the number of repetitions.
  std::uint64_t pending = 1;
  std::function<void()> reschedule = [&pending] { ++pending; };
  while (pending > 0) {
    block(reschedule);
    --pending;
  }
  return nullptr;
}

// --- RFQueueScheduler ----------------------------------------------------------------------------

RFQueueScheduler::RFQueueScheduler(std::string name, platform::DispatchQueuePtr queue, const char* className)
    : RFScheduler(std::move(name), className), queue_(std::move(queue)) {}

RFDisposablePtr RFQueueScheduler::schedule(Block block) {
  auto scheduled = ScheduledBlock::make(std::move(block));
  // The closure keeps the scheduler alive until the queue runs it. A disposed ScheduledBlock still
  // leaves the queue entry, but take() gives an empty block and nothing runs.
  queue_->async([me = self(), scheduled] {
    if (Block block = scheduled->take()) me->performAsCurrentScheduler(block);
  });
  return scheduled;
}

RFDisposablePtr RFQueueScheduler::after(platform::Date date, Block block) {
  auto scheduled = ScheduledBlock::make(std::move(block));
  // The date is a wall-clock time, so the wait follows the system clock rather than elapsed time.
  queue_->afterWallClock(date, [me = self(), scheduled] {
    if (Block block = scheduled->take()) me->performAsCurrentScheduler(block);
  });
  return scheduled;
}

RFDisposablePtr RFQueueScheduler::afterRepeatingEvery(platform::Date start, double interval, double leeway,
                                                      Block block) {
  // A dispatch timer on the scheduler's queue. Its handler is the bare block: it does not run as
  // the current scheduler. Disposing the result cancels the timer source.
  auto source = platform::DispatchTimerSource::create(queue_);
  source->setTimerWallClock(start, interval, leeway);
  source->setEventHandler(std::move(block));
  source->resume();
  return RFDisposable::disposableWithBlock([source] { source->cancel(); });
}

std::shared_ptr<RFTargetQueueScheduler> RFTargetQueueScheduler::create(std::string name,
                                                                       platform::DispatchQueuePtr target) {
  // A null target falls back to the default global queue. An empty name is built from the prefix
  // and the target queue's label. Null is returned when the serial queue cannot be made.
  if (!target) target = platform::DispatchQueue::global();
  if (name.empty()) name = platform::format("%sRFTargetQueueScheduler(%s)", kPrefix, target->label());
  auto queue = platform::DispatchQueue::createSerial(name, target);
  if (!queue) return nullptr;
  return platform::make<RFTargetQueueScheduler>(std::move(name), std::move(queue));
}

// --- RFSubscriptionScheduler ---------------------------------------------------------------------

RFSubscriptionScheduler::RFSubscriptionScheduler()
    : RFScheduler(prefixed("RFScheduler.subscriptionScheduler"), "RFSubscriptionScheduler"),
      background_(RFScheduler::scheduler()) {}

RFDisposablePtr RFSubscriptionScheduler::schedule(Block block) {
  // Inline where the thread has a current scheduler, returning null since there is nothing left to
  // cancel; otherwise the background scheduler made at construction runs it later.
  if (hasCurrentScheduler()) {
    block();
    return nullptr;
  }
  return background_->schedule(std::move(block));
}

RFDisposablePtr RFSubscriptionScheduler::after(platform::Date date, Block block) {
  // Timed work goes to the current scheduler when there is one, so it runs there; otherwise to the
  // background scheduler.
  RFSchedulerPtr current = currentScheduler();
  return (current ? current : background_)->after(date, std::move(block));
}

platform::Date RFSubscriptionScheduler::currentDate() const {
  RFSchedulerPtr current = currentScheduler();
  return (current ? current : background_)->currentDate();
}

RFDisposablePtr RFSubscriptionScheduler::afterRepeatingEvery(platform::Date start, double interval, double leeway,
                                                             Block block) {
  RFSchedulerPtr current = currentScheduler();
  return (current ? current : background_)->afterRepeatingEvery(start, interval, leeway, std::move(block));
}

// --- RFTestScheduler -----------------------------------------------------------------------------

struct RFTestScheduler::Action {
  platform::Date date;
  std::uint64_t sequence;  // keeps equal dates in scheduling order
  std::shared_ptr<ScheduledBlock> block;
};

struct RFTestScheduler::Queue {
  struct Later {
    // True when a should come out after b. The max-heap then yields the earliest date first and,
    // among equal dates, the lowest sequence, i.e. the order they were queued.
    bool operator()(const Action& a, const Action& b) const {
      if (a.date != b.date) return a.date > b.date;
      return a.sequence > b.sequence;
    }
  };
  std::priority_queue<Action, std::vector<Action>, Later> heap;
};

RFTestScheduler::RFTestScheduler()
    : RFScheduler(prefixed("tests.RFTestScheduler"), "RFTestScheduler"), queue_(std::make_unique<Queue>()) {}

RFTestScheduler::~RFTestScheduler() {
  // Pending work still runs; nothing can refer to this scheduler any more, so it is not made
  // current, and repeating actions find it gone and stop.
  runSteps(std::numeric_limits<std::uint64_t>::max(), false);
}

RFDisposablePtr RFTestScheduler::enqueue(platform::Date date, Block block) {
  auto scheduled = ScheduledBlock::make(std::move(block));
  platform::MutexLock lock(lock_);
  queue_->heap.push(Action{date, sequence_++, scheduled});
  return scheduled;
}

RFDisposablePtr RFTestScheduler::schedule(Block block) {
  platform::MutexLock lock(lock_);
  // The count of directly scheduled blocks becomes the date, so the third such block is dated 2.0.
  // Because runSteps never moves the clock back, a block dated before the clock still runs without
  // rewinding it.
  platform::Date date(static_cast<double>(directCount_));
  ++directCount_;
  return enqueue(date, std::move(block));
}

RFDisposablePtr RFTestScheduler::after(platform::Date date, Block block) { return enqueue(date, std::move(block)); }

RFDisposablePtr RFTestScheduler::afterRepeatingEvery(platform::Date start, double interval, double leeway,
                                                     Block block) {
  platform::MutexLock lock(lock_);
  auto compound = RFCompoundDisposable::compoundDisposable();
  // Weak, so queued occurrences do not keep the scheduler alive. Once it is gone, an occurrence
  // still runs the block but queues no successor, which ends the chain during the destructor's
  // final run.
  std::weak_ptr<RFTestScheduler> weakSelf = std::static_pointer_cast<RFTestScheduler>(self());
  auto shared = std::make_shared<Block>(std::move(block));
  // The action's own disposable is known only after it is queued.
  auto own = std::make_shared<RFDisposablePtr>();
  RFDisposablePtr disposable = enqueue(start, [weakSelf, compound, own, start, interval, leeway, shared] {
    // Drops this occurrence's disposable before adding the next one's, so the compound holds only
    // the one still pending. With start 10 and interval 5, the occurrence at 10 queues the one at
    // 15 before it runs the block.
    compound->removeDisposable(own->get());
    if (auto me = weakSelf.lock())
      compound->addDisposable(me->afterRepeatingEvery(start.addingTimeInterval(interval), interval, leeway, *shared));
    (*shared)();
  });
  *own = disposable;
  compound->addDisposable(disposable);
  return compound;
}

void RFTestScheduler::runSteps(std::uint64_t count, bool asCurrent) {
  // Pops up to `count` actions in date order, and a cancelled action still uses up a step. Blocks
  // run while lock_ is held, and whatever they queue joins the heap this loop drains, so stepAll
  // also runs work added by the blocks it runs.
  platform::MutexLock lock(lock_);
  for (std::uint64_t i = 0; i < count && !queue_->heap.empty(); ++i) {
    Action action = queue_->heap.top();
    queue_->heap.pop();
    Block block = action.block->take();
    if (!block) continue;  // cancelled
    // The clock moves only forward, to the date of the action being run.
    if (action.date > now_) now_ = action.date;
    if (asCurrent) {
      CurrentSchedulerScope scope(self());
      block();
    } else {
      block();
    }
  }
}

void RFTestScheduler::step(std::uint64_t count) { runSteps(count, true); }

void RFTestScheduler::stepAll() { runSteps(std::numeric_limits<std::uint64_t>::max(), true); }

std::uint64_t RFTestScheduler::numberOfDirectlyScheduledBlocks() const {
  platform::MutexLock lock(lock_);
  return directCount_;
}

platform::Date RFTestScheduler::currentDate() const {
  platform::MutexLock lock(lock_);
  return now_;
}

// Cancelled actions stay counted until runSteps pops them.
std::size_t RFTestScheduler::pendingCount() const {
  platform::MutexLock lock(lock_);
  return queue_->heap.size();
}
