#pragma once

// NetworkMonitor: whether this machine has a network, as GIO's network monitor (GNetworkMonitor)
// says: its "network-available" answer (a route to the internet exists; like the system's own
// answer, not a promise that a connection would succeed), and closures told of its changes.
//
// The monitor is GIO's default one unless the caller hands in another GNetworkMonitor (tests give
// one they switch). A process without a usable monitor gets null from make.
//
// Threads: every member may be called from any thread. GIO emits the changes on the main context
// (the main run loop must run); the closures are called there, one at a time, after each
// "network-changed", with the answer of that moment. A closure may be called without a change.

#include <functional>
#include <memory>

typedef struct _GNetworkMonitor GNetworkMonitor;

namespace platform {

class NetworkMonitor {
 public:
  using Observer = std::function<void(bool networkAvailable)>;
  // What observe returns: the closure is called until this goes.
  using Observation = std::shared_ptr<void>;

  // Over `monitor` (kept referenced), or GIO's default monitor when null; null when there is none.
  static std::shared_ptr<NetworkMonitor> make(GNetworkMonitor* monitor = nullptr);
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  bool isNetworkAvailable() const;
  // Calls `changed` on the main thread after every change the monitor reports.
  [[nodiscard]] Observation observe(Observer changed);

 private:
  explicit NetworkMonitor(GNetworkMonitor* monitor);
  GNetworkMonitor* const monitor_;  // owned (a reference)
};

}  // namespace platform
