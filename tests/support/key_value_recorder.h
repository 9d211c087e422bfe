#pragma once

// An observer for tests that records each key-value change it is told of as "keyPath=newValue"
// (the new value's description), in the order the changes came.
//
// Threads: changes may come from any thread (an operation's queue); events() copies them out under
// the recorder's lock.

#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/kvo.h"
#include "platform/system/locks.h"

namespace zorvel::test {

class KeyValueRecorder : public platform::KeyValueObserver {
 public:
  void observeValueForKeyPath(std::string_view keyPath, platform::Object&, const platform::KeyValueChange& change,
                              void*) override {
    platform::MutexLock lock(mutex_);
    seen_.push_back(std::string(keyPath) + "=" + change.newValue.description());
  }
  std::vector<std::string> events() {
    platform::MutexLock lock(mutex_);
    return seen_;
  }

 private:
  platform::Mutex mutex_;
  std::vector<std::string> seen_ ZORVEL_GUARDED_BY(mutex_);
};

}  // namespace zorvel::test
