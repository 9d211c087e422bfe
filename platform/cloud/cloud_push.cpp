#include <glib-unix.h>
#include <glib.h>
#include <libpq-fe.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string_view>

#include "platform/cloud/cloud_internal.h"
#include "platform/dispatch/dispatch.h"
#include "platform/system/locks.h"
#include "platform/system/this_thread.h"
#include "platform/system/thread_safety.h"

namespace platform::detail {

namespace {

// The service's channel names ("zc_" and 32 hex digits); anything else is not listened to, so a
// confused server cannot smuggle text into the LISTEN command.
bool isChannelName(const std::string& name) {
  if (name.size() != 35 || name.compare(0, 3, "zc_") != 0) return false;
  return std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The payload of the server's word that a subscription is gone (schema.sql); a push has none.
constexpr std::string_view kRemovedPayload = "removed";

}  // namespace

// Members marked "main" are touched on the main thread only; the rest are guarded or atomic.
//
// Pushes are coalesced per channel: a channel is idle, has a delivery queued on the main queue,
// has its handler's work running, or has its work running and one more delivery owed. A push in
// any state but the first only makes sure that one delivery follows, so a flood of pushes (anyone
// who knows a channel's name can send them) costs at most one delivery at a time, and one more
// waiting, per subscription.
//
// A subscription's removal (the server's word on its channel, or a connection made again that no
// longer finds it) takes its channel out of those followed and is delivered as a push of its own,
// coalesced with the channel's others: the latest word is the one delivered.
struct CloudPushListener::State : std::enable_shared_from_this<State> {
  std::string container;
  std::shared_ptr<CloudConnectionPool> pool;
  CloudContainer::PushHandlerWithCompletion handler;
  CloudPushSessionOptions options;

  std::atomic<bool> stopped{false};
  std::atomic<bool> listening{false};

  Mutex mutex;
  // channel -> what a push on it means
  std::map<std::string, CloudPushNotification> channels ZORVEL_GUARDED_BY(mutex);
  std::set<std::string> awaiting ZORVEL_GUARDED_BY(mutex);  // added channels not yet confirmed

  enum class Delivery { Queued, Running, RunningAndOwed };
  struct Pending {
    Delivery state = Delivery::Queued;
    CloudPushNotification notification;  // the latest push's meaning
    std::uint64_t generation = 0;        // of the delivery running now
  };
  std::map<std::string, Pending> deliveries;  // main; idle channels have no entry
  std::uint64_t nextGeneration = 1;           // main

  // main
  PGconn* conn = nullptr;
  std::uint64_t setting = 0;  // the pool's number of the setting conn was made with
  guint watch = 0;
  bool connecting = false;
  double retryDelay = 0;
  std::uint64_t retryGeneration = 0;  // of the try scheduled last; an older one that comes due is dropped
  std::set<std::string> listened;
  std::deque<std::string> commands;  // channels whose LISTEN waits to be sent; the front one is in flight when busy
  bool busy = false;

  static std::string listenCommand(const std::string& channel) { return "LISTEN \"" + channel + "\""; }

  // main: a channel removed meanwhile is not counted, so that it is listened to again should it
  // come back.
  void markListened(const std::string& channel) {
    MutexLock lock(mutex);
    if (!channels.count(channel)) return;
    listened.insert(channel);
    awaiting.erase(channel);
  }

  // main
  void report(const ErrorPtr& error) {
    if (options.sessionHandler && !stopped) options.sessionHandler(error);
  }

  // main: makes the connection on a worker thread, then installs it here.
  void connectIfNeeded() {
    if (stopped || conn || connecting) return;
    connecting = true;
    auto self = shared_from_this();
    DispatchQueue::global(DispatchPriority::Low)->async([self] { self->connectInBackground(); });
  }

  void connectInBackground() {
    if (stopped) return;
    std::unique_ptr<PgConnection> connection;
    std::vector<std::string> listenedHere;
    std::vector<std::pair<std::string, CloudPushNotification>> gone;
    try {
      // The channels known before the server is asked: their subscriptions were made before, so one
      // it no longer lists was removed (while no connection listened for its word).
      std::set<std::string> known;
      {
        MutexLock lock(mutex);
        for (const auto& entry : channels) known.insert(entry.first);
      }
      // A new session through the pool, so that a refused login is told, and counted, as a request's.
      connection = pool->acquireNew();
      try {
        PgRows rows = connection->exec(
            "SELECT o_channel, o_id, o_zone FROM zorvel_cloud.fetch_subscriptions($1, NULL) WHERE o_content_available",
            {container});
        std::map<std::string, CloudPushNotification> found;
        for (int i = 0; i < rows.count(); ++i)
          if (isChannelName(rows.requiredText(i, 0)))
            found.insert_or_assign(
                rows.requiredText(i, 0),
                CloudPushNotification{container, rows.requiredText(i, 1), CloudZoneID(rows.requiredText(i, 2))});
        {
          MutexLock lock(mutex);
          for (auto& [channel, notification] : found) channels.insert_or_assign(channel, notification);
          for (const std::string& channel : known) {
            auto it = channels.find(channel);
            if (found.count(channel) || it == channels.end()) continue;
            CloudPushNotification removed = it->second;
            removed.subscriptionRemoved = true;
            gone.emplace_back(channel, std::move(removed));
            channels.erase(it);
            awaiting.erase(channel);
          }
        }
        for (auto& [channel, notification] : found) {
          connection->exec(listenCommand(channel).c_str());
          listenedHere.push_back(channel);
        }
      } catch (const CloudFailure& failure) {
        throw CloudConnectionPool::ofSetting(failure, *connection);
      }
    } catch (const CloudFailure& failure) {
      auto self = shared_from_this();
      DispatchQueue::main()->async([self, error = failure.error, gone] {
        self->connecting = false;
        self->report(error);
        for (auto& [channel, notification] : gone) self->notePush(channel, notification);
        self->scheduleReconnect();
      });
      return;
    }
    const std::uint64_t madeWith = connection->setting();
    PGconn* raw = connection->release();
    auto self = shared_from_this();
    DispatchQueue::main()->async(
        [self, raw, madeWith, listenedHere, gone] { self->install(raw, madeWith, listenedHere, gone); });
  }

  static gboolean onReadable(gint, GIOCondition, gpointer data) {
    auto& self = *static_cast<std::shared_ptr<State>*>(data);
    return self->readable() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  // main
  void install(PGconn* raw, std::uint64_t madeWith, const std::vector<std::string>& listenedHere,
               const std::vector<std::pair<std::string, CloudPushNotification>>& gone) {
    connecting = false;
    if (stopped) {
      PQfinish(raw);
      return;
    }
    // Made with a setting that changed meanwhile: made again with the new one, which is the one
    // whose failure is to be told.
    if (madeWith != pool->currentSetting()) {
      PQfinish(raw);
      for (auto& [channel, notification] : gone) notePush(channel, notification);
      connectIfNeeded();
      return;
    }
    conn = raw;
    setting = madeWith;
    busy = false;
    commands.clear();
    listened.clear();
    for (const std::string& channel : listenedHere) markListened(channel);
    watch =
        g_unix_fd_add_full(G_PRIORITY_DEFAULT, PQsocket(conn), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                           &State::onReadable, new std::shared_ptr<State>(shared_from_this()),
                           [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    retryDelay = options.firstRetryDelay;
    listening = true;
    report(nullptr);
    listenToNewChannels();
    // Pushes may have come before this connection listened (its subscriptions were made earlier,
    // or an earlier connection broke): every subscription it listens to tells once. Those that
    // came while the connection was being set up are already in libpq's buffer, where the socket
    // watch would not see them; the catch-up covers them (a removal among them is told).
    std::vector<std::pair<std::string, CloudPushNotification>> pushes = takeNotifications();
    for (auto& [channel, notification] : gone) notePush(channel, notification);
    for (auto& [channel, notification] : pushes)
      if (notification.subscriptionRemoved) notePush(channel, std::move(notification));
    catchUp(listenedHere);
  }

  // main: channels listened to only now may have had pushes before, with no one listening: each
  // tells once.
  void catchUp(const std::vector<std::string>& nowListened) {
    std::vector<std::pair<std::string, CloudPushNotification>> pushes;
    {
      MutexLock lock(mutex);
      for (const std::string& channel : nowListened)
        if (auto it = channels.find(channel); it != channels.end()) pushes.emplace_back(it->first, it->second);
    }
    for (auto& [channel, notification] : pushes) notePush(channel, std::move(notification));
  }

  // main
  void listenToNewChannels() {
    if (!conn) return;
    std::vector<std::string> fresh;
    {
      MutexLock lock(mutex);
      for (const auto& [channel, notification] : channels)
        if (!listened.count(channel) && std::find(commands.begin(), commands.end(), channel) == commands.end())
          fresh.push_back(channel);
    }
    for (auto& channel : fresh) commands.push_back(std::move(channel));
    sendNext();
  }

  // main
  void sendNext() {
    if (busy || commands.empty() || !conn) return;
    if (!PQsendQuery(conn, listenCommand(commands.front()).c_str())) {
      connectionLost(false);
      return;
    }
    busy = true;
  }

  // main; false when the watch must go.
  bool readable() {
    if (!conn) return false;
    if (stopped) {
      teardown(true);
      return false;
    }
    if (!PQconsumeInput(conn)) {
      connectionLost(true);
      return false;
    }
    std::vector<std::string> nowListened;
    while (busy && !PQisBusy(conn)) {
      PGresult* result = PQgetResult(conn);
      if (result) {
        if (PQresultStatus(result) == PGRES_COMMAND_OK && !commands.empty()) {
          markListened(commands.front());
          nowListened.push_back(commands.front());
        }
        PQclear(result);
        continue;
      }
      busy = false;
      if (!commands.empty()) commands.pop_front();
      sendNext();
    }
    std::vector<std::pair<std::string, CloudPushNotification>> pushes = takeNotifications();
    bool alive = PQstatus(conn) == CONNECTION_OK;
    if (!alive) connectionLost(true);
    for (auto& [channel, notification] : pushes) notePush(channel, std::move(notification));
    catchUp(nowListened);
    return alive;
  }

  // main: the pushes libpq has already read off the socket, by channel. A removal's channel is
  // followed no more.
  std::vector<std::pair<std::string, CloudPushNotification>> takeNotifications() {
    std::vector<std::pair<std::string, CloudPushNotification>> pushes;
    while (PGnotify* notify = PQnotifies(conn)) {
      const bool removed = notify->extra && kRemovedPayload == notify->extra;
      {
        MutexLock lock(mutex);
        auto it = channels.find(notify->relname);
        if (it != channels.end()) {
          pushes.emplace_back(it->first, it->second);
          if (removed) {
            pushes.back().second.subscriptionRemoved = true;
            awaiting.erase(it->first);
            listened.erase(it->first);
            channels.erase(it);
          }
        }
      }
      PQfreemem(notify);
    }
    return pushes;
  }

  // main: a push on the channel; delivered now-ish, or folded into the delivery that is owed.
  void notePush(const std::string& channel, CloudPushNotification notification) {
    ZORVEL_ASSERT_THREAD(isMainThread(), "pushes are noted on the main thread");
    if (stopped) return;
    auto [it, fresh] = deliveries.try_emplace(channel);
    Pending& pending = it->second;
    pending.notification = std::move(notification);
    if (fresh)
      queueDelivery(channel);
    else if (pending.state == Delivery::Running)
      pending.state = Delivery::RunningAndOwed;
  }

  // main
  void queueDelivery(const std::string& channel) {
    deliveries[channel].state = Delivery::Queued;
    auto self = shared_from_this();
    DispatchQueue::main()->async([self, channel] { self->deliver(channel); });
  }

  // Ends the work of one delivery when called, or when the last copy of it goes unused.
  struct Completion {
    std::weak_ptr<State> state;
    std::string channel;
    std::uint64_t generation = 0;
    std::atomic<bool> done{false};

    void finish() {
      if (done.exchange(true)) return;
      auto strong = state.lock();
      if (!strong) return;
      if (isMainThread()) {
        strong->finished(channel, generation);
        return;
      }
      DispatchQueue::main()->async(
          [strong, channel = channel, generation = generation] { strong->finished(channel, generation); });
    }
    ~Completion() { finish(); }
  };

  // main
  void deliver(const std::string& channel) {
    auto it = deliveries.find(channel);
    if (it == deliveries.end() || it->second.state != Delivery::Queued) return;
    if (stopped) {
      deliveries.erase(it);
      return;
    }
    it->second.state = Delivery::Running;
    it->second.generation = nextGeneration++;
    auto completion = std::make_shared<Completion>();
    completion->state = weak_from_this();
    completion->channel = channel;
    completion->generation = it->second.generation;
    CloudPushNotification notification = it->second.notification;
    handler(notification, [completion] { completion->finish(); });
  }

  // main: the work of a delivery has ended; what came meanwhile is delivered once.
  void finished(const std::string& channel, std::uint64_t generation) {
    auto it = deliveries.find(channel);
    if (it == deliveries.end() || it->second.generation != generation) return;
    if (it->second.state == Delivery::RunningAndOwed && !stopped)
      queueDelivery(channel);
    else if (it->second.state != Delivery::Queued)
      deliveries.erase(it);
  }

  // main: drops the connection; `fromWatch` when the watch's own callback is running (it then
  // removes itself by its return value).
  void teardown(bool fromWatch) {
    if (watch && !fromWatch) g_source_remove(watch);
    watch = 0;
    if (conn) PQfinish(conn);
    conn = nullptr;
    busy = false;
    commands.clear();
    listened.clear();
    listening = false;
  }

  // main
  void connectionLost(bool fromWatch) {
    teardown(fromWatch);
    scheduleReconnect();
  }

  // main
  void scheduleReconnect() {
    if (stopped) return;
    // Spread, so that the computers a server restart cut off do not all come back at once.
    const double delay =
        retryDelay * (1 + kCloudRetrySpread * (options.jitter ? options.jitter() : cloudRetryJitter()));
    retryDelay = std::min(retryDelay * 2, options.maxRetryDelay);
    const std::uint64_t generation = ++retryGeneration;
    auto self = shared_from_this();
    DispatchQueue::main()->after(delay, [self, generation] {
      if (generation == self->retryGeneration) self->connectIfNeeded();
    });
  }

  // main
  void retryNow() {
    if (stopped || conn || connecting) return;
    ++retryGeneration;  // the try scheduled is dropped
    retryDelay = options.firstRetryDelay;
    connectIfNeeded();
  }

  // main: a connection of an earlier setting is made again at once (one being made is, once made).
  void settingChanged() {
    if (stopped) return;
    if (conn && setting != pool->currentSetting()) teardown(false);
    retryNow();
  }
};

CloudPushListener::CloudPushListener(std::string containerIdentifier, std::shared_ptr<CloudConnectionPool> pool,
                                     CloudContainer::PushHandlerWithCompletion handler, CloudPushSessionOptions options)
    : state_(std::make_shared<State>()) {
  state_->container = std::move(containerIdentifier);
  state_->pool = std::move(pool);
  state_->handler = std::move(handler);
  options.firstRetryDelay = std::max(options.firstRetryDelay, 0.01);
  options.maxRetryDelay = std::max(options.maxRetryDelay, options.firstRetryDelay);
  state_->options = std::move(options);
  state_->retryDelay = state_->options.firstRetryDelay;
}

CloudPushListener::~CloudPushListener() { stop(); }

void CloudPushListener::start() {
  auto state = state_;
  DispatchQueue::main()->async([state] { state->connectIfNeeded(); });
}

void CloudPushListener::stop() {
  if (state_->stopped.exchange(true)) return;
  auto state = state_;
  DispatchQueue::main()->async([state] { state->teardown(false); });
}

void CloudPushListener::addChannels(const std::vector<std::pair<std::string, CloudPushNotification>>& channels) {
  bool added = false;
  {
    MutexLock lock(state_->mutex);
    for (const auto& [channel, notification] : channels) {
      if (!isChannelName(channel)) continue;
      if (state_->channels.insert_or_assign(channel, notification).second) {
        state_->awaiting.insert(channel);
        added = true;
      }
    }
  }
  if (!added) return;
  auto state = state_;
  DispatchQueue::main()->async([state] { state->listenToNewChannels(); });
}

void CloudPushListener::retryNow() {
  auto state = state_;
  DispatchQueue::main()->async([state] { state->retryNow(); });
}

void CloudPushListener::settingChanged() {
  auto state = state_;
  DispatchQueue::main()->async([state] { state->settingChanged(); });
}

bool CloudPushListener::isListening() const {
  MutexLock lock(state_->mutex);
  return state_->listening.load() && state_->awaiting.empty();
}

}  // namespace platform::detail
