#pragma once

// A clock the crash kit's upload tests move by hand: the upload client's retries wait in it until
// the test advances the clock past their time, so no test sleeps through a retry delay.
// The client keeps the scheduler, so the state it shares is held by both (shared_ptr).
//
// Threads: the client schedules from its queue, the test waits and advances from its own thread;
// the state is guarded by its mutex, and due blocks run on the advancing thread without it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "crashreporting/BBXNetworkClient.h"
#include "platform/system/locks.h"

namespace zorvel::test {

class ManualRetryClock {
 public:
  BBXNetworkClient::RetryScheduler scheduler() {
    return [state = state_](double seconds, std::function<void()> block) {
      platform::MutexLock lock(state->mutex);
      state->pending.emplace_back(state->now + seconds, std::move(block));
      state->changed.notifyAll();
    };
  }

  // Whether `count` retries were waiting before the (real) seconds passed.
  bool waitForScheduled(std::size_t count, double seconds) {
    platform::MutexLock lock(state_->mutex);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (state_->pending.size() < count)
      if (!state_->changed.waitUntil(state_->mutex, deadline)) return state_->pending.size() >= count;
    return true;
  }

  // How long each waiting retry still has to wait, in the order they were scheduled.
  std::vector<double> delays() {
    platform::MutexLock lock(state_->mutex);
    std::vector<double> delays;
    for (const auto& entry : state_->pending) delays.push_back(entry.first - state_->now);
    return delays;
  }

  // Moves the clock on by `seconds` and runs what has come due.
  void advance(double seconds) {
    std::vector<std::function<void()>> due;
    {
      platform::MutexLock lock(state_->mutex);
      state_->now += seconds;
      auto& pending = state_->pending;
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->first <= state_->now) {
          due.push_back(std::move(it->second));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& block : due) block();
  }

  // Forgets the waiting retries, as a run that ends before them does.
  void drop() {
    platform::MutexLock lock(state_->mutex);
    state_->pending.clear();
  }

 private:
  struct State {
    platform::Mutex mutex;
    platform::ConditionVariable changed;
    double now ZORVEL_GUARDED_BY(mutex) = 0;
    std::vector<std::pair<double, std::function<void()>>> pending ZORVEL_GUARDED_BY(mutex);
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zorvel::test
