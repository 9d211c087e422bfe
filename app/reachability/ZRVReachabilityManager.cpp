/*
 * Drives a two-state reachability machine from the answers of a Reachability wrapper that watches
 * one host. create builds the manager, enters "not reachable" first, then starts a wrapper for the
 * host. watchHost swaps wrappers under mutex_, stops the old one outside the lock, and gives the
 * new one closures that send its answers to enterFrom. enterFrom drops answers from a wrapper that
 * is no longer current and serialises state entries with entryMutex_. Each entry logs the change
 * and posts the change notification.
 */
#include "app/reachability/ZRVReachabilityManager.h"

#include <gio/gio.h>

#include <utility>

#include "app/ZRVLogManager.h"
#include "platform/services/notification_center.h"

namespace {

// The handle and its Info level are checked first, so nothing is logged when the handle is null or
// Info is off.
template <class... Args>
void reachabilityLog(std::string_view format, const Args&... args) {
  ZRVLogHandlePtr log = ZRVLogManager::sharedInstance()->reachability_log();
  if (log && log->isEnabled(ZRVLogType::Info)) log->info(format, args...);
}

}  // namespace

void ZRVReachabilityState::didEnterWithPreviousState(const std::shared_ptr<ZRVState>& previous) {
  // On the first entry `previous` is null and is logged as "(null)".
  reachabilityLog("%{public}@ did enter, from: %{public}@", objectClass().name(),
                  previous ? previous->objectClass().name() : std::string("(null)"));
  platform::NotificationCenter::defaultCenter()->post(std::string(ZRVReachabilityStateChangedNotification));
}

bool ZRVReachabilityStateReachable::isValidNextState(const platform::Class& stateClass) const {
  // Compares class identity, so only the exact NotReachable class is accepted; a second
  // "reachable" answer is refused and enters nothing.
  return &stateClass == &ZRVReachabilityStateNotReachable::staticClass();
}

bool ZRVReachabilityStateNotReachable::isValidNextState(const platform::Class& stateClass) const {
  return &stateClass == &ZRVReachabilityStateReachable::staticClass();
}

const std::shared_ptr<ZRVReachabilityManager>& ZRVReachabilityManager::sharedInstance() {
  // A function-local static is initialised once, even with concurrent first calls, using the
  // default host and the system monitor.
  static const std::shared_ptr<ZRVReachabilityManager> shared = create();
  return shared;
}

std::shared_ptr<ZRVReachabilityManager> ZRVReachabilityManager::create(std::string_view host,
                                                                       GNetworkMonitor* monitor) {
  // The setup steps must run after make: watchHost calls shared_from_this, which needs the manager
  // to be owned by a shared_ptr already.
  auto manager = platform::make<ZRVReachabilityManager>();
  manager->setupStateMachine();
  manager->setupReachability(host, monitor);
  return manager;
}

ZRVReachabilityManager::ZRVReachabilityManager()
    : stateMachine_(
          {platform::make<ZRVReachabilityStateNotReachable>(), platform::make<ZRVReachabilityStateReachable>()}) {}

ZRVReachabilityManager::~ZRVReachabilityManager() {
  // The wrapper is moved out under the lock and stopped after the lock is released, so
  // stopNotifier never runs with mutex_ held.
  ReachabilityPtr running;
  {
    platform::MutexLock lock(mutex_);
    running = std::move(reachability_);
  }
  if (running) running->stopNotifier();
  // Releases the reference taken in setupReachability.
  if (monitor_) g_object_unref(monitor_);
}

void ZRVReachabilityManager::setupStateMachine() {
  reachabilityLog("%{public}@ - %{public}@", objectClass().name(), std::string("setupStateMachine"));
  // The first state: with none current it is always entered.
  static_cast<void>(stateMachine_.enterState(ZRVReachabilityStateNotReachable::staticClass()));
}

void ZRVReachabilityManager::setupReachability(std::string_view host, GNetworkMonitor* monitor) {
  reachabilityLog("%{public}@ - %{public}@", objectClass().name(), std::string("setupReachability"));
  // Takes a reference of its own; with a null monitor, monitor_ stays null.
  if (monitor) monitor_ = G_NETWORK_MONITOR(g_object_ref(monitor));
  watchHost(host);
}

void ZRVReachabilityManager::watchHost(std::string_view host) {
  ReachabilityPtr wrapper;
  ReachabilityPtr old;
  {
    platform::MutexLock lock(mutex_);
    // A fresh manager has an empty host_, so create with an empty host returns here and leaves no
    // wrapper at all.
    if (host_ == host) return;
    host_ = std::string(host);
    // An empty host leaves `wrapper` null; the exchange then clears reachability_, so no answers
    // arrive and the state stays as it is.
    if (!host.empty()) wrapper = Reachability::reachabilityWithHostName(host, monitor_);
    old = std::exchange(reachability_, wrapper);
  }
  reachabilityLog("%{public}@ - %{public}@ %{public}@", objectClass().name(), std::string("watchHost"),
                  std::string(host));
  // Its answers from now on are dropped, and enterFrom ignores any it is still giving.
  if (old) old->stopNotifier();
  if (!wrapper) return;
  // The closures hold the manager weakly: the shared manager lives as long as the process anyway,
  // and a manager of its own stops its wrapper when it goes.
  std::weak_ptr<ZRVReachabilityManager> weak = std::static_pointer_cast<ZRVReachabilityManager>(shared_from_this());
  wrapper->setReachableBlock([weak](Reachability& answering) {
    if (auto self = weak.lock()) self->enterFrom(answering, ZRVReachabilityStateReachable::staticClass());
  });
  wrapper->setUnreachableBlock([weak](Reachability& answering) {
    if (auto self = weak.lock()) self->enterFrom(answering, ZRVReachabilityStateNotReachable::staticClass());
  });
  // A wrapper that fails to start stays installed as reachability_; the failure is only logged.
  if (!wrapper->startNotifier())
    reachabilityLog("%{public}@ - %{public}@", objectClass().name(), std::string("startNotifier failed"));
}

void ZRVReachabilityManager::enterFrom(const Reachability& wrapper, const platform::Class& stateClass) {
  // entryMutex_ is taken before mutex_ and held through enterState, so entries from an old and a
  // new wrapper never interleave.
  platform::MutexLock entry(entryMutex_);
  {
    platform::MutexLock lock(mutex_);
    // Identity is checked by address against the wrapper installed now.
    if (reachability_.get() != &wrapper) return;  // a host no longer watched
  }
  // A state refused is the state already current: the monitor repeats itself.
  static_cast<void>(stateMachine_.enterState(stateClass));
}

ReachabilityPtr ZRVReachabilityManager::reachability() const {
  platform::MutexLock lock(mutex_);
  return reachability_;
}

std::string ZRVReachabilityManager::host() const {
  platform::MutexLock lock(mutex_);
  return host_;
}

std::uint64_t ZRVReachabilityManager::state() const {
  // Before any state is current the answer is 0, the same as "not reachable".
  auto current = std::static_pointer_cast<ZRVReachabilityState>(stateMachine_.currentState());
  return current ? current->type() : 0;
}
