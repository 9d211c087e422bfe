/*
 * Wraps a GIO network monitor so that one host, one socket address or the default route can be
 * watched. The factories pick a monitor and a target. startNotifier makes the wrapper its own
 * owner and bumps a generation, and listen and check then run on the main thread to connect the
 * monitor's signal and ask the question. Answers travel in heap Callbacks records that carry a
 * weak pointer and that generation, then cross the serial queue into reachabilityChanged, which
 * stores the flags, runs one closure and posts the notification. Each step compares its generation
 * with the current one under the mutex, so stopNotifier, which bumps it, turns anything still in
 * flight into a no-op.
 */
#include "app/reachability/Reachability.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/services/notification_center.h"
#include "platform/system/this_thread.h"

namespace {

// Returns a new reference on both paths, so the constructor can adopt whatever it gets and unref
// it later. The result is null only when no monitor is passed and GIO has no default.
GNetworkMonitor* monitorOrDefault(GNetworkMonitor* monitor) {
  if (monitor) return G_NETWORK_MONITOR(g_object_ref(monitor));
  GNetworkMonitor* system = g_network_monitor_get_default();  // not a new reference
  return system ? G_NETWORK_MONITOR(g_object_ref(system)) : nullptr;
}

}  // namespace

// What GLib's callbacks get: the wrapper, weakly, and the start it belongs to.
struct Reachability::Callbacks {
  // Weak, so a pending signal or answer never keeps a stopped wrapper alive; when the lock fails,
  // the event is dropped.
  std::weak_ptr<Reachability> wrapper;
  // The start this record was made for, compared with generation_ further on so that events from
  // an earlier start are discarded.
  std::uint64_t generation = 0;

  // Destroy notify for the signal handler's record, which runs when the handler is disconnected;
  // the record of an async question is freed by onAnswer instead.
  static void destroy(gpointer data, GClosure*) { delete static_cast<Callbacks*>(data); }

  static void onNetworkChanged(GNetworkMonitor*, gboolean, gpointer data) {
    auto* callbacks = static_cast<Callbacks*>(data);
    if (auto self = callbacks->wrapper.lock()) self->check(callbacks->generation);
  }

  static void onAnswer(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes ownership of the record passed to g_network_monitor_can_reach_async, so it is freed on
    // every return path below.
    std::unique_ptr<Callbacks> callbacks(static_cast<Callbacks*>(data));
    GError* error = nullptr;
    const bool reachable = g_network_monitor_can_reach_finish(G_NETWORK_MONITOR(source), result, &error);
    // A cancelled question comes from stopNotifier and is dropped without touching the wrapper;
    // any other error leaves reachable false and counts as not reachable.
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    if (cancelled) return;
    auto self = callbacks->wrapper.lock();
    if (!self) return;
    const std::uint64_t generation = callbacks->generation;
    // Only the reachable bit is ever produced here: a successful answer gives 2, any failure 0.
    const ReachabilityFlags flags = reachable ? kReachabilityFlagReachable : 0;
    // The lambda captures the weak pointer again because the record is freed when this callback
    // returns.
    self->queue_->async([weak = callbacks->wrapper, flags, generation] {
      if (auto wrapper = weak.lock()) wrapper->reachabilityChanged(flags, generation);
    });
  }
};

// ---- Making ----

std::shared_ptr<Reachability> Reachability::reachabilityWithHostname(std::string_view hostname,
                                                                     GNetworkMonitor* monitor) {
  // An empty name is refused before any monitor reference is taken.
  if (hostname.empty()) return nullptr;
  GNetworkMonitor* chosen = monitorOrDefault(monitor);
  if (!chosen) return nullptr;
  // The port does not matter to the question; the monitor resolves the name and looks for a route.
  GSocketConnectable* target = g_network_address_new(std::string(hostname).c_str(), 443);
  return platform::make<Reachability>(chosen, target);
}

std::shared_ptr<Reachability> Reachability::reachabilityWithAddress(const sockaddr* address, socklen_t length,
                                                                    GNetworkMonitor* monitor) {
  if (!address) return nullptr;
  // The length checks come before the casts below, so an AF_INET address shorter than sockaddr_in
  // is refused instead of being read.
  const bool ipv4 = address->sa_family == AF_INET && length >= sizeof(sockaddr_in);
  const bool ipv6 = address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6);
  if (!ipv4 && !ipv6) return nullptr;
  GNetworkMonitor* chosen = monitorOrDefault(monitor);
  if (!chosen) return nullptr;
  GSocketConnectable* target = nullptr;
  const bool defaultRoute = ipv4 && reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (!defaultRoute) {
    GSocketAddress* socketAddress = g_socket_address_new_from_native(const_cast<sockaddr*>(address), length);
    // A failed conversion must drop the monitor reference taken above, since no wrapper will own
    // it.
    if (!socketAddress) {
      g_object_unref(chosen);
      return nullptr;
    }
    target = G_SOCKET_CONNECTABLE(socketAddress);
  }
  return platform::make<Reachability>(chosen, target);
}

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection(GNetworkMonitor* monitor) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  return reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&address), sizeof(address), monitor);
}

std::shared_ptr<Reachability> Reachability::reachabilityForLocalWiFi(GNetworkMonitor* monitor) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0xA9FE0000);  // 169.254.0.0
  return reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&address), sizeof(address), monitor);
}

// The monitor and target references are adopted, not added to.
Reachability::Reachability(GNetworkMonitor* monitor, GSocketConnectable* target)
    : monitor_(monitor), target_(target), queue_(platform::DispatchQueue::createSerial("org.zorvel.reachability")) {}

Reachability::~Reachability() {
  // Stops first, so the signal handler and any pending question are released before the monitor
  // reference is dropped.
  stopNotifier();
  if (target_) g_object_unref(target_);
  g_object_unref(monitor_);
}

void Reachability::setReachableBlock(Block block) {
  // Wrapped outside the lock so that reachabilityChanged can copy the pointer under the mutex and
  // call it after unlocking; an empty closure is stored as null.
  auto held = block ? std::make_shared<const Block>(std::move(block)) : nullptr;
  platform::MutexLock lock(mutex_);
  reachableBlock_ = std::move(held);
}

void Reachability::setUnreachableBlock(Block block) {
  auto held = block ? std::make_shared<const Block>(std::move(block)) : nullptr;
  platform::MutexLock lock(mutex_);
  unreachableBlock_ = std::move(held);
}

// ---- Notifier ----

bool Reachability::startNotifier() {
  // Needs an existing shared owner, which the factories provide.
  auto self = std::static_pointer_cast<Reachability>(shared_from_this());
  std::uint64_t generation = 0;
  {
    platform::MutexLock lock(mutex_);
    // Already running: no second handler, generation or cancellable is created.
    if (reachabilityObject_ == self) return true;
    // A monitor without the signal could never tell a change.
    if (g_signal_lookup("network-changed", G_OBJECT_TYPE(monitor_)) == 0) {
      reachabilityObject_.reset();
      return false;
    }
    // A fresh generation invalidates every callback tied to an earlier start, and the new
    // cancellable is the one stopNotifier cancels.
    generation = ++generation_;
    cancellable_ = g_cancellable_new();
    // Self-ownership keeps the wrapper alive with no outside owner until stopNotifier moves this
    // reference out.
    reachabilityObject_ = self;
  }
  // The monitor's signal is connected on the main thread, where the monitor emits it, so that
  // connecting, emitting and disconnecting never run side by side on two threads. The first
  // answer follows, so that a start learns the present state without waiting for a change.
  std::weak_ptr<Reachability> weak = self;
  // On the main thread the handler is connected at once; the queued block then finds handlerId_
  // already set and only performs the first check.
  if (platform::isMainThread()) listen(generation);
  platform::DispatchQueue::main()->async([weak, generation] {
    if (auto wrapper = weak.lock()) {
      wrapper->listen(generation);
      wrapper->check(generation);
    }
  });
  return true;
}

void Reachability::listen(std::uint64_t generation) {
  std::weak_ptr<Reachability> weak = std::static_pointer_cast<Reachability>(shared_from_this());
  platform::MutexLock lock(mutex_);
  if (generation != generation_ || handlerId_ != 0) return;  // stopped since, or listening already
  // The Callbacks record is freed by Callbacks::destroy when this handler is disconnected.
  handlerId_ = g_signal_connect_data(monitor_, "network-changed", G_CALLBACK(&Callbacks::onNetworkChanged),
                                     new Callbacks{weak, generation}, &Callbacks::destroy, GConnectFlags(0));
}

void Reachability::stopNotifier() {
  std::shared_ptr<Reachability> keepAlive;  // may be the last reference: released at the end
  unsigned long handler = 0;
  GCancellable* cancellable = nullptr;
  {
    platform::MutexLock lock(mutex_);
    // The self reference is released when keepAlive leaves scope, after the lock is gone, because
    // the destructor this may trigger locks the mutex again through stopNotifier.
    keepAlive = std::move(reachabilityObject_);
    handler = std::exchange(handlerId_, 0);
    cancellable = std::exchange(cancellable_, nullptr);
    // Bumping the generation is what makes queued listens, checks and answers return without
    // effect.
    ++generation_;
  }
  if (handler) {
    if (platform::isMainThread()) {
      g_signal_handler_disconnect(monitor_, handler);
    } else {
      // On the main thread, like the connection; a change heard meanwhile belongs to an old start
      // and asks nothing.
      auto* monitor = G_NETWORK_MONITOR(g_object_ref(monitor_));
      // The block holds its own monitor reference, since the wrapper may be destroyed before the
      // main queue runs it.
      platform::DispatchQueue::main()->async([monitor, handler] {
        g_signal_handler_disconnect(monitor, handler);
        g_object_unref(monitor);
      });
    }
  }
  if (cancellable) {
    // Cancelling makes an outstanding can-reach question finish with G_IO_ERROR_CANCELLED, which
    // onAnswer drops.
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
  }
}

bool Reachability::isRunning() const {
  platform::MutexLock lock(mutex_);
  return reachabilityObject_ != nullptr;
}

void Reachability::check(std::uint64_t generation) {
  GCancellable* cancellable = nullptr;
  {
    platform::MutexLock lock(mutex_);
    // A null cancellable_ also means stopped; the reference taken below keeps the cancellable
    // valid for the async call even if stopNotifier releases its own meanwhile.
    if (generation != generation_ || !cancellable_) return;  // stopped since
    cancellable = G_CANCELLABLE(g_object_ref(cancellable_));
  }
  std::weak_ptr<Reachability> weak = std::static_pointer_cast<Reachability>(shared_from_this());
  // With a null target, network-available answers synchronously, but the answer still goes through
  // the serial queue like an async one.
  if (target_) {
    g_network_monitor_can_reach_async(monitor_, target_, cancellable, &Callbacks::onAnswer,
                                      new Callbacks{weak, generation});
  } else {
    const ReachabilityFlags flags = g_network_monitor_get_network_available(monitor_) ? kReachabilityFlagReachable : 0;
    queue_->async([weak, flags, generation] {
      if (auto wrapper = weak.lock()) wrapper->reachabilityChanged(flags, generation);
    });
  }
  g_object_unref(cancellable);
}

void Reachability::reachabilityChanged(ReachabilityFlags flags, std::uint64_t generation) {
  std::shared_ptr<const Block> block;
  {
    platform::MutexLock lock(mutex_);
    if (generation != generation_) return;  // an answer from before a stop
    flags_ = flags;
    // For example, an answer of 2 selects the reachable closure and an answer of 0 the unreachable
    // one.
    block = isReachableWithFlags(flags) ? reachableBlock_ : unreachableBlock_;
  }
  // Called outside the lock, so a closure may call the wrapper's locking members without deadlock.
  if (block) (*block)(*this);
  platform::NotificationCenter::defaultCenter()->postOnMainQueueAsync(
      platform::Notification::make(std::string(kReachabilityChangedNotification), shared_from_this()));
}

// ---- Flags ----

bool Reachability::isReachableWithFlags(ReachabilityFlags flags) {
  if (!(flags & kReachabilityFlagReachable)) return false;
  const ReachabilityFlags transientRequired =
      kReachabilityFlagConnectionRequired | kReachabilityFlagTransientConnection;
  // Only the pair together disqualifies: 2|4|1 = 7 is not reachable, while 2|4 = 6 is.
  return (flags & transientRequired) != transientRequired;
}

std::string Reachability::flagsDescription(ReachabilityFlags flags) {
  // Each bit yields its letter or a dash, so flags 2 give "XR -------" and flags 0 give "X-
  // -------".
  auto letter = [flags](ReachabilityFlags bit, char c) { return (flags & bit) ? c : '-'; };
  std::string text;
  text += 'X';
  text += letter(kReachabilityFlagReachable, 'R');
  text += ' ';
  text += letter(kReachabilityFlagConnectionRequired, 'c');
  text += letter(kReachabilityFlagTransientConnection, 't');
  text += letter(kReachabilityFlagInterventionRequired, 'i');
  text += letter(kReachabilityFlagConnectionOnTraffic, 'C');
  text += letter(kReachabilityFlagConnectionOnDemand, 'D');
  text += letter(kReachabilityFlagIsLocalAddress, 'l');
  text += letter(kReachabilityFlagIsDirect, 'd');
  return text;
}

std::optional<ReachabilityFlags> Reachability::flags() const {
  platform::MutexLock lock(mutex_);
  return flags_;
}

bool Reachability::isReachable() const {
  auto current = flags();
  // No answer yet counts as not reachable.
  return current && isReachableWithFlags(*current);
}

bool Reachability::isReachableViaWiFi() const {
  auto current = flags();
  // Only the reachable bit is tested, so any reachable answer counts as Wi-Fi.
  return current && (*current & kReachabilityFlagReachable);
}

bool Reachability::isConnectionRequired() const {
  auto current = flags();
  return current && (*current & kReachabilityFlagConnectionRequired);
}

bool Reachability::isConnectionOnDemand() const {
  auto current = flags();
  // Needs connection-required plus on-traffic or on-demand: 4|8 = 12 qualifies, while 8 alone does
  // not.
  return current && (*current & kReachabilityFlagConnectionRequired) &&
         (*current & (kReachabilityFlagConnectionOnTraffic | kReachabilityFlagConnectionOnDemand));
}

bool Reachability::isInterventionRequired() const {
  auto current = flags();
  return current && (*current & kReachabilityFlagConnectionRequired) &&
         (*current & kReachabilityFlagInterventionRequired);
}

NetworkStatus Reachability::currentReachabilityStatus() const {
  // A reachable answer maps to ReachableViaWiFi; everything else, including no answer yet, maps to
  // NotReachable.
  return isReachable() && isReachableViaWiFi() ? ReachableViaWiFi : NotReachable;
}

ReachabilityFlags Reachability::reachabilityFlags() const { return flags().value_or(0); }

std::string Reachability::currentReachabilityString() const {
  // The English texts are the translation keys; no translation is installed yet.
  switch (currentReachabilityStatus()) {
    case ReachableViaWWAN:
      return "Cellular";
    case ReachableViaWiFi:
      return "WiFi";
    default:
      return "No Connection";
  }
}

std::string Reachability::description() const {
  // Only the low 32 bits of the address are printed; %#x adds the 0x prefix, and 32 bytes hold any
  // such text.
  char address[32];
  std::snprintf(address, sizeof(address), "%#x",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this) & 0xFFFFFFFFu));
  return "<" + objectClass().name() + ": " + address + " (" + currentReachabilityFlags() + ")>";
}
