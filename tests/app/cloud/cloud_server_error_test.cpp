// What two computers do when the cloud server answers their saves with an error for a while, on a
// PostgreSQL cluster of the test's own (the test breaks and mends its schema as the superuser):
// the computer whose save met the error tells its user once, keeps trying (a few times at first,
// then calmly), and sends the save by itself once the server is sound again, withdrawing its
// notice; the other computer gets the save. Also the README's update (the schema loaded again)
// while both save.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/cloud/cloud_desktop_notifications.h"
#include "app/cloud/cloud_sync_support.h"

namespace zorvel::test {
namespace {

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The README's block "<!-- zorvel-server: NAME (...) -->" and the fenced commands after it; empty
// when there is none.
std::string readmeBlock(const std::string& name) {
  const std::string readme = fileText(ZORVEL_README_FILE);
  const std::regex block("<!-- zorvel-server: " + name + R"( \([^)]*\) -->\n```[a-z]*\n([\s\S]*?)```\n)");
  std::smatch found;
  return std::regex_search(readme, found, block) ? std::string(found[1]) : std::string();
}

// Runs the main loop for a while whatever happens.
void idle(double seconds) {
  platform::runMainLoopUntil([] { return false; }, seconds);
}

// How many times `text` occurs in `in`.
std::size_t occurrences(const std::string& in, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++count;
  return count;
}

// A cluster of the test's own (cluster.sh start-bare) with the database "zorvel", the schema
// loaded as the README has it, and an account of two computers.
class ServerErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    info_ = dir.file("cluster.info");
    const int status = std::system(("bash " + shellQuoted(ZORVEL_CLOUD_CLUSTER_SCRIPT) + " start-bare " +
                                    shellQuoted(info_) + " >" + shellQuoted(dir.file("cluster.log")) + " 2>&1")
                                       .c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "PostgreSQL is not installed";
    ASSERT_EQ(status, 0) << fileText(dir.file("cluster.log"));
    started_ = true;
    std::ifstream file(info_);
    for (std::string line; std::getline(file, line);)
      if (auto eq = line.find('='); eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
    ASSERT_FALSE(values_["port"].empty());
    // The home of the user postgres, where the README has the schema placed.
    home_ = dir.path() / "postgres";
    std::filesystem::create_directories(home_);
    std::filesystem::copy_file(ZORVEL_CLOUD_SCHEMA_FILE, home_ / "schema.sql");
    if (geteuid() == 0) {
      std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
      ASSERT_EQ(std::system(("chown -R postgres: " + shellQuoted(home_.string())).c_str()), 0);
    }
    ASSERT_EQ(asSuperuser("CREATE DATABASE zorvel", "postgres"), "");
    ASSERT_FALSE(readmeBlock("update").empty()) << "README.md has no block \"update\"";
    ASSERT_TRUE(loadSchemaAgain("schema")) << fileText(home_ / "schema.log");
    platform::cloudtest::RawConnection admin(superuser());
    ASSERT_TRUE(admin.ok()) << PQerrorMessage(admin.raw());
    ASSERT_EQ(admin.run("SELECT zorvel_cloud.add_user('alice')"), "");
    ASSERT_EQ(platform::cloudtest::setPassword(admin, "alice", "a-long-secret-for-alice"), "");
    account = "host=" + values_["host"] + " port=" + values_["port"] +
              " dbname=zorvel user=alice password=a-long-secret-for-alice sslmode=require channel_binding=require";
  }
  void TearDown() override {
    if (started_)
      std::system(("bash " + shellQuoted(ZORVEL_CLOUD_CLUSTER_SCRIPT) + " stop " + shellQuoted(info_)).c_str());
  }

  // The superuser's session on the database, over the socket.
  std::string superuser(const std::string& database = "zorvel") {
    return "host=" + values_["socket"] + " port=" + values_["port"] + " user=postgres dbname=" + database;
  }
  std::string asSuperuser(const std::string& sql, const std::string& database = "zorvel") {
    platform::cloudtest::RawConnection connection(superuser(database));
    EXPECT_TRUE(connection.ok()) << PQerrorMessage(connection.raw());
    return connection.run(sql);
  }

  // The README's update block, run as the user postgres in its home against this cluster (the
  // cluster's owner, when the test runs as root); true when it succeeded. Its output is in
  // <name>.log there. Any thread.
  bool loadSchemaAgain(const std::string& name) {
    const std::filesystem::path script = home_ / (name + ".sh");
    std::ofstream(script) << readmeBlock("update");
    const std::string environment = "env -i PATH=/usr/bin:/bin HOME=" + shellQuoted(home_.string()) +
                                    " PGHOST=" + shellQuoted(values_["socket"]) + " PGPORT=" + values_["port"] +
                                    " PGUSER=postgres bash -e -o pipefail " + shellQuoted(script.string());
    const std::string owner = geteuid() == 0 ? "runuser -u postgres -- " : "";
    const std::string log = (home_ / (name + ".log")).string();
    const int status = std::system(
        ("cd " + shellQuoted(home_.string()) + " && " + owner + environment + " >" + shellQuoted(log) + " 2>&1")
            .c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // What the load called `name` printed.
  std::string loadLog(const std::string& name) { return fileText(home_ / (name + ".log")); }

  TempDir dir;
  // The user's settings folder, of the test's own (see CloudInstancesTest).
  ScopedEnvironment configHome{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  std::filesystem::path home_;
  std::string account;

 private:
  std::string info_;
  std::map<std::string, std::string> values_;
  bool started_ = false;
};

constexpr const char* kNotSyncing = "Your events are not syncing";

// The service's calls that told that the events are not syncing.
std::vector<NotificationServer::Notify> notSyncingCalls(const NotificationServer& service) {
  std::vector<NotificationServer::Notify> told;
  for (const auto& call : service.notifyCalls())
    if (call.summary == kNotSyncing) told.push_back(call);
  return told;
}

// The server answers the saves with an error (a function the save calls is gone, as while a schema
// with a mistake of the administrator's is in place) until the README's update puts the schema
// back. B saves meanwhile: it tells its user once, keeps trying a few times and then calmly, and
// once the server is sound, sends the save by itself, A gets it, and the notice is closed.
TEST_F(ServerErrors, ASaveTheServerFailsIsSentByItselfOnceTheServerIsSoundAgain) {
  CaughtCloudKitLog log;
  DesktopNotifications desktop;
  ASSERT_TRUE(desktop.ready());
  const NotificationServer& service = desktop.service;
  // Pauses of a quarter of a second, doubled up to two seconds.
  const ZRVCloudKitManagerOptions options = retryDelays(0.25, 2);
  Instance a(dir.path() / "a", account, options);
  Instance b(dir.path() / "b", account, options);
  b.manager->setNotificationTransport(desktop.transport);
  ASSERT_TRUE(startBothConfigured(a, b));
  ASSERT_TRUE(waitUntil([&] { return a.container->isListeningForPushes() && b.container->isListeningForPushes(); }));
  const std::string before = addActiveEvent(a, "Before the server fails");
  ASSERT_TRUE(waitUntil([&] { return b.event(before) != nullptr; })) << "A's event did not reach B";

  ASSERT_EQ(asSuperuser("ALTER FUNCTION zorvel_cloud.valid_name(text) RENAME TO valid_name_gone"), "");
  const std::string saved = addActiveEvent(b, "Saved while the server fails");
  ASSERT_TRUE(waitUntil([&] { return !notSyncingCalls(service).empty(); }))
      << "not told; told:" << service.notifyCalls().size() << "\n"
      << log.text();
  const NotificationServer::Notify told = notSyncingCalls(service).front();
  EXPECT_NE(told.body.find("valid_name"), std::string::npos) << told.body;
  EXPECT_NE(told.body.find("Zorvel keeps trying"), std::string::npos) << told.body;

  // A few tries at first, then one every two seconds: over twelve seconds, at most eight (the
  // pauses starting over at a quarter of a second would make some twelve), and at least one.
  const auto tries = [&] { return occurrences(log.text(), "errorBlock Cloud Kit Error"); };
  ASSERT_TRUE(waitUntil([&] { return tries() >= 4; })) << log.text();
  const std::size_t triedBefore = tries();
  idle(12);
  const std::size_t tried = tries() - triedBefore;
  EXPECT_GE(tried, 1u) << "no longer tried";
  EXPECT_LE(tried, 8u) << "not calmer";
  EXPECT_EQ(a.event(saved), nullptr);
  EXPECT_EQ(notSyncingCalls(service).size(), 1u) << "told more than once";
  EXPECT_FALSE(desktop.closed(told.id));

  // The README's update, while both run: B's save goes through by itself and reaches A.
  // The load goes through at its first run, whatever the saves hold meanwhile (no deadlock).
  std::future<bool> loaded = std::async(std::launch::async, [&] { return loadSchemaAgain("update"); });
  ASSERT_TRUE(waitUntil([&] { return loaded.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 120));
  ASSERT_TRUE(loaded.get()) << loadLog("update");
  EXPECT_TRUE(waitUntil([&] { return a.event(saved) != nullptr; }, 30))
      << "B's save did not reach A; B suspended " << b.manager->cloudKitExtension()->suspendCount() << "\n"
      << log.text();
  EXPECT_TRUE(waitUntil([&] { return b.uploadsDrained() && b.manager->cloudKitExtension()->suspendCount() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return desktop.closed(told.id); })) << "the notice stays";
  // Sync goes on as before, both ways.
  const std::string after = addActiveEvent(a, "After the server was mended");
  EXPECT_TRUE(waitUntil([&] { return b.event(after) != nullptr; })) << "A's later event did not reach B";
  EXPECT_EQ(notSyncingCalls(service).size(), 1u);
}

// A step of B's start the server answers in a way the client cannot place (a restrictive policy
// the tables' owner could add, calling a function that fails with 42883, on the table the step
// reads): B tells its user once, naming the server's answer, keeps trying the step a few times and
// then calmly, and once the policy is dropped goes on by itself: its event reaches A and the
// notice is closed.
TEST_F(ServerErrors, AStepTheServerFailsAtTheStartIsToldOnceAndGoesOnByItselfOnceTheServerIsSound) {
  struct Row {
    const char* label;
    const char* table;  // of zorvel_cloud, whose reads fail
    const char* step;   // what B's log says at each failed try
  };
  const Row rows[] = {
      {"the zone check", "zones", "ZRVCloudKitManagerCheckZoneOperation - completeWithError:"},
      {"the subscription check", "subscriptions", "ZRVCloudKitManagerCheckSubscribtionOperation - completeWithError:"},
      {"the fetch after launch", "records", "ZRVCloudKitManagerFetchChangesAfterLaunchOperation - completeWithError:"},
  };
  ASSERT_EQ(asSuperuser("CREATE SCHEMA odd; GRANT USAGE ON SCHEMA odd TO zorvel_cloud_owner; "
                        "CREATE FUNCTION odd.check_name(text) RETURNS boolean LANGUAGE plpgsql AS $$BEGIN "
                        "RAISE EXCEPTION 'function check_name(text) does not exist' USING ERRCODE = '42883'; END$$"),
            "");
  CaughtCloudKitLog log;
  DesktopNotifications desktop;
  ASSERT_TRUE(desktop.ready());
  const NotificationServer& service = desktop.service;
  const ZRVCloudKitManagerOptions options = retryDelays(0.25, 2);
  Instance a(dir.path() / "a", account, options);
  ASSERT_TRUE(a.startConfigured());
  ASSERT_TRUE(waitUntil([&] { return a.container->isListeningForPushes(); }));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string folder = std::string("b-") + row.table;
    auto b = std::make_unique<Instance>(dir.path() / folder, account, options);
    ASSERT_TRUE(b->startConfigured());
    b.reset();
    // A change B has not fetched: the fetch after launch reads a record.
    ASSERT_TRUE(waitUploaded(a, addActiveEvent(a, std::string("While B is closed, before ") + row.label)));
    const std::string table = std::string("zorvel_cloud.") + row.table;
    ASSERT_EQ(asSuperuser("ALTER TABLE " + table + " FORCE ROW LEVEL SECURITY; CREATE POLICY odd ON " + table +
                          " AS RESTRICTIVE FOR SELECT USING (odd.check_name(owner))"),
              "");
    const std::size_t toldBefore = notSyncingCalls(service).size();
    const auto tries = [&] { return occurrences(log.text(), row.step); };
    const std::size_t triedBefore = tries();

    b = std::make_unique<Instance>(dir.path() / folder, account, options);
    b->manager->setNotificationTransport(desktop.transport);
    b->manager->start();
    const std::string added = addActiveEvent(*b, std::string("Added while ") + row.label + " fails");
    ASSERT_TRUE(waitUntil([&] { return notSyncingCalls(service).size() > toldBefore; }, 60))
        << "not told; " << tries() - triedBefore << " tries\n"
        << log.text();
    const NotificationServer::Notify told = notSyncingCalls(service).back();
    EXPECT_NE(told.body.find("answered in a way Zorvel cannot place"), std::string::npos) << told.body;
    EXPECT_NE(told.body.find("check_name"), std::string::npos) << told.body;
    EXPECT_NE(told.body.find("Zorvel keeps trying"), std::string::npos) << told.body;

    // A few tries at first, then one every two seconds: over twelve seconds, at most eight, and at
    // least one; told once all along.
    ASSERT_TRUE(waitUntil([&] { return tries() - triedBefore >= 4; }, 60)) << log.text();
    const std::size_t triedFirst = tries();
    idle(12);
    const std::size_t tried = tries() - triedFirst;
    EXPECT_GE(tried, 1u) << "no longer tried";
    EXPECT_LE(tried, 8u) << "not calmer";
    EXPECT_EQ(notSyncingCalls(service).size(), toldBefore + 1) << "told more than once";
    EXPECT_FALSE(desktop.closed(told.id));
    EXPECT_EQ(a.event(added), nullptr);

    // The server mended: B goes on by itself, its event reaches A, and the notice is closed.
    ASSERT_EQ(asSuperuser("DROP POLICY odd ON " + table + "; ALTER TABLE " + table + " NO FORCE ROW LEVEL SECURITY"),
              "");
    EXPECT_TRUE(waitUntil([&] { return a.event(added) != nullptr; }, 60))
        << "B's event did not reach A; B suspended " << b->manager->cloudKitExtension()->suspendCount() << "\n"
        << log.text();
    EXPECT_TRUE(waitUntil([&] { return b->uploadsDrained() && b->manager->cloudKitExtension()->suspendCount() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return desktop.closed(told.id); }, 30)) << "the notice stays\n" << log.text();
    EXPECT_EQ(notSyncingCalls(service).size(), toldBefore + 1);
  }
}

// The README's update (the schema loaded again, three times) while two computers save: whatever
// answer a save meets meanwhile, every save reaches the server and the other computer, and any
// notice told is withdrawn.
TEST_F(ServerErrors, TheSchemaLoadedAgainWhileTwoComputersSaveLosesNoSave) {
  CaughtCloudKitLog log;
  DesktopNotifications desktop;
  ASSERT_TRUE(desktop.ready());
  const NotificationServer& service = desktop.service;
  const ZRVCloudKitManagerOptions options = retryDelays(0.25, 2);
  Instance a(dir.path() / "a", account, options);
  Instance b(dir.path() / "b", account, options);
  a.manager->setNotificationTransport(desktop.transport);
  b.manager->setNotificationTransport(desktop.transport);
  ASSERT_TRUE(startBothConfigured(a, b));
  ASSERT_TRUE(waitUntil([&] { return a.container->isListeningForPushes() && b.container->isListeningForPushes(); }));

  // Each load goes through at its first run, whatever the saves hold meanwhile (no deadlock).
  std::future<bool> loaded = std::async(std::launch::async, [&] {
    bool all = true;
    for (int load = 0; load < 3; ++load) all = loadSchemaAgain("update" + std::to_string(load)) && all;
    return all;
  });
  std::set<std::string> saved;
  int n = 0;
  const auto save = [&] {
    Instance& on = n % 2 == 0 ? a : b;
    saved.insert(addActiveEvent(on, "Saved during the load " + std::to_string(n++)));
  };
  while (loaded.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    save();
    idle(0.05);
  }
  for (int more = 0; more < 4; ++more) save();
  ASSERT_TRUE(loaded.get()) << loadLog("update0") << loadLog("update1") << loadLog("update2");
  const auto holds = [&](Instance& instance) {
    for (const std::string& uuid : saved)
      if (!instance.event(uuid)) return false;
    return true;
  };
  EXPECT_TRUE(waitUntil([&] { return holds(a) && holds(b) && a.uploadsDrained() && b.uploadsDrained(); }, 60))
      << saved.size() << " saves; A suspended " << a.manager->cloudKitExtension()->suspendCount() << ", B suspended "
      << b.manager->cloudKitExtension()->suspendCount() << "\n"
      << log.text();
  for (const std::string& uuid : saved) EXPECT_NE(serverRecord(account, uuid), nullptr) << uuid;
  for (const auto& call : notSyncingCalls(service))
    EXPECT_TRUE(waitUntil([&] { return desktop.closed(call.id); })) << "a notice stays: " << call.body;
  std::printf("%zu saves during three loads of the schema; %zu uploads failed meanwhile\n", saved.size(),
              occurrences(log.text(), "errorBlock Cloud Kit Error"));
}

// A transaction that takes the tables in two steps, and a load of the schema that comes between
// them (the README's update): the load waits for the transaction and goes through after it, and the
// transaction goes through too. Neither ends in a deadlock, as one did where the load took the
// records before a save's zone, or the tables before the row of the catalog that the user
// management's call of the owner's function holds.
TEST_F(ServerErrors, ALoadThatComesBetweenTwoStepsOfATransactionWaitsForIt) {
  const struct {
    const char* label;
    std::string first, then;
  } rows[] = {
      {"a save: its zone, then its records",
       "UPDATE zorvel_cloud.zones SET change_counter = change_counter WHERE false",
       "UPDATE zorvel_cloud.records SET deleted = deleted WHERE false"},
      {"the user management: its check of the owner's function, then the call",
       "SELECT zorvel_cloud.owner_call_begin('zorvel_cloud.owner_remove_rows(text)')",
       "SELECT zorvel_cloud.owner_remove_rows('nobody')"},
  };
  int number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string name = "between-" + std::to_string(number++);
    // (Made before the transaction, so that, on a failed assertion, the transaction ends before the
    // test waits for the load.)
    std::future<bool> loaded;
    platform::cloudtest::RawConnection transaction(superuser());
    ASSERT_TRUE(transaction.ok()) << PQerrorMessage(transaction.raw());
    ASSERT_EQ(transaction.run("BEGIN"), "");
    ASSERT_EQ(transaction.run(row.first), "");
    loaded = std::async(std::launch::async, [&] { return loadSchemaAgain(name); });
    // The load is under way once it waits for what the transaction holds.
    platform::cloudtest::RawConnection watch(superuser());
    ASSERT_TRUE(waitUntil([&] { return watch.run("SELECT count(*) FROM pg_locks WHERE NOT granted") != "0"; }, 60))
        << loadLog(name);
    EXPECT_EQ(transaction.run(row.then), "") << "the transaction's second step (40P01: a deadlock)";
    EXPECT_EQ(transaction.run("COMMIT"), "");
    ASSERT_TRUE(waitUntil([&] { return loaded.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 120));
    EXPECT_TRUE(loaded.get()) << loadLog(name);
  }
}

}  // namespace
}  // namespace zorvel::test
