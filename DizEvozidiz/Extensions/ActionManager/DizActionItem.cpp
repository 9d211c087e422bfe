/*
 * Implements construction, copying, the due tests, ordering and the text description of an action
 * item, plus a helper that drops null items and sorts the rest. make turns a missing date into a
 * default-constructed Date before the constructor fixes the configuration. copyItem duplicates
 * configuration and run state, so the action manager changes only its own copies. compare and
 * DizSortedActionItems share one order: by date, then by identifier.
 */
#include "DizEvozidiz/Extensions/ActionManager/DizActionItem.h"

#include <algorithm>

#include "platform/runtime/format.h"

DizActionItem::DizActionItem(std::string identifier, platform::Date date, double retryTimeout, bool requiresInternet,
                             Block block, platform::DispatchQueuePtr queue)
    : identifier_(std::move(identifier)),
      date_(date),
      retryTimeout_(retryTimeout),
      requiresInternet_(requiresInternet),
      queue_(std::move(queue)),
      block_(std::move(block)) {}

DizActionItemPtr DizActionItem::make(std::string identifier, std::optional<platform::Date> date, double retryTimeout,
                                     bool requiresInternet, Block block, platform::DispatchQueuePtr queue) {
  // A default-constructed platform::Date stands in for a missing date, so such an item is due at
  // any later moment.
  return platform::make<DizActionItem>(std::move(identifier), date.value_or(platform::Date()), retryTimeout,
                                       requiresInternet, std::move(block), std::move(queue));
}

DizActionItemPtr DizActionItem::copyItem() const {
  // The closure and the queue are passed on as they are. The three run-state fields are copied
  // after construction because the constructor leaves them at their defaults: not started, not
  // pending, no retry.
  auto item = platform::make<DizActionItem>(identifier_, date_, retryTimeout_, requiresInternet_, block_, queue_);
  item->isStarted_ = isStarted_;
  item->isPendingInternet_ = isPendingInternet_;
  item->nextRetry_ = nextRetry_;
  return item;
}

bool DizActionItem::isReadyToStartAtDate(std::optional<platform::Date> date) const {
  return date_ <= date.value_or(platform::Date::now());
}

bool DizActionItem::isReadyToRetryAtDate(std::optional<platform::Date> date) const {
  // An item with no next retry is never ready to retry, whatever the date.
  return nextRetry_ && *nextRetry_ <= date.value_or(platform::Date::now());
}

bool DizActionItem::hasSameIdentifierAndDate(const DizActionItem& other) const {
  return identifier_ == other.identifier_ && date_ == other.date_;
}

int DizActionItem::compare(const DizActionItem& other) const {
  if (date_ < other.date_) return -1;
  if (date_ > other.date_) return 1;
  int byName = identifier_.compare(other.identifier_);
  // std::string::compare may return any int, so its sign is clamped to -1, 0 or 1. Example: with
  // equal dates, "B" against "a" gives -1, because 'B' is 0x42 and 'a' is 0x61.
  return byName < 0 ? -1 : byName > 0 ? 1 : 0;
}

std::string DizActionItem::description() const {
  auto yesNo = [](bool b) { return b ? "YES" : "NO"; };
  return platform::format(
      "<DizActionItem: identifier(%@) date(%@) retryTimeout(%.0f) requiresInternet(%s) isStarted(%s) "
      "isPendingInternet(%s) nextRetry(%@)>",
      identifier_, date_.description(), retryTimeout_, yesNo(requiresInternet_), yesNo(isStarted_),
      yesNo(isPendingInternet_), nextRetry_ ? nextRetry_->description() : std::string("(null)"));
}

std::vector<DizActionItemPtr> DizSortedActionItems(std::vector<DizActionItemPtr> items) {
  // Null entries are removed first so that the comparator never dereferences one. stable_sort
  // keeps equal items in their input order.
  std::erase(items, nullptr);
  std::stable_sort(items.begin(), items.end(),
                   [](const DizActionItemPtr& a, const DizActionItemPtr& b) { return a->compare(*b) < 0; });
  return items;
}
