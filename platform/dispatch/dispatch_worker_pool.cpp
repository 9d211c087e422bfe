// The worker pool behind the global queues: up to one worker per processor, more (up to 64) when
// work waits and every worker has stopped making progress; idle workers leave after 5 seconds.
// New work wakes the worker that went idle last: it is likeliest to be warm on its processor, and
// under light load the same few workers serve while the others time out. A worker that runs out of
// work first looks for more for a few microseconds (one worker at a time), so that a caller who
// queues block after block is served without a wake-up each time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch_internal.h"
#include "platform/system/diagnostics.h"

namespace platform::detail {

namespace {

std::atomic<void (*)()> gWorkerThreadHook{nullptr};

// Runs the worker hook once per thread (and again after it is replaced).
void runWorkerThreadHook() {
  thread_local void (*ran)() = nullptr;
  void (*hook)() = gWorkerThreadHook.load(std::memory_order_acquire);
  if (hook && hook != ran) {
    ran = hook;
    hook();
  }
}

class Pool {
 public:
  Pool() {
    unsigned n = std::thread::hardware_concurrency();
    softCap_ = static_cast<int>(std::max(2u, n));
  }

  void push(QueueImpl* root, Item item) {
    bool spawn = false, poke = false;
    std::shared_ptr<Idle> wake;
    {
      MutexLock lock(mutex_);
      queues_[root->priorityIndex].push_back({root, std::move(item)});
      ++pending_;
      pushes_.fetch_add(1, std::memory_order_release);
      if (pending_ <= static_cast<std::size_t>(looking_)) {
        // A worker looking for work takes it: nobody needs waking.
      } else if (!idle_.empty()) {
        wake = std::move(idle_.back());
        idle_.pop_back();
        wake->woken = true;
      } else if (threads_ < softCap_) {
        ++threads_;
        spawn = true;
      } else if (!watched_) {
        watched_ = true;
        poke = true;
      }
    }
    // Woken after the lock is let go: a worker woken on this processor would otherwise preempt
    // this thread only to wait for the lock it still holds.
    if (wake) wake->cv.notifyOne();
    if (spawn) startWorker();
    if (poke) timerWatchPool();
  }

  // When no block has started since the last look, the workers are stuck (typically waiting for
  // queued work), so add one.
  bool checkStalled() {
    bool spawn = false;
    std::vector<std::shared_ptr<Idle>> wake;
    {
      MutexLock lock(mutex_);
      if (pending_ == 0) {
        watched_ = false;
        return false;
      }
      if (progress_ == lastSeenProgress_) {
        if (!idle_.empty()) {
          for (auto& idle : idle_) idle->woken = true;
          wake.swap(idle_);
        } else if (threads_ < kHardCap) {
          ++threads_;
          spawn = true;
        }
      }
      lastSeenProgress_ = progress_;
    }
    for (auto& idle : wake) idle->cv.notifyOne();
    if (spawn) startWorker();
    return true;
  }

 private:
  static constexpr int kHardCap = 64;
  static constexpr auto kIdleExit = std::chrono::seconds(5);
  static constexpr auto kLook = std::chrono::microseconds(20);

  struct Task {
    QueueImpl* root;
    Item item;
  };

  // A worker's place to wait for work, one per worker, reused for each of its waits; on `idle_`
  // while it waits. `woken` is read and written under the pool's mutex_. Whoever wakes the worker
  // holds a reference, so that it can notify after letting go of the lock even if the worker has
  // meanwhile seen `woken` and gone on, or left; a late notification is a spurious wake-up of the
  // worker's next wait, which looks at `woken` again.
  struct Idle {
    ConditionVariable cv;
    bool woken = false;
  };

  void startWorker() {
    try {
      std::thread([this] { workerLoop(); }).detach();
    } catch (const std::exception& e) {
      ZORVEL_DIAGNOSTIC_ERROR(std::string("dispatch: cannot start a worker thread: ") + e.what());
      MutexLock lock(mutex_);
      --threads_;
    }
  }

  bool popLocked(Task& task) ZORVEL_REQUIRES(mutex_) {
    for (auto& queue : queues_) {
      if (!queue.empty()) {
        task = std::move(queue.front());
        queue.pop_front();
        --pending_;
        ++progress_;
        return true;
      }
    }
    return false;
  }

  // Watches for a push after `seen` for a moment; the pool's lock is not held.
  void lookForWork(std::uint64_t seen) {
    const auto until = std::chrono::steady_clock::now() + kLook;
    for (int i = 0; pushes_.load(std::memory_order_acquire) == seen; ++i) {
      if ((i & 63) == 63) {
        if (std::chrono::steady_clock::now() >= until) return;
        std::this_thread::yield();
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  void workerLoop() {
    const auto idle = std::make_shared<Idle>();
    bool looked = false;  // since its last block this worker looked for work and found none
    MutexLock lock(mutex_);
    for (;;) {
      {
        Task task;
        if (popLocked(task)) {
          looked = false;
          lock.unlock();
          runWorkerThreadHook();
          {
            FrameScope frame(task.root);
            task.root->runItem(task.item);
          }
          task = Task{};  // the block's captures go before the lock is taken again
          lock.lock();
          continue;
        }
      }
      if (!looked && looking_ == 0) {
        // More work often comes within microseconds (a caller queuing its next block right after
        // the last one ended): one worker looks for it a moment, which is much cheaper than
        // sleeping and being woken. A push meanwhile leaves it to this worker (see push).
        looked = true;
        ++looking_;
        const std::uint64_t seen = pushes_.load(std::memory_order_relaxed);
        lock.unlock();
        lookForWork(seen);
        lock.lock();
        --looking_;
        continue;
      }
      idle->woken = false;
      idle_.push_back(idle);
      const auto idleUntil = std::chrono::steady_clock::now() + kIdleExit;
      while (!idle->woken && idle->cv.waitUntil(mutex_, idleUntil)) {
      }
      if (!idle->woken) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), idle));
        if (pending_ == 0) {
          --threads_;
          return;
        }
      }
    }
  }

  Mutex mutex_;
  std::deque<Task> queues_[4] ZORVEL_GUARDED_BY(mutex_);
  std::size_t pending_ ZORVEL_GUARDED_BY(mutex_) = 0;
  // Counts pushes (changed under mutex_), for a looking worker to watch without the lock.
  std::atomic<std::uint64_t> pushes_{0};
  // Workers looking for work without the lock: each takes a block pushed meanwhile.
  int looking_ ZORVEL_GUARDED_BY(mutex_) = 0;
  int threads_ ZORVEL_GUARDED_BY(mutex_) = 0;
  // Waiting workers, the one that went idle last at the back.
  std::vector<std::shared_ptr<Idle>> idle_ ZORVEL_GUARDED_BY(mutex_);
  int softCap_ = 2;  // set once by the constructor
  bool watched_ ZORVEL_GUARDED_BY(mutex_) = false;
  std::uint64_t progress_ ZORVEL_GUARDED_BY(mutex_) = 0;
  std::uint64_t lastSeenProgress_ ZORVEL_GUARDED_BY(mutex_) = 0;
};

Pool& pool() {
  // Never destroyed: workers keep running while the process exits.
  static Pool* instance = new Pool;
  return *instance;
}

}  // namespace

void poolPush(QueueImpl* root, Item item) { pool().push(root, std::move(item)); }

bool poolCheckStalled() { return pool().checkStalled(); }

}  // namespace platform::detail

namespace platform {

void DispatchQueue::setWorkerThreadHook(void (*hook)()) {
  detail::gWorkerThreadHook.store(hook, std::memory_order_release);
}

}  // namespace platform
