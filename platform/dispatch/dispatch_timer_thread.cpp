// The timer thread: one thread for the whole process that fires deadlines on the monotonic and the
// wall clock (after(), afterWallClock(), timer sources) and, while asked to, looks at the worker
// pool periodically for stalls.

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch_internal.h"

namespace platform::detail {

namespace {

// Keeps one min-heap per clock under one mutex; at() and atWall() push entries and notify, and
// loop() pops due entries, runs them, and sleeps until the earliest deadline or pool check.
class TimerThread {
 public:
  TimerThread() {
    // The detached thread uses this object for the whole process lifetime, which is why the
    // instance is never destroyed.
    std::thread([this] { loop(); }).detach();
  }

  void at(SteadyClock::time_point when, std::function<void()> fn) {
    MutexLock lock(mutex_);
    // The sequence number breaks ties, so entries with equal deadlines run in the order they were
    // scheduled.
    steady_.push_back({when, seq_++, std::move(fn)});
    std::push_heap(steady_.begin(), steady_.end(), Later<SteadyClock>{});
    // Notifying lets the loop recompute its wake time when the new entry is earlier.
    cv_.notifyOne();
  }

  void atWall(WallClock::time_point when, std::function<void()> fn) {
    MutexLock lock(mutex_);
    wall_.push_back({when, seq_++, std::move(fn)});
    std::push_heap(wall_.begin(), wall_.end(), Later<WallClock>{});
    cv_.notifyOne();
  }

  void watchPool() {
    MutexLock lock(mutex_);
    // Later calls made while watching do not push the next check further out.
    if (!poolWatch_) {
      poolWatch_ = true;
      nextPoolCheck_ = SteadyClock::now() + kPoolCheckInterval;
      cv_.notifyOne();
    }
  }

 private:
  static constexpr auto kPoolCheckInterval = std::chrono::milliseconds(50);

  template <class C>
  struct Entry {
    typename C::time_point when;
    std::uint64_t seq;
    std::function<void()> fn;
  };
  template <class C>
  struct Later {
    bool operator()(const Entry<C>& a, const Entry<C>& b) const {
      // Comparing with "later than" makes the std heap a min-heap: front() is the earliest
      // deadline, and among equal deadlines the lowest sequence number.
      return a.when > b.when || (a.when == b.when && a.seq > b.seq);
    }
  };

  template <class C>
  static void takeDue(std::vector<Entry<C>>& heap, typename C::time_point now,
                      std::vector<std::function<void()>>& due) {
    while (!heap.empty() && heap.front().when <= now) {
      std::pop_heap(heap.begin(), heap.end(), Later<C>{});
      due.push_back(std::move(heap.back().fn));
      heap.pop_back();
    }
  }

  void loop();

  Mutex mutex_;
  ConditionVariable cv_;
  std::vector<Entry<SteadyClock>> steady_ ZORVEL_GUARDED_BY(mutex_);
  std::vector<Entry<WallClock>> wall_ ZORVEL_GUARDED_BY(mutex_);
  std::uint64_t seq_ ZORVEL_GUARDED_BY(mutex_) = 0;
  bool poolWatch_ ZORVEL_GUARDED_BY(mutex_) = false;
  SteadyClock::time_point nextPoolCheck_ ZORVEL_GUARDED_BY(mutex_);
};

void TimerThread::loop() {
  MutexLock lock(mutex_);
  for (;;) {
    auto now = SteadyClock::now();
    auto wallNow = WallClock::now();
    std::vector<std::function<void()>> due;
    takeDue(steady_, now, due);
    takeDue(wall_, wallNow, due);
    if (!due.empty()) {
      // Callbacks run without the lock, so they can schedule again (as armLocked does); continue
      // rescans, because time has passed.
      lock.unlock();
      for (auto& fn : due) fn();
      due.clear();
      lock.lock();
      continue;
    }
    if (poolWatch_ && now >= nextPoolCheck_) {
      // The flag is cleared while the check runs; when poolCheckStalled returns false (no pending
      // work), watching stops until the next watchPool().
      poolWatch_ = false;
      lock.unlock();
      bool keep = poolCheckStalled();
      lock.lock();
      if (keep) {
        poolWatch_ = true;
        nextPoolCheck_ = SteadyClock::now() + kPoolCheckInterval;
      }
      continue;
    }
    auto wake = SteadyClock::time_point::max();
    if (!steady_.empty()) wake = steady_.front().when;
    if (!wall_.empty()) {
      // Look again at least every second so that a change of the wall clock is noticed.
      auto untilWall = std::min<WallClock::duration>(wall_.front().when - wallNow, std::chrono::seconds(1));
      wake = std::min(wake, now + std::chrono::duration_cast<SteadyClock::duration>(untilWall));
    }
    if (poolWatch_) wake = std::min(wake, nextPoolCheck_);
    // With nothing scheduled and no pool watch, the thread sleeps until at(), atWall() or
    // watchPool() notifies it.
    if (wake == SteadyClock::time_point::max())
      cv_.wait(mutex_);
    else
      cv_.waitUntil(mutex_, wake);
  }
}

TimerThread& timerThread() {
  // Never destroyed: blocks may be scheduled while the process exits.
  static TimerThread* instance = new TimerThread;
  return *instance;
}

}  // namespace

void timerAt(SteadyClock::time_point when, std::function<void()> fn) { timerThread().at(when, std::move(fn)); }

void timerAtWall(WallClock::time_point when, std::function<void()> fn) { timerThread().atWall(when, std::move(fn)); }

void timerWatchPool() { timerThread().watchPool(); }

}  // namespace platform::detail
