#pragma once

// The cloud record database: containers (one per container identifier), each with the user's
// private database, and the silent push of zone subscriptions.
//
// Service: PostgreSQL with the schema of platform/cloud/server/schema.sql, reached through libpq.
// The connection string (libpq's "key=value ..." or "postgresql://..." form, naming the server and
// the user's credentials) comes from the user's configuration (CloudConfiguration), read again
// whenever a connection is needed, so an account configured while the application runs is used
// from then on. With none, every operation fails with CloudErrorCode::NotAuthenticated.
//
// Trust boundary: the server is trusted to keep users apart (row-level security); the client
// checks the shape of every answer and reports what does not decode as an error, never as data.
//
// Push: a container with a push handler keeps one extra connection that LISTENs on the channels
// of its zone subscriptions. The connection's socket is watched by a GLib source on the main
// context, so pushes are delivered on the main thread while the main run loop runs (run_loop.h).
// Pushes sent while no connection listened are lost to it, so the handler hears once from a
// subscription whenever the connection starts listening to it: when the container starts
// listening, when a subscription made or fetched later is added, and when the connection breaks
// and is made again (with growing pauses, CloudPushSessionOptions).
//
// A subscription removed on the server (deleted, or with its zone) is told once, as a push whose
// `subscriptionRemoved` is set, and is listened to no more: the server says so on its channel as
// the removal commits, and a connection made again finds it gone. A zone and subscription made
// anew push on a channel of their own, which is followed once a subscription operation has
// fetched or saved it (or the connection is made again).
//
// Pushes of one subscription are coalesced: while a delivery waits for the main thread, or while
// the work it started has not ended, further pushes of that subscription become one more delivery
// after it. Anyone who learns a channel's name can push on it, so a flood of pushes costs at most
// one delivery at a time (and one more owed) per subscription. The work of a plain handler ends
// when it returns; a handler that starts a fetch takes a completion (setPushHandlerWithCompletion)
// and calls it when the fetch has ended, so that pushes arriving meanwhile never queue up fetches.
//
// Threads: everything here may be called from any thread. Operations run on the database's
// operation queue (at most four at a time, each on a connection of its own) unless the caller
// puts them on a queue of its own; their blocks are called on the thread that runs them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cloud/cloud_record.h"
#include "platform/runtime/object.h"
#include "platform/services/operation_queue.h"
#include "platform/system/locks.h"

namespace platform {

class CloudDatabase;
class CloudContainer;
class CloudDatabaseOperation;
using CloudDatabasePtr = std::shared_ptr<CloudDatabase>;
using CloudContainerPtr = std::shared_ptr<CloudContainer>;

// The environment variable that holds the connection string; it wins over the file.
inline constexpr std::string_view kCloudDatabaseEnvironmentVariable = "ZORVEL_CLOUD_DATABASE";
inline constexpr std::string_view kCloudDefaultContainerIdentifier = "default";

// Where a configuration was read: the setting a user mends when its account does not work.
enum class CloudConfigurationSource {
  Program,      // given by the program (tests, tools)
  Environment,  // the variable ZORVEL_CLOUD_DATABASE
  File,         // the file userSettingsFilePath()
};

struct CloudConfiguration {
  std::string connectionString;  // empty: no account configured
  CloudConfigurationSource source = CloudConfigurationSource::Program;

  bool isConfigured() const { return !connectionString.empty(); }
  // ZORVEL_CLOUD_DATABASE when set and not empty; else the first line of
  // $XDG_CONFIG_HOME/zorvel/cloud-database.conf (~/.config when XDG_CONFIG_HOME is unset or not
  // absolute) that is neither blank nor a comment ("#"), trimmed; else none (source File).
  static CloudConfiguration fromUserSettings();
  static std::string userSettingsFilePath();
  // The network host the account's server is reached at, whose reachability stands for the
  // account's: the first "host" (or "hostaddr") of the connection string, "localhost" for a local
  // socket or when the string names none, empty when no account is configured or the string cannot
  // be read (or is a URI libpq would read otherwise than meant, taking part of a password for the
  // host), or when that host holds what no name or address does ("=", a quote, a space): a password
  // run together or quoted with it.
  std::string reachabilityHost() const;
  // The database the connection string names ("dbname", else libpq's default, the user name); empty
  // when it names neither or cannot be read as meant.
  std::string databaseName() const;
  // The file this configuration was read from, when it holds a password and grants its group or
  // others any access (libpq ignores a password file like that): others on this machine may read
  // the password, or change the setting. None otherwise.
  std::optional<std::string> exposedPasswordFile() const;
};

// What the server and libpq say outside the answers to requests, which libpq would otherwise
// write to standard error: the server's notices and warnings, the error it sends as it ends a
// session ("terminating connection due to administrator command"), and libpq's own warnings (a
// password file it ignores). `severity` is the server's word (NOTICE, WARNING, FATAL, ...);
// `text` the whole message as libpq gives it, one line or more.
struct CloudServerMessage {
  std::string severity;
  std::string text;
};
using CloudMessageHandler = std::function<void(const CloudServerMessage&)>;
// Where every connection's messages go from now on (process-wide; null: the library diagnostics,
// platform/system/diagnostics.h). The handler is called on whichever thread uses the connection
// (an operation's, or the main thread for the push connection): it must return soon and never
// wait for cloud work. Any thread.
void setCloudMessageHandler(CloudMessageHandler handler);

// One silent push: a change in the subscribed zone, or the subscription's removal.
struct CloudPushNotification {
  std::string containerIdentifier;
  std::string subscriptionID;
  CloudZoneID zoneID;
  // The subscription is gone from the server (deleted, or with its zone): no more pushes come for
  // it. Whoever needs them makes the zone and subscription again, or fetches them as another
  // machine made them.
  bool subscriptionRemoved = false;
};

// How much longer than its pause a retry may come: each pause is lengthened by a share of it up to
// this, drawn anew for each retry, so that clients that failed together (a server restarted) do
// not come back in step.
inline constexpr double kCloudRetrySpread = 0.5;
// A number drawn evenly from [0, 1), for the share of kCloudRetrySpread a pause is lengthened by.
// Any thread.
double cloudRetryJitter();

// How the push connection is tried again, and what its owner hears of it.
struct CloudPushSessionOptions {
  // Pauses before the next try after a connection failed to be made or broke: the first, doubled
  // after each failure up to the largest; a connection made starts from the first again. Each is
  // spread (kCloudRetrySpread) by `jitter`, a number in [0, 1) (null: cloudRetryJitter).
  double firstRetryDelay = 0.5;
  double maxRetryDelay = 30;
  std::function<double()> jitter;
  // Called on the main thread after each try to make the connection: null once it listens, else
  // why it could not be made, an error of the cloud domain read as a request's error (a refused
  // login is a CloudAccountProblem that names its setting, CloudContainer::isOfCurrentSetting).
  std::function<void(const ErrorPtr& error)> sessionHandler;
};

namespace detail {
class CloudConnectionPool;
class CloudPushListener;
}  // namespace detail

class CloudContainer : public Object {
  ZORVEL_CLASS(CloudContainer, Object)

 public:
  using PushHandler = std::function<void(const CloudPushNotification&)>;
  // Tells that the work a push started has ended: call it once, from any thread. Dropping every
  // copy of it uncalled counts as calling it.
  using PushCompletion = std::function<void()>;
  using PushHandlerWithCompletion = std::function<void(const CloudPushNotification&, PushCompletion finished)>;

  CloudContainer();
  ~CloudContainer() override;

  // The shared container of the identifier, on the user's configuration.
  static CloudContainerPtr containerWithIdentifier(const std::string& identifier);
  static CloudContainerPtr defaultContainer();
  // A container of its own that always uses this connection string (tests, tools).
  static CloudContainerPtr createWithConnectionString(std::string identifier, std::string connectionString);
  // A container of its own whose configuration is asked of `source` whenever a connection is made
  // (any thread; an empty connection string means no account).
  static CloudContainerPtr createWithConfigurationSource(std::string identifier,
                                                         std::function<CloudConfiguration()> source);

  const std::string& containerIdentifier() const { return identifier_; }
  // The same database object while someone holds it.
  CloudDatabasePtr privateCloudDatabase();
  // The configuration in force now.
  CloudConfiguration configuration() const;
  // Whether an error of this container's operations tells of the setting in force now: an account
  // problem met with a setting that has changed since (an operation under way while the setting
  // was mended) does not, and says nothing of the present one. Any other error does. Any thread.
  bool isOfCurrentSetting(const Error& error) const;
  // The same for the setting read as `configuration` (what configuration() returned), so that a
  // caller that reads the setting once both judges the error and names the setting by that read.
  bool isOfSetting(const Error& error, const CloudConfiguration& configuration) const;

  // Starts (or, with an empty handler, stops) listening for the pushes of this user's zone
  // subscriptions in this container; the handler runs on the main thread.
  void setPushHandler(PushHandler handler);
  // The same, for a handler whose work goes on after it returns: until it calls `finished`,
  // further pushes of the same subscription wait and are then delivered once.
  void setPushHandlerWithCompletion(PushHandlerWithCompletion handler, CloudPushSessionOptions options = {});
  // True while the push connection is up and listening on every subscription it knows of.
  bool isListeningForPushes() const;
  // When the push connection is down and waits for its next try (a setting mended meanwhile), tries
  // at once, its pauses starting from the first again; nothing while it is up or being made.
  void retryPushConnectionNow();
  // Reads the setting again, as every request does. When it changed since it was read last, the
  // sessions made with the earlier one serve no more: the idle ones are closed. A push connection
  // made with an earlier setting (one a request read first too) is made again with this one, and
  // one that waits for its next try is tried now; what that try comes to reaches the session
  // handler (a refused login as an account problem). True when the setting changed since it was
  // read last.
  bool reloadConfiguration();

  std::string description() const override;

  // Internal: the connections the operations use, and the subscriptions the push listener follows.
  detail::CloudConnectionPool& connectionPool() const { return *pool_; }
  void noteSubscriptionChannels(const std::vector<std::pair<std::string, CloudPushNotification>>& channels);

 private:
  // The push listener now, taken under the lock.
  std::shared_ptr<detail::CloudPushListener> pushListener() const;

  std::string identifier_;
  std::shared_ptr<detail::CloudConnectionPool> pool_;
  mutable Mutex mutex_;
  std::weak_ptr<CloudDatabase> privateDatabase_ ZORVEL_GUARDED_BY(mutex_);
  std::shared_ptr<detail::CloudPushListener> listener_ ZORVEL_GUARDED_BY(mutex_);
};

class CloudDatabase : public Object {
  ZORVEL_CLASS(CloudDatabase, Object)

 public:
  CloudDatabase();
  ~CloudDatabase() override;

  CloudContainerPtr container() const { return container_; }
  // Gives the operation this database (unless it has one) and runs it on the database's queue.
  void addOperation(const std::shared_ptr<CloudDatabaseOperation>& operation);
  const OperationQueuePtr& operationQueue() const { return queue_; }

  std::string description() const override;

 private:
  friend class CloudContainer;
  CloudContainerPtr container_;
  OperationQueuePtr queue_;
};

}  // namespace platform
