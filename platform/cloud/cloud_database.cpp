/*
 * Reads the cloud account's connection string from the environment or the settings file, and
 * parses it with libpq to get a reachability host, a database name and a warning about a password
 * file others can read. Shared containers live in a process-wide map keyed by identifier; others
 * are made on their own with a fixed string or a configuration source. Each container holds a
 * connection pool built on a function that yields the configuration, and at most one push
 * listener, swapped under its mutex. A container hands out one private database while someone
 * holds it, and that database binds each operation to itself before queueing it on its own queue.
 */
#include "platform/cloud/cloud_database.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

#include "platform/cloud/cloud_internal.h"
#include "platform/cloud/cloud_operations.h"
#include "platform/runtime/format.h"
#include "platform/services/files.h"
#include "platform/system/locks.h"
#include "platform/system/text.h"

namespace platform {

// --- Configuration -------------------------------------------------------------------------------

std::string CloudConfiguration::userSettingsFilePath() {
  // The settings file sits at a fixed relative path under the configuration directory, and the
  // same path is later checked for loose permissions.
  return FileManager::defaultManager().configurationDirectory() + "/zorvel/cloud-database.conf";
}

CloudConfiguration CloudConfiguration::fromUserSettings() {
  CloudConfiguration configuration;
  // A variable that is set but only whitespace trims to empty, so it falls through to the file.
  if (const char* value = std::getenv(std::string(kCloudDatabaseEnvironmentVariable).c_str())) {
    configuration.connectionString = trimmingWhitespace(value);
    configuration.source = CloudConfigurationSource::Environment;
    if (configuration.isConfigured()) return configuration;
  }
  // The source is File even when the file is missing or unreadable; the string then stays empty,
  // so the result is not configured.
  configuration.source = CloudConfigurationSource::File;
  std::ifstream file(userSettingsFilePath());
  std::string line;
  // Only the first line that is neither blank nor starts with '#' counts, trimmed: for lines "#
  // note", "", "  host=db  " the result is "host=db".
  while (file && std::getline(file, line)) {
    std::string text = trimmingWhitespace(line);
    if (text.empty() || text[0] == '#') continue;
    configuration.connectionString = text;
    break;
  }
  return configuration;
}

namespace {

// The options the connection string gives, by keyword; none when libpq cannot read it, or would
// read it otherwise than meant.
std::optional<std::map<std::string, std::string>> givenOptions(const std::string& connectionString) {
  if (connectionString.empty() || detail::misreadUriReason(connectionString)) return std::nullopt;
  detail::keepLibpqMessagesInEnglish();
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connectionString.c_str(), &error);
  // libpq's error text is only freed, never reported; a string that fails to parse just yields
  // none.
  if (error) PQfreemem(error);
  if (!options) return std::nullopt;
  std::map<std::string, std::string> given;
  // The options array ends at the entry whose keyword is null; keywords the string did not set
  // have a null value and are skipped.
  for (const PQconninfoOption* option = options; option->keyword; ++option)
    if (option->val) given[option->keyword] = option->val;
  PQconninfoFree(options);
  return given;
}

}  // namespace

std::string CloudConfiguration::reachabilityHost() const {
  const auto options = givenOptions(connectionString);
  if (!options) return {};
  const auto value = [&](const char* keyword) {
    auto found = options->find(keyword);
    return found == options->end() ? std::string() : found->second;
  };
  std::string host = value("host"), address = value("hostaddr");
  // Several hosts are separated by commas; the first is tried first.
  const auto first = [](const std::string& list) { return list.substr(0, list.find(',')); };
  host = first(host);
  address = first(address);
  // No name or address holds these: a value that does has taken in more of the setting (a password
  // run together with it, "host=namepassword=...", or quoted with it), which is never shown.
  const auto plausible = [](const std::string& name) {
    return std::none_of(name.begin(), name.end(), [](char c) {
      return c == '=' || c == '"' || c == '\'' || c == '\\' || std::isspace(static_cast<unsigned char>(c)) ||
             std::iscntrl(static_cast<unsigned char>(c));
    });
  };
  // hostaddr counts only when no host is given; when both are given, host wins.
  if (host.empty() && !address.empty()) return plausible(address) ? address : std::string();
  // A host starting with '/' (a socket directory), or no host at all, means a local connection;
  // for example "/var/run/postgresql" gives "localhost".
  if (host.empty() || host[0] == '/' || host[0] == '@') return "localhost";
  return plausible(host) ? host : std::string();
}

std::string CloudConfiguration::databaseName() const {
  const auto options = givenOptions(connectionString);
  if (!options) return {};
  // An empty dbname falls through to user: "dbname= user=ann" gives "ann".
  for (const char* keyword : {"dbname", "user"})
    if (auto found = options->find(keyword); found != options->end() && !found->second.empty()) return found->second;
  return {};
}

std::optional<std::string> CloudConfiguration::exposedPasswordFile() const {
  // Only strings read from the file are checked; environment and program strings never point at a
  // file.
  if (source != CloudConfigurationSource::File) return std::nullopt;
  const auto options = givenOptions(connectionString);
  if (!options || !options->count("password") || options->at("password").empty()) return std::nullopt;
  const std::string path = userSettingsFilePath();
  struct stat status {};
  // A failed stat gives none. Any group or other permission bit counts: mode 0640 returns the
  // path, 0600 does not.
  if (stat(path.c_str(), &status) != 0 || !(status.st_mode & (S_IRWXG | S_IRWXO))) return std::nullopt;
  return path;
}

double cloudRetryJitter() {
  // Each thread seeds its own engine once, so draws need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(engine);
}

// --- Container -----------------------------------------------------------------------------------

CloudContainer::CloudContainer()
    : pool_(std::make_shared<detail::CloudConnectionPool>([] { return CloudConfiguration::fromUserSettings(); })) {}

CloudContainer::~CloudContainer() {
  // A listener still running is stopped when the container goes away.
  if (listener_) listener_->stop();
}

CloudContainerPtr CloudContainer::containerWithIdentifier(const std::string& identifier) {
  static Mutex mutex;
  // Heap-allocated and never freed, so the map survives static destruction, and containers in it
  // are held until the process ends.
  static auto* containers = new std::map<std::string, CloudContainerPtr>;  // live for the whole process
  MutexLock lock(mutex);
  // operator[] inserts an empty entry that is filled under the same lock, so concurrent callers of
  // one identifier get the same container.
  CloudContainerPtr& container = (*containers)[identifier];
  if (!container) {
    container = platform::make<CloudContainer>();
    container->identifier_ = identifier;
  }
  return container;
}

CloudContainerPtr CloudContainer::defaultContainer() {
  return containerWithIdentifier(std::string(kCloudDefaultContainerIdentifier));
}

CloudContainerPtr CloudContainer::createWithConnectionString(std::string identifier, std::string connectionString) {
  auto container = platform::make<CloudContainer>();
  container->identifier_ = std::move(identifier);
  // This replaces the pool the constructor made from user settings, so this container never reads
  // the environment variable or the file.
  container->pool_ = std::make_shared<detail::CloudConnectionPool>(
      [connectionString = std::move(connectionString)] { return CloudConfiguration{connectionString}; });
  return container;
}

CloudContainerPtr CloudContainer::createWithConfigurationSource(std::string identifier,
                                                                std::function<CloudConfiguration()> source) {
  auto container = platform::make<CloudContainer>();
  container->identifier_ = std::move(identifier);
  container->pool_ = std::make_shared<detail::CloudConnectionPool>(
      [source = std::move(source)] { return source ? source() : CloudConfiguration{}; });
  return container;
}

CloudDatabasePtr CloudContainer::privateCloudDatabase() {
  MutexLock lock(mutex_);
  // privateDatabase_ is only a weak reference: once every owner drops the database, the next call
  // makes a new one with a new queue.
  if (CloudDatabasePtr database = privateDatabase_.lock()) return database;
  auto database = platform::make<CloudDatabase>();
  // The database holds the container strongly, and the container holds the database only weakly,
  // so the two do not keep each other alive.
  database->container_ = std::static_pointer_cast<CloudContainer>(shared_from_this());
  database->queue_ = OperationQueue::create("cloud database " + identifier_);
  database->queue_->setMaxConcurrentOperationCount(4);
  privateDatabase_ = database;
  return database;
}

CloudConfiguration CloudContainer::configuration() const { return pool_->configuration(); }

bool CloudContainer::isOfCurrentSetting(const Error& error) const { return pool_->isOfCurrentSetting(error); }

bool CloudContainer::isOfSetting(const Error& error, const CloudConfiguration& configuration) const {
  return pool_->isOfSetting(error, configuration);
}

void CloudContainer::setPushHandler(PushHandler handler) {
  // An empty handler passes null on, which stops listening; the default session options are used.
  if (!handler) return setPushHandlerWithCompletion(nullptr);
  setPushHandlerWithCompletion(
      [handler = std::move(handler)](const CloudPushNotification& push, const PushCompletion& finished) {
        handler(push);
        // A plain handler's work counts as ended as soon as it returns.
        finished();
      });
}

void CloudContainer::setPushHandlerWithCompletion(PushHandlerWithCompletion handler, CloudPushSessionOptions options) {
  std::shared_ptr<detail::CloudPushListener> old;
  std::shared_ptr<detail::CloudPushListener> started;
  {
    MutexLock lock(mutex_);
    // Only the swap is done under the lock; the old listener is stopped after the lock is
    // released, and before the new one starts.
    old = std::move(listener_);
    listener_.reset();
    if (handler) {
      listener_ =
          std::make_shared<detail::CloudPushListener>(identifier_, pool_, std::move(handler), std::move(options));
      started = listener_;
    }
  }
  if (old) old->stop();
  if (started) started->start();
}

bool CloudContainer::isListeningForPushes() const {
  MutexLock lock(mutex_);
  // No listener means not listening.
  return listener_ && listener_->isListening();
}

std::shared_ptr<detail::CloudPushListener> CloudContainer::pushListener() const {
  MutexLock lock(mutex_);
  return listener_;
}

void CloudContainer::retryPushConnectionNow() {
  // The listener is copied under the lock and retried outside it; with no listener nothing
  // happens.
  if (auto listener = pushListener()) listener->retryNow();
}

bool CloudContainer::reloadConfiguration() {
  const bool changed = pool_->reloadConfiguration();
  // Also when a request read the new setting first: the push connection may be of the one before.
  if (auto listener = pushListener()) listener->settingChanged();
  return changed;
}

void CloudContainer::noteSubscriptionChannels(
    const std::vector<std::pair<std::string, CloudPushNotification>>& channels) {
  // Channels noted while no handler is set are not kept.
  if (auto listener = pushListener()) listener->addChannels(channels);
}

std::string CloudContainer::description() const {
  return "<CloudContainer: " + format("%p", this) + "; containerIdentifier=" + identifier_ + ">";
}

// --- Database ------------------------------------------------------------------------------------

CloudDatabase::CloudDatabase() = default;
CloudDatabase::~CloudDatabase() = default;

void CloudDatabase::addOperation(const std::shared_ptr<CloudDatabaseOperation>& operation) {
  if (!operation) Exception::raise(kInvalidArgumentException, "CloudDatabase addOperation: the operation is nil");
  // An operation that already names a database keeps it, but still runs on this database's queue.
  if (!operation->database()) operation->setDatabase(std::static_pointer_cast<CloudDatabase>(shared_from_this()));
  queue_->addOperation(operation);
}

std::string CloudDatabase::description() const {
  return "<CloudDatabase: " + format("%p", this) +
         "; container=" + (container_ ? container_->containerIdentifier() : "") + ", scope=private>";
}

}  // namespace platform
