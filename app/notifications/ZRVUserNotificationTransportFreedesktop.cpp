#include "app/notifications/ZRVUserNotificationTransportFreedesktop.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "app/DateUtilities.h"
#include "app/ZRVBundle.h"
#include "app/ZRVClock.h"
#include "app/ZRVLogManager.h"
#include "app/notifications/ZRVGLibHandles.h"
#include "platform/dispatch/dispatch.h"
#include "platform/system/crypto.h"
#include "platform/system/locks.h"
#include "platform/system/this_thread.h"
#include "platform/system/thread_safety.h"

namespace {

using Transport = ZRVUserNotificationTransportFreedesktop;

constexpr std::string_view kTransportErrorDomain = "org.zorvel.Zorvel.notifications";
// The action the service reports for a click on the notification itself, and its label.
constexpr const char* kDefaultAction = "default";
constexpr const char* kOpenAction = "Open";

std::string cString(std::string_view text) { return std::string(text); }

void assertMainThread() {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "the notification transport belongs to the main thread");
}

// Whether a write failed because the disk (or the user's quota) is full: the file system's error
// underneath says so, or the folder has next to no room left.
bool isDiskFull(const platform::ErrorPtr& error, const std::filesystem::path& folder) {
  for (platform::ErrorPtr each = error; each; each = each->underlyingError()) {
    if (each->domain() == platform::kPOSIXErrorDomain && (each->code() == ENOSPC || each->code() == EDQUOT))
      return true;
  }
  struct statvfs info {};
  if (folder.empty() || ::statvfs(folder.c_str(), &info) != 0) return false;
  constexpr unsigned long long kRoomNeeded = 64 * 1024;
  return static_cast<unsigned long long>(info.f_bavail) * info.f_frsize < kRoomNeeded;
}

bool isDue(const ZRVUserNotification& n, platform::Date now) { return n.delivery() && *n.delivery() <= now; }

// Whether the damaged lists file set aside as `aside` was set aside after the last run here ended:
// the move comes after that run's last write of its running lock's file (its delivery mark). Both
// times are the file system's.
bool setAsideSinceLastRun(const std::filesystem::path& aside, const std::filesystem::path& running) {
  struct stat asideStatus {};
  struct stat runningStatus {};
  if (::stat(aside.c_str(), &asideStatus) != 0 || ::stat(running.c_str(), &runningStatus) != 0) return false;
  const auto nanoseconds = [](const timespec& time) { return __int128(time.tv_sec) * 1000000000 + time.tv_nsec; };
  return nanoseconds(asideStatus.st_ctim) >= nanoseconds(runningStatus.st_mtim);
}

}  // namespace

// The session timers' worker: a serial queue that runs the timers' updates one after the other,
// always on the newest list handed to it. An update that leaves something to try again by itself
// (ZRVUserNotificationSessionTimers::owesRetry()) is run again on the same list: after the retry delay,
// doubled after each try up to kTimersRetryMost; at once when tryAgain() is called (the manager came
// onto the bus; the transport's end); and never once a newer list has come. The timers are used on
// the queue only; the lists, whether a block is queued and the retry's state are under the mutex.
// Its blocks hold it strongly, so it outlives a transport that ends while an update runs; a retry
// waiting for its time holds it weakly.
class ZRVUserNotificationTransportFreedesktop::TimersWorker
    : public std::enable_shared_from_this<ZRVUserNotificationTransportFreedesktop::TimersWorker> {
 public:
  TimersWorker(ZRVUserNotificationSessionTimers::Setup setup, double retryDelay)
      : cancellable_(g_cancellable_new()), firstDelay_(retryDelay) {
    delay_ = retryDelay;
    setup.cancellable = cancellable_;
    timers_ = std::make_unique<ZRVUserNotificationSessionTimers>(std::move(setup));
  }
  ~TimersWorker() { g_object_unref(cancellable_); }
  TimersWorker(const TimersWorker&) = delete;
  TimersWorker& operator=(const TimersWorker&) = delete;

  // Any thread. The list replaces one still waiting, and what an earlier list left to try again.
  void submit(Notifications pending) {
    platform::MutexLock lock(mutex_);
    last_ = pending;
    next_ = std::move(pending);
    owed_ = false;
    delay_ = firstDelay_;
    retryTicket_ = 0;
    startLocked();
  }

  // Any thread: runs the last update again now, when it left something to try again and nothing
  // runs or waits.
  void tryAgain() {
    platform::MutexLock lock(mutex_);
    tryAgainLocked();
  }

  // Any thread but the worker's: whether it went idle within `seconds`.
  [[nodiscard]] bool waitUntilIdle(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    platform::MutexLock lock(mutex_);
    while (busy_) {
      if (!idle_.waitUntil(mutex_, deadline)) return !busy_;
    }
    return true;
  }

  // Ends the calls waiting for the manager, and every later one, at once.
  void cancel() { g_cancellable_cancel(cancellable_); }

  // Any thread: whether the last update left something it would try again by itself.
  bool owesRetry() {
    platform::MutexLock lock(mutex_);
    return owed_;
  }

 private:
  void startLocked() ZORVEL_REQUIRES(mutex_) {
    if (busy_) return;
    busy_ = true;
    queue_->async([self = shared_from_this()] { self->work(); });
  }

  void tryAgainLocked() ZORVEL_REQUIRES(mutex_) {
    if (!owed_ || busy_ || next_ || g_cancellable_is_cancelled(cancellable_)) return;
    retryTicket_ = 0;
    next_ = last_;
    startLocked();
  }

  void work() {
    ZORVEL_ASSERT_THREAD(platform::DispatchQueue::currentQueueLabel() == queue_->label(),
                         "the session timers are updated on their worker's queue");
    while (true) {
      Notifications pending;
      {
        platform::MutexLock lock(mutex_);
        if (!next_) {
          busy_ = false;
          idle_.notifyAll();
          if (owed_ && !g_cancellable_is_cancelled(cancellable_)) retryLaterLocked();
          return;
        }
        pending = std::move(*next_);
        next_.reset();
      }
      // Failures are logged where they happen; what the update leaves is tried again below.
      static_cast<void>(timers_->update(pending));
      platform::MutexLock lock(mutex_);
      owed_ = timers_->owesRetry();
      if (!owed_) delay_ = firstDelay_;
    }
  }

  void retryLaterLocked() ZORVEL_REQUIRES(mutex_) {
    const std::uint64_t ticket = ++tickets_;
    retryTicket_ = ticket;
    const double delay = delay_;
    delay_ = std::min(delay_ * 2, std::max(firstDelay_, kTimersRetryMost));
    std::weak_ptr<TimersWorker> weak = weak_from_this();
    queue_->after(delay, [weak, ticket] {
      auto self = weak.lock();
      if (!self) return;
      platform::MutexLock lock(self->mutex_);
      if (self->retryTicket_ == ticket) self->tryAgainLocked();
    });
  }

  GCancellable* const cancellable_;  // owned
  const double firstDelay_;
  const platform::DispatchQueuePtr queue_ =
      platform::DispatchQueue::createSerial("org.zorvel.Zorvel.notifications.session-timers");
  std::unique_ptr<ZRVUserNotificationSessionTimers> timers_;  // on queue_ only
  platform::Mutex mutex_;
  platform::ConditionVariable idle_;
  std::optional<Notifications> next_ ZORVEL_GUARDED_BY(mutex_);
  Notifications last_ ZORVEL_GUARDED_BY(mutex_);  // the newest list handed over
  bool busy_ ZORVEL_GUARDED_BY(mutex_) = false;   // a block is queued or at work
  // What the last update left to try again by itself, and after how long the next retry comes.
  bool owed_ ZORVEL_GUARDED_BY(mutex_) = false;
  double delay_ ZORVEL_GUARDED_BY(mutex_) = 0;
  // The retry waiting for its time (0: none); a retry whose ticket is no longer this one does nothing.
  std::uint64_t retryTicket_ ZORVEL_GUARDED_BY(mutex_) = 0;
  std::uint64_t tickets_ ZORVEL_GUARDED_BY(mutex_) = 0;
};

struct ZRVUserNotificationTransportFreedesktop::Delivered {
  ZRVUserNotificationPtr notification;
  std::optional<std::uint32_t> serverId;  // once the service has answered
  bool removed = false;                   // removed by the application before the answer came
  // The service that answered serverId (serviceIdentity()); empty when unknown.
  std::string service;
  // Kept from an earlier run: never activated (the service's click went to that run), and closed
  // only once the service that showed it is found to be the one that runs now (checkingService).
  bool earlierRun = false;
  bool checkingService = false;  // while the bus has not said which service runs now
};

// What the bus's callbacks get: the transport, weakly, and for a Notify call its entry.
struct ZRVUserNotificationTransportFreedesktop::Callbacks {
  std::weak_ptr<Transport> transport;
  std::shared_ptr<Delivered> entry;

  static void destroy(gpointer data) { delete static_cast<Callbacks*>(data); }

  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* parameters, gpointer data) {
    auto self = static_cast<Callbacks*>(data)->transport.lock();
    if (!self) return;
    guint32 id = 0;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      const gchar* detail = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &detail);
      self->serviceSignal(signal, id, detail);
    } else if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      self->serviceSignal(signal, id, std::to_string(reason));
    }
  }

  // A finished call: the transport (null when it is gone), the reply (null on failure) and why it
  // failed. Takes back the callbacks given to the call.
  struct Answer {
    std::unique_ptr<Callbacks> callbacks;
    std::shared_ptr<Transport> self;
    ZRVGVariantPtr reply;
    std::string failure;
  };
  static Answer finishCall(GObject* source, GAsyncResult* result, gpointer data) {
    Answer answer{std::unique_ptr<Callbacks>(static_cast<Callbacks*>(data)), nullptr, nullptr, {}};
    GError* rawError = nullptr;
    answer.reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &rawError));
    ZRVGErrorPtr error(rawError);
    if (!answer.reply) answer.failure = error ? error->message : "no answer";
    answer.self = answer.callbacks->transport.lock();
    return answer;
  }

  // The answer to Notify, sent as a message so that the answer's sender (the service's unique name
  // on the bus) is known with the id.
  static void onNotifyReply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Callbacks> callbacks(static_cast<Callbacks*>(data));
    GError* rawError = nullptr;
    GDBusMessage* reply =
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &rawError);
    std::shared_ptr<Transport> self = callbacks->transport.lock();
    std::string failure;
    std::optional<std::uint32_t> id;
    std::string sender;
    if (!reply) {
      failure = rawError ? rawError->message : "no answer";
    } else if (g_dbus_message_to_gerror(reply, &rawError)) {
      failure = rawError ? rawError->message : "an error answer";
    } else if (GVariant* body = g_dbus_message_get_body(reply);
               body && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
      guint32 answered = 0;
      g_variant_get(body, "(u)", &answered);
      id = answered;
      if (const gchar* name = g_dbus_message_get_sender(reply)) sender = name;
    } else {
      failure = "an answer that is not an id";
    }
    ZRVGErrorPtr error(rawError);
    if (reply) g_object_unref(reply);
    if (!self) return;
    self->didSend(callbacks->entry, id, id ? self->serviceIdentity(sender) : failure);
  }

  // The answer to the bus's GetNameOwner of the service: which service runs now.
  static void onServiceOwner(GObject* source, GAsyncResult* result, gpointer data) {
    Answer answer = finishCall(source, result, data);
    if (!answer.self) return;
    std::string owner;
    if (answer.reply && g_variant_is_of_type(answer.reply.get(), G_VARIANT_TYPE("(s)"))) {
      const gchar* name = nullptr;
      g_variant_get(answer.reply.get(), "(&s)", &name);
      if (name) owner = name;
    }
    answer.self->didFindService(owner.empty() ? std::string() : answer.self->serviceIdentity(owner));
  }

  static void onCapabilities(GObject* source, GAsyncResult* result, gpointer data) {
    Answer answer = finishCall(source, result, data);
    if (!answer.self) return;
    std::vector<std::string> capabilities;
    if (answer.reply) {
      GVariantIter* iter = nullptr;
      const gchar* capability = nullptr;
      g_variant_get(answer.reply.get(), "(as)", &iter);
      while (g_variant_iter_loop(iter, "&s", &capability)) capabilities.emplace_back(capability);
      g_variant_iter_free(iter);
    } else {
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - capabilities of the notification service unknown: %{public}@", "Transport", answer.failure);
    }
    answer.self->didReceiveCapabilities(std::move(capabilities), answer.reply != nullptr);
  }
};

std::shared_ptr<Transport> ZRVUserNotificationTransportFreedesktop::create(GDBusConnection* connection,
                                                                           bool checkEverySecond,
                                                                           platform::ErrorPtr* error) {
  Options options;
  options.connection = connection;
  options.checkEverySecond = checkEverySecond;
  return create(options, error);
}

std::shared_ptr<Transport> ZRVUserNotificationTransportFreedesktop::create(const Options& options,
                                                                           platform::ErrorPtr* error) {
  assertMainThread();
  GDBusConnection* connection = options.connection;
  if (connection) {
    g_object_ref(connection);
  } else {
    GError* rawError = nullptr;
    connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &rawError);
    ZRVGErrorPtr busError(rawError);
    if (!connection) {
      std::string reason = busError ? busError->message : "unknown reason";
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error, "%{public}@ - no session bus: %{public}@",
             "Transport", reason);
      if (error)
        *error = platform::Error::withDescription(std::string(kTransportErrorDomain), 1, "No session bus: " + reason);
      return nullptr;
    }
  }
  auto transport = platform::make<Transport>(connection);
  transport->start(options);
  return transport;
}

ZRVUserNotificationTransportFreedesktop::ZRVUserNotificationTransportFreedesktop(GDBusConnection* connection)
    : connection_(connection) {}

ZRVUserNotificationTransportFreedesktop::~ZRVUserNotificationTransportFreedesktop() {
  if (timer_) timer_->invalidate();
  if (changesPending_) {
    flushChanges();
  } else if (saveFailed_) {
    save();
  } else {
    static_cast<void>(markDelivered(true));  // the end's time, when nothing due is left
  }
  if (managerWatch_) g_bus_unwatch_name(managerWatch_);
  // A change the manager has not taken yet is tried once more. What is left after that is no longer
  // tried again by itself (the worker ends here): the next start's update makes it, and the last
  // line of the log says so, after whatever the worker logged.
  if (timersWorker_) {
    timersWorker_->tryAgain();
    const bool idle = timersWorker_->waitUntilIdle(kTimersQuitWait);
    timersWorker_->cancel();
    if (!idle) static_cast<void>(timersWorker_->waitUntilIdle(kTimersQuitWait));
    if (!idle || timersWorker_->owesRetry())
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - the user's systemd manager has not taken the last change of the timers as Zorvel ends: "
             "the next start makes it, once the manager answers; until then notifications due while Zorvel is "
             "closed are shown late at its next start",
             "Transport");
  }
  timersWorker_.reset();
  if (signalSubscription_) g_dbus_connection_signal_unsubscribe(connection_, signalSubscription_);
  g_object_unref(connection_);
}

void ZRVUserNotificationTransportFreedesktop::start(const Options& options) {
  std::weak_ptr<Transport> weak = std::static_pointer_cast<Transport>(shared_from_this());
  if (!options.stateFolder.empty()) {
    store_ = ZRVUserNotificationStore::inFolder(options.stateFolder);
    restore();
    if (options.sessionTimers) {
      ZRVUserNotificationSessionTimers::Setup setup;
      setup.connection = connection_;
      setup.storeFile = store_->file();
      setup.notifier = options.notifier;
      if (setup.notifier.empty()) {
        std::error_code ignored;
        setup.notifier = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / kNotifierName;
      }
      setup.busAddress = options.notifierBusAddress;
      setup.unitFolder = options.unitFolder;
      setup.stampFolder = options.stampFolder;
      setup.serviceWait = options.notifierServiceWait;
      if (!setup.busAddress) {
        if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) setup.busAddress = address;
      }
      if (::access(setup.notifier.c_str(), X_OK) == 0) {
        setup.callTimeoutMs = options.timersCallTimeoutMs;
        timersWorker_ = std::make_shared<TimersWorker>(std::move(setup), options.timersRetryDelay);
        // The manager coming onto the bus (its first start, or again after it ended) takes what
        // its absence left undone at once.
        managerWatch_ = g_bus_watch_name_on_connection(
            connection_, std::string(ZRVUserNotificationSessionTimers::kServiceName).c_str(),
            G_BUS_NAME_WATCHER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
              if (auto worker = static_cast<std::weak_ptr<TimersWorker>*>(data)->lock()) worker->tryAgain();
            },
            nullptr, new std::weak_ptr<TimersWorker>(timersWorker_),
            +[](gpointer data) { delete static_cast<std::weak_ptr<TimersWorker>*>(data); });
      } else {
        ZRVLog(
            ZRVLogManager::Area::Notifications, ZRVLogType::Error,
            "%{public}@ - no notifier program at %{public}@: notifications due while Zorvel is closed are shown late "
            "at its next start",
            "Transport", setup.notifier.string());
      }
    }
    changed();  // the timers follow what was kept
  }
  signalSubscription_ = g_dbus_connection_signal_subscribe(
      connection_, cString(kServiceName).c_str(), cString(kInterface).c_str(), nullptr, cString(kObjectPath).c_str(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Callbacks::onSignal, new Callbacks{weak, nullptr}, &Callbacks::destroy);
  g_dbus_connection_call(connection_, cString(kServiceName).c_str(), cString(kObjectPath).c_str(),
                         cString(kInterface).c_str(), "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &Callbacks::onCapabilities, new Callbacks{weak, nullptr});
  // Which service runs now, for the notifications an earlier run showed.
  if (!checkingService_.empty())
    g_dbus_connection_call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", g_variant_new("(s)", cString(kServiceName).c_str()), G_VARIANT_TYPE("(s)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &Callbacks::onServiceOwner,
                           new Callbacks{weak, nullptr});
  if (options.checkEverySecond) {
    timer_ = platform::Timer::scheduledTimer(kCheckInterval, true, [weak](platform::Timer& timer) {
      if (auto self = weak.lock()) {
        self->deliverDueNotifications();
      } else {
        timer.invalidate();
      }
    });
  }
}

void ZRVUserNotificationTransportFreedesktop::didReceiveCapabilities(std::vector<std::string> capabilities,
                                                                     bool answered) {
  capabilities_ = std::move(capabilities);
  capabilitiesKnown_ = answered;
  if (answered && std::find(capabilities_.begin(), capabilities_.end(), "actions") == capabilities_.end()) {
    ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
           "%{public}@ - the notification service has no actions: notifications cannot be opened", "Transport");
  }
}

// ---- Kept between runs ----

void ZRVUserNotificationTransportFreedesktop::restore() {
  platform::ErrorPtr error;
  running_ = store_->claimRunning(&error);
  if (!running_)
    ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
           "%{public}@ - the notifications of %{public}@ are in use by another process %{public}@", "Transport",
           store_->file().string(), error ? error->localizedDescription() : std::string());
  std::optional<ZRVUserNotificationStore::Lists> lists;
  std::optional<ZRVUserNotificationStore::Notifications> shown;
  {
    auto lock = store_->lock(&error);
    if (lock) lists = store_->read(&error);
    platform::ErrorPtr shownError;
    if (lists) shown = store_->readShown(&shownError);
    if (lists && !shown)
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - the record of shown notifications was not read: %{public}@", "Transport",
             shownError ? shownError->localizedDescription() : std::string("unknown reason"));
  }
  if (running_) mark_ = store_->readMark(*running_);
  if (!lists) {
    ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
           "%{public}@ - the kept notifications were not read: %{public}@", "Transport",
           error ? error->localizedDescription() : std::string("unknown reason"));
    return;
  }
  scheduled_ = std::move(lists->scheduled);
  ZRVUserNotificationStore::Notifications& delivered = lists->delivered;
  // The last run could not write its lists before it ended (a full disk): what came due up to its
  // mark, it delivered.
  if (mark_ && mark_->listsBehind) {
    std::erase_if(scheduled_, [&](const ZRVUserNotificationPtr& n) {
      if (!isDue(*n, mark_->deliveredUntil)) return false;
      delivered.push_back(n->copyWithDelivered(true));
      return true;
    });
  }
  missedSince_ = lists->missedSince;
  damagedWhileClosed_ = lists->damagedWhileClosed;
  // Found damaged by this read, or set aside by the notifier since the last run: told at the start.
  const bool damagedWhileClosed =
      lists->origin == ZRVUserNotificationStore::Lists::Origin::DamagedFile ||
      (lists->origin == ZRVUserNotificationStore::Lists::Origin::NoFile &&
       setAsideSinceLastRun(store_->damagedCopyFile(), store_->file().string() + ".running"));
  if (lists->origin != ZRVUserNotificationStore::Lists::Origin::File) {
    if (mark_) {
      // The lists are lost: what came due after the mark is derived again from the data file
      // (the manager's synchronisation), less what the notifier showed meanwhile.
      missedSince_ = mark_->deliveredUntil;
      for (const auto& n : shown.value_or(ZRVUserNotificationStore::Notifications{})) {
        if (std::none_of(delivered.begin(), delivered.end(),
                         [&](const ZRVUserNotificationPtr& d) { return d->identifier() == n->identifier(); }))
          delivered.push_back(n);
      }
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - the kept notifications were lost: those due since %{public}@ are scheduled again",
             "Transport", DateUtilities::mediumString(*missedSince_));
    } else if (lists->origin == ZRVUserNotificationStore::Lists::Origin::DamagedFile) {
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - the kept notifications were lost, and no earlier run left a mark to find the missed ones "
             "by",
             "Transport");
    }
    if (damagedWhileClosed)
      damagedWhileClosed_ = ZRVUserNotificationStore::Lists::DamagedWhileClosed{
          store_->damagedCopyFile(), mark_ ? std::optional(mark_->deliveredUntil) : std::nullopt, ZRVClock::now(),
          std::nullopt};
  }
  const std::size_t first = delivered.size() > kDeliveredKept ? delivered.size() - kDeliveredKept : 0;
  for (std::size_t i = first; i < delivered.size(); ++i) {
    auto entry = std::make_shared<Delivered>();
    entry->notification = delivered[i];
    entry->earlierRun = true;
    auto place =
        delivered[i]->identifier() ? lists->onDesktop.find(*delivered[i]->identifier()) : lists->onDesktop.end();
    if (place != lists->onDesktop.end()) {
      // Closable once the bus says that the service that showed it still runs (start()).
      entry->serverId = place->second.id;
      entry->service = place->second.service;
      entry->checkingService = true;
      checkingService_.push_back(entry);
    } else {
      entry->removed = true;  // no service id: nothing to close
    }
    delivered_.push_back(std::move(entry));
  }
}

std::string ZRVUserNotificationTransportFreedesktop::serviceIdentity(const std::string& uniqueName) const {
  // A unique name is never given twice on one bus; the bus's GUID tells a bus started anew (a new
  // session) from this one.
  const gchar* guid = g_dbus_connection_get_guid(connection_);
  if (uniqueName.empty() || !guid) return {};
  return std::string(guid) + " " + uniqueName;
}

void ZRVUserNotificationTransportFreedesktop::didFindService(const std::string& running) {
  std::vector<std::shared_ptr<Delivered>> checked;
  checked.swap(checkingService_);
  for (const auto& entry : checked) {
    entry->checkingService = false;
    // Another service (or none) runs now: the id is not its, and may name another program's
    // notification there.
    if (running.empty() || entry->service != running) {
      entry->serverId.reset();
      entry->service.clear();
      entry->removed = true;
      continue;
    }
    if (entry->removed && entry->serverId) close(*entry->serverId);
  }
  if (!checked.empty()) changed();
}

void ZRVUserNotificationTransportFreedesktop::didRescheduleMissedNotifications() {
  assertMainThread();
  if (!missedSince_) return;
  missedSince_.reset();
  // What a damaged lists file kept from its time is scheduled now: counted for the user.
  if (damagedWhileClosed_ && !damagedWhileClosed_->missed)
    damagedWhileClosed_->missed =
        std::count_if(scheduled_.begin(), scheduled_.end(),
                      [&](const ZRVUserNotificationPtr& n) { return keptFromItsTimeByDamage(*n); });
  changed();
}

std::optional<ZRVUserNotificationStore::Lists::DamagedWhileClosed>
ZRVUserNotificationTransportFreedesktop::damagedWhileClosed() const {
  if (damagedWhileClosedTold_) return std::nullopt;
  return damagedWhileClosed_;
}

void ZRVUserNotificationTransportFreedesktop::damagedWhileClosedTold() {
  assertMainThread();
  if (!damagedWhileClosed_ || std::exchange(damagedWhileClosedTold_, true)) return;
  changed();
}

bool ZRVUserNotificationTransportFreedesktop::keptFromItsTimeByDamage(const ZRVUserNotification& notification) const {
  // (Also once the user was told: what comes of it is still marked.)
  return damagedWhileClosed_ && damagedWhileClosed_->since && notification.delivery() &&
         *damagedWhileClosed_->since < *notification.delivery() &&
         *notification.delivery() <= damagedWhileClosed_->foundAt;
}

void ZRVUserNotificationTransportFreedesktop::changed() {
  if (!store_ || changesPending_) return;
  changesPending_ = true;
  std::weak_ptr<Transport> weak = std::static_pointer_cast<Transport>(shared_from_this());
  platform::DispatchQueue::main()->async([weak] {
    if (auto self = weak.lock()) self->flushChanges();
  });
}

void ZRVUserNotificationTransportFreedesktop::flushChanges() {
  if (!changesPending_) return;
  changesPending_ = false;
  save();
  if (!timersWorker_) return;
  // What is due now is this process's to show; the timers are for what lies ahead. The worker gets
  // copies: the lists stay the main thread's.
  const platform::Date now = ZRVClock::now();
  Notifications ahead;
  for (const auto& n : scheduled_) {
    if (!isDue(*n, now) && n->delivery()) ahead.push_back(std::static_pointer_cast<ZRVUserNotification>(n->copy()));
  }
  timersWorker_->submit(std::move(ahead));
}

bool ZRVUserNotificationTransportFreedesktop::waitForSessionTimers(double seconds) {
  return !timersWorker_ || timersWorker_->waitUntilIdle(seconds);
}

void ZRVUserNotificationTransportFreedesktop::save() {
  if (!store_) return;
  ZRVUserNotificationStore::Lists lists;
  lists.scheduled = scheduled_;
  for (const auto& entry : delivered_) {
    lists.delivered.push_back(entry->notification);
    if (entry->serverId && !entry->service.empty() && entry->notification->identifier())
      lists.onDesktop[*entry->notification->identifier()] = {*entry->serverId, entry->service};
  }
  lists.missedSince = missedSince_;
  if (!damagedWhileClosedTold_) lists.damagedWhileClosed = damagedWhileClosed_;
  platform::ErrorPtr error;
  bool saved = false;
  {
    auto lock = store_->lock(&error);
    saved = lock && store_->write(lists, &error);
    const std::optional<ZRVUserNotificationStore::DeliveryMark> mark = markDelivered(saved);
    if (saved && mark) pruneShown(*mark);
  }
  if (saved) {
    saveFailed_ = false;
    return;
  }
  if (!saveFailed_)
    ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
           "%{public}@ - the notifications were not kept (tried again at every check): %{public}@", "Transport",
           error ? error->localizedDescription() : std::string("unknown reason"));
  saveFailed_ = true;
  if (!toldDiskFull_ && isDiskFull(error, store_->file().parent_path())) {
    toldDiskFull_ = true;
    tell(kDiskFullTitle, kDiskFullBody);
  }
}

std::optional<ZRVUserNotificationStore::DeliveryMark> ZRVUserNotificationTransportFreedesktop::markDelivered(
    bool listsSaved) {
  if (!store_ || !running_) return std::nullopt;
  const platform::Date now = ZRVClock::now();
  // Everything due is delivered unless a due one still waits for the check, or the lost lists'
  // missed notifications are still to be derived.
  const bool allDelivered =
      !missedSince_ && std::none_of(scheduled_.begin(), scheduled_.end(),
                                    [&](const ZRVUserNotificationPtr& n) { return isDue(*n, now); });
  std::optional<platform::Date> until = allDelivered ? std::optional(now) : std::nullopt;
  if (!until && mark_) until = mark_->deliveredUntil;
  if (!until) return std::nullopt;
  const ZRVUserNotificationStore::DeliveryMark mark{*until, !listsSaved};
  if (mark_ && mark_->deliveredUntil == mark.deliveredUntil && mark_->listsBehind == mark.listsBehind) return mark;
  platform::ErrorPtr error;
  if (!store_->writeMark(*running_, mark, &error)) {
    ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error, "%{public}@ - %{public}@", "Transport",
           error ? error->localizedDescription() : std::string("the delivery mark was not written"));
    return std::nullopt;
  }
  mark_ = mark;
  return mark;
}

void ZRVUserNotificationTransportFreedesktop::pruneShown(const ZRVUserNotificationStore::DeliveryMark& mark) {
  // Under the store's lock (save()).
  std::optional<ZRVUserNotificationStore::Notifications> shown = store_->readShown();
  if (!shown || shown->empty()) return;
  const std::size_t before = shown->size();
  std::erase_if(*shown,
                [&](const ZRVUserNotificationPtr& n) { return !n->delivery() || isDue(*n, mark.deliveredUntil); });
  if (shown->size() == before) return;
  platform::ErrorPtr error;
  // Kept for the next time when it fails: the entries are only of no more use.
  if (!store_->writeShown(*shown, &error))
    ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error, "%{public}@ - %{public}@", "Transport",
           error ? error->localizedDescription() : std::string("the record of shown notifications was not written"));
}

void ZRVUserNotificationTransportFreedesktop::tell(std::string_view title, std::string_view body) {
  auto notice = platform::make<ZRVUserNotification>();
  notice->setIdentifier(platform::UUID::random().uuidString());
  notice->setTitle(std::string(title));
  notice->setBody(std::string(body));
  notice->setSound(std::string(ZRVUserNotification::kDefaultSound));
  g_dbus_connection_call(connection_, cString(kServiceName).c_str(), cString(kObjectPath).c_str(),
                         cString(kInterface).c_str(), "Notify", notifyParameters(*notice, false), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

bool ZRVUserNotificationTransportFreedesktop::isLateAt(const ZRVUserNotification& notification,
                                                       platform::Date shownAt) {
  return notification.delivery() && shownAt.timeIntervalSince(*notification.delivery()) > kLateAfter;
}

bool ZRVUserNotificationTransportFreedesktop::isLate(const ZRVUserNotification& notification) const {
  return isLateAt(notification, ZRVClock::now());
}

// ---- Scheduled ----

void ZRVUserNotificationTransportFreedesktop::getScheduledNotificationsWithCompletionHandler(
    const std::function<void(Notifications)>& handler) {
  assertMainThread();
  handler(scheduled_);
}

void ZRVUserNotificationTransportFreedesktop::scheduleNotification(
    const ZRVUserNotificationPtr& notification, const std::function<void(platform::ErrorPtr)>& handler) {
  assertMainThread();
  scheduled_.push_back(notification->copyWithDelivered(false));
  changed();
  if (handler) handler(nullptr);
}

void ZRVUserNotificationTransportFreedesktop::removeScheduledNotification(const ZRVUserNotification& notification) {
  assertMainThread();
  if (std::erase_if(scheduled_,
                    [&](const ZRVUserNotificationPtr& n) { return n->identifier() == notification.identifier(); }))
    changed();
}

std::size_t ZRVUserNotificationTransportFreedesktop::deliverDueNotifications() {
  assertMainThread();
  // A write of the lists that failed (a full disk) is tried again until it works, with the changes
  // that wait for their own write (a service's id come since) if any.
  if (saveFailed_) {
    if (changesPending_)
      flushChanges();
    else
      save();
  }
  const platform::Date now = ZRVClock::now();
  Notifications due;
  std::erase_if(scheduled_, [&](const ZRVUserNotificationPtr& n) {
    if (!n->delivery() || *n->delivery() > now) return false;
    due.push_back(n);
    return true;
  });
  if (due.empty()) return 0;
  std::vector<std::shared_ptr<Delivered>> entries;
  for (const auto& notification : due) {
    auto entry = std::make_shared<Delivered>();
    entry->notification = notification->copyWithDelivered(true);
    delivered_.push_back(entry);
    entries.push_back(entry);
  }
  // Kept as delivered before it is shown: a run that ends now never shows it again.
  if (store_) {
    changesPending_ = true;
    flushChanges();
  }
  // Judged by when it is shown, not by why it comes late: a check that did not run for a while (a
  // suspend) is late as a start after the time is, and a start within the minute is on time. What a
  // damaged lists file kept from its time is late whatever the lag, and says why.
  for (const auto& entry : entries) {
    if (keptFromItsTimeByDamage(*entry->notification))
      send(entry, true, kDamagedListsLateReason);
    else
      send(entry, isLateAt(*entry->notification, now));
  }
  return due.size();
}

GVariant* ZRVUserNotificationTransportFreedesktop::notifyParameters(const ZRVUserNotification& n, bool late,
                                                                    std::string_view lateReason) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", kDefaultAction);
  g_variant_builder_add(&actions, "s", kOpenAction);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(n.sound().value_or("").c_str()));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(cString(ZRVBundleIdentifier).c_str()));
  g_variant_builder_add(&hints, "{sv}", cString(kEventHint).c_str(),
                        g_variant_new_string(n.event().value_or("").c_str()));
  g_variant_builder_add(&hints, "{sv}", cString(kTriggerHint).c_str(),
                        g_variant_new_string(n.trigger().value_or("").c_str()));
  std::string body = n.body().value_or("");
  if (late) {
    g_variant_builder_add(&hints, "{sv}", cString(kLateHint).c_str(), g_variant_new_boolean(TRUE));
    body += " (late: due " + (n.delivery() ? DateUtilities::mediumString(*n.delivery()) : std::string("earlier")) +
            (lateReason.empty() ? std::string() : "; " + std::string(lateReason)) + ")";
  }
  return g_variant_new("(susssasa{sv}i)", cString(kApplicationName).c_str(), 0u, "", n.title().value_or("").c_str(),
                       body.c_str(), &actions, &hints, -1);
}

void ZRVUserNotificationTransportFreedesktop::send(const std::shared_ptr<Delivered>& entry, bool late,
                                                   std::string_view lateReason) {
  GDBusMessage* message = g_dbus_message_new_method_call(cString(kServiceName).c_str(), cString(kObjectPath).c_str(),
                                                         cString(kInterface).c_str(), "Notify");
  g_dbus_message_set_body(message, notifyParameters(*entry->notification, late, lateReason));
  g_dbus_connection_send_message_with_reply(
      connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr, &Callbacks::onNotifyReply,
      new Callbacks{std::static_pointer_cast<Transport>(shared_from_this()), entry});
  g_object_unref(message);
}

void ZRVUserNotificationTransportFreedesktop::didSend(const std::shared_ptr<Delivered>& entry,
                                                      std::optional<std::uint32_t> serverId,
                                                      const std::string& serviceOrFailure) {
  if (!serverId) {
    ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
           "%{public}@ - notification %{public}@ not shown: %{public}@", "Transport",
           entry->notification->identifier().value_or("?"), serviceOrFailure);
    std::erase(delivered_, entry);
    changed();
    return;
  }
  if (entry->removed) {
    close(*serverId);
    return;
  }
  entry->serverId = serverId;
  entry->service = serviceOrFailure;
  // Kept with the lists, so that a later run can still close it while the same service runs.
  changed();
}

void ZRVUserNotificationTransportFreedesktop::close(std::uint32_t serverId) {
  g_dbus_connection_call(connection_, cString(kServiceName).c_str(), cString(kObjectPath).c_str(),
                         cString(kInterface).c_str(), "CloseNotification", g_variant_new("(u)", serverId), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// ---- Delivered ----

void ZRVUserNotificationTransportFreedesktop::getDeliveredNotificationsWithCompletionHandler(
    const std::function<void(Notifications)>& handler) {
  assertMainThread();
  Notifications delivered;
  for (const auto& entry : delivered_) delivered.push_back(entry->notification);
  handler(std::move(delivered));
}

void ZRVUserNotificationTransportFreedesktop::removeDeliveredNotification(const ZRVUserNotification& notification) {
  assertMainThread();
  std::erase_if(delivered_, [&](const std::shared_ptr<Delivered>& entry) {
    if (entry->notification->identifier() != notification.identifier()) return false;
    if (entry->serverId && !entry->checkingService) {
      close(*entry->serverId);
    } else {
      entry->removed = true;  // closed when the service answers, or is found to be the one that showed it
    }
    return true;
  });
  changed();
}

void ZRVUserNotificationTransportFreedesktop::removeAllDeliveredNotifications() {
  assertMainThread();
  for (const auto& entry : delivered_) {
    if (entry->serverId && !entry->checkingService) {
      close(*entry->serverId);
    } else {
      entry->removed = true;
    }
  }
  delivered_.clear();
  changed();
}

std::optional<std::uint32_t> ZRVUserNotificationTransportFreedesktop::serverIdForNotification(
    const ZRVUserNotification& notification) const {
  for (const auto& entry : delivered_) {
    if (entry->notification->identifier() == notification.identifier()) return entry->serverId;
  }
  return std::nullopt;
}

void ZRVUserNotificationTransportFreedesktop::serviceSignal(std::string_view signal, std::uint32_t serverId,
                                                            std::string_view detail) {
  // An id kept from an earlier run counts once the service is known to be the one that gave it.
  auto found = std::find_if(delivered_.begin(), delivered_.end(), [&](const std::shared_ptr<Delivered>& entry) {
    return entry->serverId == serverId && !entry->checkingService;
  });
  if (found == delivered_.end()) return;  // not ours, or already removed
  if (signal == "NotificationClosed") {
    delivered_.erase(found);
    changed();
  } else if (signal == "ActionInvoked" && !(*found)->earlierRun &&
             (detail == kDefaultAction || detail == kOpenAction)) {
    ZRVUserNotificationPtr notification = (*found)->notification;
    if (auto delegate = delegate_.lock())
      delegate->userNotificationTransportDidActivateNotification(*this, notification);
  }
}
