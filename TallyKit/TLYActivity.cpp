/*
 * Activities count themselves in a process-wide atomic counter. They take the host's system
 * activity only when a background option bit is set. end() runs at most once, whether the caller
 * or the destructor reaches it first.
 */
#include "TallyKit/TLYActivity.h"

namespace {
std::atomic<std::int64_t> liveActivities{0};
}  // namespace

TLYActivity::TLYActivity(std::string reason, std::uint64_t options)
    : reason_(std::move(reason)),
      options_(options),
      system_((options & kTLYActivityBackground) ? HBRActivity::begin(reason_, options) : nullptr) {
  ++liveActivities;
}

TLYActivity::~TLYActivity() { end(); }

std::shared_ptr<TLYActivity> TLYActivity::beginActivity(std::string reason, std::uint64_t options) {
  return std::make_shared<TLYActivity>(std::move(reason), options);
}

void TLYActivity::performActivity(std::string reason, std::uint64_t options, const std::function<void()>& block) {
  TLYActivity activity(std::move(reason), options);
  if (block) block();
  // Ends the activity as soon as the block returns. If the block throws, the destructor ends it
  // instead.
  activity.end();
}

void TLYActivity::end() {
  // The exchange lets only the first caller release the system activity and decrement the count.
  // This holds across threads and also when end() is followed by the destructor.
  if (ended_.exchange(true)) return;
  if (system_) system_->end();
  --liveActivities;
}

std::int64_t TLYActivity::activeCount() { return liveActivities.load(); }

std::shared_ptr<TLYActivityOperation> TLYActivityOperation::operationByStartingActivityName(std::string name,
                                                                                            std::uint64_t options) {
  auto operation = platform::make<TLYActivityOperation>();
  operation->activity_ = TLYActivity::beginActivity(std::move(name), options);
  return operation;
}

void TLYActivityOperation::main() {
  // Ends the activity begun in operationByStartingActivityName. An operation made with the default
  // constructor has none, so this does nothing.
  if (activity_) activity_->end();
}
