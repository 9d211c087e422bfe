#pragma once

// Process activities: what keeps the system from suspending or ending the process while a record
// or an upload is in flight. An activity with the background options (the rotation, packaging
// and upload of a log) holds the SDK host's system activity (HBRActivity.h: a logind inhibitor
// lock on sleep and shutdown, released when it ends), which is its token; recording one event is
// a short local write and holds none. There are no sudden or automatic termination to disable and
// no background tasks. The count of live activities is kept so that the kit's bookkeeping can be
// checked.
//
// TLYActivityOperation begins its activity when made and ends it in main(): made to depend on the
// work it covers, it ends the activity after that work.
//
// Threads: activities may begin and end on any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/services/operation_queue.h"
#include "sdkhost/HBRActivity.h"

inline constexpr std::uint64_t kTLYActivitySuddenTerminationDisabled = 0x4000;
inline constexpr std::uint64_t kTLYActivityAutomaticTerminationDisabled = 0x8000;
inline constexpr std::uint64_t kTLYActivityBackground = 0xFF;

class TLYActivity {
 public:
  TLYActivity(std::string reason, std::uint64_t options);
  ~TLYActivity();
  TLYActivity(const TLYActivity&) = delete;
  TLYActivity& operator=(const TLYActivity&) = delete;

  static std::shared_ptr<TLYActivity> beginActivity(std::string reason, std::uint64_t options);
  // Begins, runs the block, ends.
  static void performActivity(std::string reason, std::uint64_t options, const std::function<void()>& block);

  const std::string& reason() const { return reason_; }
  std::uint64_t options() const { return options_; }
  // Whether it holds a system activity's inhibitor lock.
  bool hasProcessInfoToken() const { return system_ && system_->holdsInhibitorLock(); }
  std::uint64_t backgroundTaskIdentifier() const { return 0; }
  bool isEnded() const { return ended_.load(); }
  // A second call does nothing.
  void end();

  // Activities begun and not ended, in this process.
  static std::int64_t activeCount();

 private:
  std::string reason_;
  std::uint64_t options_;
  std::atomic<bool> ended_{false};
  const std::unique_ptr<HBRActivity> system_;  // with the background options only
};

class TLYActivityOperation : public platform::Operation {
  ZORVEL_CLASS(TLYActivityOperation, platform::Operation)

 public:
  TLYActivityOperation() = default;
  static std::shared_ptr<TLYActivityOperation> operationByStartingActivityName(std::string name, std::uint64_t options);
  const std::shared_ptr<TLYActivity>& activity() const { return activity_; }
  void main() override;

 private:
  std::shared_ptr<TLYActivity> activity_;
};
