#pragma once

// ZRVReachabilityManager: the process's answer to "is the network reachable", for the cloud
// manager, which goes on with its synchronisation when it becomes so. A two-state machine
// (not reachable, reachable) driven by a Reachability wrapper watching one host, or none: the host
// it is made with, the cloud account's server once the cloud manager knows it (watchHost). Every
// entry into a state posts "reachabilityStateChanged" (no object, no user info) on the default
// notification centre. Repeated answers of the same kind enter nothing and post nothing.
//
// Start: the machine enters "not reachable" at once (the first post, on the thread that makes the
// manager), then the wrapper starts; its answers move the machine. A wrapper that cannot be made
// leaves the manager not reachable until a host that can be watched is given.
//
// Another host: watchHost stops the running wrapper (its answers still on their way are dropped)
// and starts one for the new host over the same network monitor. The state stays as it is until
// the new wrapper's first answer, which enters the other state only when it differs. With no host
// (an empty one) nothing answers, and the state stays as it is.
//
// Threads: every member may be called from any thread. The wrapper's answers, the state entries
// after the first and their posts run on the running wrapper's serial queue, one at a time even
// while a new host replaces the old (entryMutex_ is held while a state is entered and posted, so
// observers must not wait for another wrapper's answer); observers of "reachabilityStateChanged"
// get it there. mutex_ guards the running wrapper and its host.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/reachability/Reachability.h"
#include "app/reachability/ZRVStateMachine.h"
#include "platform/runtime/object.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

inline constexpr std::string_view ZRVReachabilityStateChangedNotification = "reachabilityStateChanged";

// A state of the machine; `type` is what ZRVReachabilityManager::state() answers.
class ZRVReachabilityState : public ZRVState {
  ZORVEL_CLASS(ZRVReachabilityState, ZRVState)

 public:
  virtual std::uint64_t type() const { return 0; }
  // Logs the entry in the "Reachability" category and posts "reachabilityStateChanged".
  void didEnterWithPreviousState(const std::shared_ptr<ZRVState>& previous) override;
};

class ZRVReachabilityStateReachable : public ZRVReachabilityState {
  ZORVEL_CLASS(ZRVReachabilityStateReachable, ZRVReachabilityState)

 public:
  std::uint64_t type() const override { return 1; }
  bool isValidNextState(const platform::Class& stateClass) const override;
};

class ZRVReachabilityStateNotReachable : public ZRVReachabilityState {
  ZORVEL_CLASS(ZRVReachabilityStateNotReachable, ZRVReachabilityState)

 public:
  std::uint64_t type() const override { return 0; }
  bool isValidNextState(const platform::Class& stateClass) const override;
};

class ZRVReachabilityManager : public platform::Object {
  ZORVEL_CLASS(ZRVReachabilityManager, platform::Object)

 public:
  // The host whose reachability stands for the network's in the shared instance.
  static constexpr std::string_view kDefaultHost = "example.com";

  // The process's manager, made on the first call (thread-safe) over the system's network monitor,
  // and kept until the process ends.
  static const std::shared_ptr<ZRVReachabilityManager>& sharedInstance();
  // A manager of its own watching `host` (none when empty) through `monitor` (null: the system's).
  static std::shared_ptr<ZRVReachabilityManager> create(std::string_view host = kDefaultHost,
                                                        GNetworkMonitor* monitor = nullptr);
  ~ZRVReachabilityManager() override;

  // 0 not reachable, 1 reachable.
  std::uint64_t state() const;
  ZRVStateMachine& stateMachine() { return stateMachine_; }
  // The running wrapper (null when it could not be made).
  ReachabilityPtr reachability() const;
  // The host watched now (also when its wrapper could not be made); empty when none is.
  std::string host() const;
  // Watches `host` from now on (none when empty); nothing when it is the host watched already.
  void watchHost(std::string_view host);

  ZRVReachabilityManager();

 private:
  void setupStateMachine();
  void setupReachability(std::string_view host, GNetworkMonitor* monitor);
  // Enters the state if `wrapper` is still the running one.
  void enterFrom(const Reachability& wrapper, const platform::Class& stateClass);

  ZRVStateMachine stateMachine_;
  GNetworkMonitor* monitor_ = nullptr;  // a reference of ours; null: the system's monitor
  mutable platform::Mutex mutex_;
  ReachabilityPtr reachability_ ZORVEL_GUARDED_BY(mutex_);
  std::string host_ ZORVEL_GUARDED_BY(mutex_);
  platform::Mutex entryMutex_;  // held while an answer enters its state
};
