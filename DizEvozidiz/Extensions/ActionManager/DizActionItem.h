#pragma once

// DizActionItem: one timed piece of work that a stored object asks for: at a date, run a closure on
// the object's row. Objects that want actions derive from DizActionable and list their items; the
// action manager (DizEvozidizActionManager.h) collects them, orders them and runs each closure when
// its date comes, with optional retries and an optional wait for the network.
//
// An item carries its configuration (fixed at creation) and its run state (started, pending the
// network, next retry), which only the action manager changes, on its own copies, in memory.
// Nothing of the run state is stored: an object read again yields fresh items, and the manager
// carries the run state over from its copy with the same identifier and date.
//
// Order (compare): by date, earlier first; equal dates by identifier compared byte by byte, so "B"
// sorts before "a", and "a" before "b".
//
// Threads: the configuration never changes and may be read from any thread; the run state belongs
// to whoever holds the copy (the action manager changes its copies only under its own lock).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/runtime/object.h"
#include "platform/runtime/value.h"
#include "platform/system/date.h"

class DizActionItem;
using DizActionItemPtr = std::shared_ptr<DizActionItem>;

class DizActionItem : public platform::Object {
  ZORVEL_CLASS(DizActionItem, platform::Object)

 public:
  // The work: the row's collection and key, and the object and metadata read in the transaction
  // that started it.
  using Block = std::function<void(const std::string& collection, const std::string& key, const platform::Value& object,
                                   const platform::Value& metadata)>;

  // A missing date is the reference date 2001-01-01 00:00:00 UTC (due at once). A retry timeout
  // above 0 starts the work again that many seconds after each start, for as long as the object
  // lists the item; 0 or less starts it once. A null queue is the default-priority global queue.
  static DizActionItemPtr make(std::string identifier, std::optional<platform::Date> date, double retryTimeout,
                               bool requiresInternet, Block block, platform::DispatchQueuePtr queue = nullptr);

  // ---- Configuration ----
  const std::string& identifier() const { return identifier_; }
  platform::Date date() const { return date_; }
  double retryTimeout() const { return retryTimeout_; }
  bool requiresInternet() const { return requiresInternet_; }
  const platform::DispatchQueuePtr& queue() const { return queue_; }
  const Block& block() const { return block_; }

  // ---- Run state ----
  bool isStarted() const { return isStarted_; }
  void setIsStarted(bool started) { isStarted_ = started; }
  bool isPendingInternet() const { return isPendingInternet_; }
  void setIsPendingInternet(bool pending) { isPendingInternet_ = pending; }
  const std::optional<platform::Date>& nextRetry() const { return nextRetry_; }
  void setNextRetry(std::optional<platform::Date> date) { nextRetry_ = date; }

  // Every field, run state included (the closure and the queue are shared). copy() answers the same
  // as an object.
  DizActionItemPtr copyItem() const;
  platform::ObjectPtr copy() const override { return copyItem(); }

  // Whether the date is at or before `date` (missing: now).
  bool isReadyToStartAtDate(std::optional<platform::Date> date = std::nullopt) const;
  // False without a next retry; else whether it is at or before `date` (missing: now).
  bool isReadyToRetryAtDate(std::optional<platform::Date> date = std::nullopt) const;
  // Equal identifiers and equal dates.
  bool hasSameIdentifierAndDate(const DizActionItem& other) const;
  // -1, 0 or 1: by date, then by identifier byte by byte.
  int compare(const DizActionItem& other) const;

  // "<DizActionItem: identifier(%@) date(%@) retryTimeout(%.0f) requiresInternet(%@) isStarted(%@)
  // isPendingInternet(%@) nextRetry(%@)>", flags as YES or NO, a missing retry as "(null)".
  std::string description() const override;

  DizActionItem(std::string identifier, platform::Date date, double retryTimeout, bool requiresInternet, Block block,
                platform::DispatchQueuePtr queue);

 private:
  const std::string identifier_;
  const platform::Date date_;
  const double retryTimeout_;
  const bool requiresInternet_;
  const platform::DispatchQueuePtr queue_;
  const Block block_;

  bool isStarted_ = false;
  bool isPendingInternet_ = false;
  std::optional<platform::Date> nextRetry_;
};

// What a stored object answers to take part in the action manager. Any object stored in the
// database (a platform::Object reference) that also derives from this class is asked for its items
// whenever the manager reads its row.
class DizActionable {
 public:
  virtual ~DizActionable() = default;
  // The object's items, in any order; empty when it wants none.
  virtual std::vector<DizActionItemPtr> dizActionItems() const = 0;
};

// `items` sorted by DizActionItem::compare (stable for equal ones).
std::vector<DizActionItemPtr> DizSortedActionItems(std::vector<DizActionItemPtr> items);
