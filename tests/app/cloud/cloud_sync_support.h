#pragma once

// The cloud manager's tests against the test cluster: an application instance (a data folder of
// its own, a database manager with the cloud sync extension, a reachability manager over a test
// network monitor, a container whose account the test can change, and the cloud manager), and
// helpers to read and write its events.
//
// Include from one test file per program (the test network monitor defines a GObject type).
// Main thread: instances are made, driven and let go there; the main loop runs while waiting, so
// that pushes and store notifications are delivered.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ZRVBundle.h"
#include "app/ZRVLogManager.h"
#include "app/cloud/ZRVCloudKitManager.h"
#include "app/database/database_test_support.h"
#include "app/reachability/test_network_monitor.h"
#include "logging/journal_test_support.h"
#include "platform/cloud/cloud_operations.h"
#include "platform/cloud/cloud_test_support.h"
#include "platform/dispatch/run_loop.h"
#include "platform/system/locks.h"
#include "support/scoped_environment.h"

namespace zorvel::test {

// A connection string the test can change; an empty one is no account. It says it was read from
// `source`.
class Account {
 public:
  explicit Account(std::string connectionString = {}) : connectionString_(std::move(connectionString)) {}
  void set(std::string connectionString) {
    platform::MutexLock lock(mutex_);
    connectionString_ = std::move(connectionString);
  }
  void setSource(platform::CloudConfigurationSource source) {
    platform::MutexLock lock(mutex_);
    source_ = source;
  }
  // Called on every read of the setting, on the reading thread (before the read).
  void setReadHook(std::function<void()> hook) {
    platform::MutexLock lock(mutex_);
    readHook_ = std::move(hook);
  }
  platform::CloudConfiguration configuration() {
    std::function<void()> hook;
    {
      platform::MutexLock lock(mutex_);
      hook = readHook_;
    }
    if (hook) hook();
    platform::MutexLock lock(mutex_);
    return {connectionString_, source_};
  }

 private:
  platform::Mutex mutex_;
  std::function<void()> readHook_ ZORVEL_GUARDED_BY(mutex_);
  std::string connectionString_ ZORVEL_GUARDED_BY(mutex_);
  platform::CloudConfigurationSource source_ ZORVEL_GUARDED_BY(mutex_) = platform::CloudConfigurationSource::Program;
};

// The connection string without its password, and with `rest` in its place.
inline std::string withoutPassword(const std::string& connectionString, const std::string& rest = {}) {
  return connectionString.substr(0, connectionString.find(" password=")) + rest;
}

// Nothing listens here: connections fail as with no network.
inline std::string unreachableConnectionString() {
  return "host=127.0.0.1 port=1 dbname=postgres user=nobody password=none connect_timeout=2";
}

inline bool waitUntil(const std::function<bool()>& condition, double seconds = 20) {
  return platform::runMainLoopUntil(condition, seconds);
}

// The "CloudKit" area's log, caught on a journal socket of the test's own while this lives (make it
// before the instances whose log it catches). A thread of its own takes the messages as they come,
// so that no writer waits on a full socket.
class CaughtCloudKitLog {
 public:
  CaughtCloudKitLog() {
    reader_ = std::thread([this] {
      while (!done_) {
        auto entry = listener_.receive(nullptr, nullptr, 50);
        if (!entry) continue;
        platform::MutexLock lock(mutex_);
        messages_.push_back((*entry)["MESSAGE"]);
      }
    });
    manager_->setCloudKit_log(
        std::make_shared<const ZRVLogHandle>(std::string(ZRVBundleIdentifier), "CloudKit", &writer_));
  }
  ~CaughtCloudKitLog() {
    manager_->setCloudKit_log(previous_);
    done_ = true;
    reader_.join();
  }
  CaughtCloudKitLog(const CaughtCloudKitLog&) = delete;
  CaughtCloudKitLog& operator=(const CaughtCloudKitLog&) = delete;
  // Whether a message holding `text` is logged within the seconds (the main loop runs meanwhile).
  bool waitFor(const std::string& text, double seconds) {
    return waitUntil(
        [&] {
          platform::MutexLock lock(mutex_);
          return std::any_of(messages_.begin(), messages_.end(),
                             [&](const std::string& message) { return message.find(text) != std::string::npos; });
        },
        seconds);
  }
  // Every message so far, one a line.
  std::string text() {
    platform::MutexLock lock(mutex_);
    std::string all;
    for (const auto& message : messages_) all += message + "\n";
    return all;
  }

 private:
  TempDir dir_{"zorvel-log"};
  journaltest::NativeListener listener_{(dir_ / "journal.socket").string()};
  LGJournalWriter writer_{(dir_ / "journal.socket").string()};
  std::shared_ptr<ZRVLogManager> manager_ = ZRVLogManager::sharedInstance();
  ZRVLogHandlePtr previous_ = manager_->cloudKit_log();
  platform::Mutex mutex_;
  std::vector<std::string> messages_ ZORVEL_GUARDED_BY(mutex_);
  std::atomic<bool> done_{false};
  std::thread reader_;
};

// Manager options whose retries come after `first` seconds, then back off up to `max` seconds.
inline ZRVCloudKitManagerOptions retryDelays(double first, double max) {
  ZRVCloudKitManagerOptions options;
  options.firstRetryDelay = first;
  options.maxRetryDelay = max;
  return options;
}

// A test's folder, which holds its instances' data folders, and the test cluster with an account
// made for the test. Without a test cluster the test is skipped.
class CloudInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = platform::cloudtest::testCluster();
    if (!found) GTEST_SKIP() << "no test cluster (run these tests through ctest)";
    cluster = *found;
    user = platform::cloudtest::createUser(cluster);
  }
  std::filesystem::path folder(const std::string& name) { return dir.path() / name; }
  TempDir dir;
  // The user's settings folder, of the test's own: a setting said to come from the file is checked
  // against that file (its permissions), never against the user's own.
  ScopedEnvironment configHome{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  platform::cloudtest::Cluster cluster;
  platform::cloudtest::User user;
};

class Instance {
 public:
  // `storeOptions`: the store's, where not the application's own (ZRVDatabaseManager::storeOptions()).
  Instance(const std::filesystem::path& folder, std::string connectionString, ZRVCloudKitManagerOptions options = {},
           bool reachable = true, std::optional<DizEvozidizOptions> storeOptions = std::nullopt)
      : account(std::make_shared<Account>(std::move(connectionString))) {
    ZRVDatabaseManagerSetup setup;
    setup.directory = folder;
    setup.options = std::move(storeOptions);
    setup.cloudKitExtension = &ZRVCloudKitManager::extension;
    platform::ErrorPtr error;
    database = ZRVDatabaseManager::create(std::move(setup), &error);
    EXPECT_TRUE(database) << (error ? error->description() : "");
    reachability = ZRVReachabilityManager::create("example.com", monitor.get());
    if (reachable) setReachable(true);
    std::shared_ptr<Account> source = account;
    container = platform::CloudContainer::createWithConfigurationSource("test.container",
                                                                        [source] { return source->configuration(); });
    manager = platform::make<ZRVCloudKitManager>(database, reachability, container, options);
  }
  ~Instance() {
    manager->stop();
    auto extension = manager->cloudKitExtension();
    if (extension) waitUntil([&] { return extension->numberOfInFlightChangeSets() == 0; }, 10);
    manager.reset();
    extension.reset();
    DizEvozidiz::Ptr store = database->database();
    database.reset();
    closeDatabase(store);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  void setReachable(bool reachable) {
    monitor.change(reachable);
    EXPECT_TRUE(waitUntil([&] { return reachability->state() == (reachable ? 1u : 0u); }, 10));
  }
  // Starts the manager; true once it is configured.
  bool startConfigured() {
    manager->start();
    return waitConfigured();
  }
  bool waitConfigured(double seconds = 20) {
    return waitUntil([&] { return manager->flags().configured() && manager->cloudKitExtension()->suspendCount() == 0; },
                     seconds);
  }
  // Every event stored, by uuid (the background connection's view: always the newest commit).
  std::map<std::string, std::shared_ptr<ZRVEvent>> events() {
    return storedEvents(database->backgroundDatabaseConnection());
  }
  std::shared_ptr<ZRVEvent> event(const std::string& uuid) {
    auto all = events();
    auto found = all.find(uuid);
    return found == all.end() ? nullptr : found->second;
  }
  // Stores a copy of the stored event changed by `change`.
  bool edit(const std::string& uuid, const std::function<void(ZRVEvent&)>& change) {
    auto stored = event(uuid);
    if (!stored) return false;
    auto copy = std::static_pointer_cast<ZRVEvent>(stored->copy());
    change(*copy);
    return database->saveEvent(copy);
  }
  bool uploadsDrained() { return manager->cloudKitExtension()->numberOfPendingChangeSets() == 0; }
  // Fetches the zone's changes now; false when the fetch failed or did not end.
  bool fetch() {
    auto result = std::make_shared<std::atomic<int>>(-1);
    manager->fetchRecordChangesWithCompletionHandler([result](std::uint64_t value) { *result = int(value); });
    return waitUntil([&] { return *result >= 0; }) && *result != 2;
  }

  std::shared_ptr<Account> account;
  ZRVDatabaseManager::Ptr database;
  TestMonitor monitor;
  std::shared_ptr<ZRVReachabilityManager> reachability;
  platform::CloudContainerPtr container;
  ZRVCloudKitManager::Ptr manager;
};

// The change sets the instance has set aside, read from its store's file; -1 when it cannot be read.
inline int setAsideCount(Instance& instance) {
  auto path = instance.database->databasePath();
  if (!path) return -1;
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  int count = -1;
  if (sqlite3_open_v2(path->c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM \"cloudKit_setaside_cloud_kit\";", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    count = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return count;
}

// Holds the store connection's queue with a read transaction of the test's own until release():
// whatever else runs on the connection waits meanwhile.
class HeldConnection {
 public:
  explicit HeldConnection(DizEvozidizConnection::Ptr connection) {
    std::promise<void> taken;
    std::future<void> isTaken = taken.get_future();
    thread_ = std::thread([connection, taken = std::move(taken), release = release_.get_future()]() mutable {
      connection->readWithBlock([&](DizEvozidizReadTransaction&) {
        taken.set_value();
        release.wait();
      });
    });
    isTaken.wait();
  }
  ~HeldConnection() {
    release();
    thread_.join();
  }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
  std::thread thread_;
};

// A new event in the active state, stored on the instance; its uuid.
inline std::string addActiveEvent(Instance& instance, const std::string& name) {
  auto event = makeEvent(ZRVEventStateActive, platform::Date::now().addingTimeInterval(86400), name);
  EXPECT_TRUE(instance.database->saveEvent(event));
  return *event->uuid();
}

// The server's record of the event, through a container of the account's own; null when none.
inline platform::CloudRecordPtr serverRecord(const std::string& connectionString, const std::string& uuid) {
  auto database =
      platform::CloudContainer::createWithConnectionString("test.container", connectionString)->privateCloudDatabase();
  platform::CloudRecordPtr found;
  auto operation = platform::CloudFetchRecordsOperation::make(
      {platform::CloudRecordID::make(uuid, platform::CloudZoneID("Events"))});
  operation->setFetchRecordsCompletionBlock([&](const std::vector<platform::CloudRecordPtr>& records, const auto&) {
    if (!records.empty()) found = records.front();
  });
  database->addOperation(operation);
  operation->waitUntilFinished();
  return found;
}

// Whether, within the seconds, the instance had no upload pending and the event's record was on the
// server of the instance's account.
inline bool waitUploaded(Instance& instance, const std::string& uuid, double seconds = 20) {
  const std::string connectionString = instance.account->configuration().connectionString;
  return waitUntil([&] { return instance.uploadsDrained() && serverRecord(connectionString, uuid); }, seconds);
}

// Starts both instances' managers together (their launch flows overlap); true once both are
// configured, else false with the instance that was not reported.
inline bool startBothConfigured(Instance& a, Instance& b) {
  a.manager->start();
  b.manager->start();
  if (!a.waitConfigured()) {
    ADD_FAILURE() << "the first instance was not configured";
    return false;
  }
  if (!b.waitConfigured()) {
    ADD_FAILURE() << "the second instance was not configured";
    return false;
  }
  return true;
}

// Starts the instance, stores a new active event on it and waits for the event's record on the
// server: the event's uuid, or an empty string (with the step that failed reported) when any of
// that did not happen in time.
inline std::string startWithUploadedEvent(Instance& instance, const std::string& name) {
  if (!instance.startConfigured()) {
    ADD_FAILURE() << "the instance did not start";
    return {};
  }
  const std::string uuid = addActiveEvent(instance, name);
  if (!waitUploaded(instance, uuid)) {
    ADD_FAILURE() << "the event " << name << " was not uploaded";
    return {};
  }
  return uuid;
}

// Sets the name of the event's record on the server, as another machine would.
inline void setServerName(const std::string& connectionString, const std::string& uuid, const std::string& name) {
  auto record = serverRecord(connectionString, uuid);
  ASSERT_TRUE(record) << uuid << " is not on the server";
  record->setObject(platform::Value(name), "name");
  auto database =
      platform::CloudContainer::createWithConnectionString("test.container", connectionString)->privateCloudDatabase();
  auto result = platform::cloudtest::modify(database, {record});
  ASSERT_EQ(result.error, nullptr) << result.error->description();
}

}  // namespace zorvel::test
