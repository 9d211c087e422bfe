// What two computers do when the cloud server answers their saves with an error for a while, on a
// PostgreSQL cluster of the test's own (the test breaks and mends its schema as the superuser):
// the computer whose save met the error tells its user once, keeps trying (a few times at first,
// then calmly), and sends the save by itself once the server is sound again, withdrawing its
// notice; the other computer gets the save. Also the README's update (the schema loaded again)
// while both save.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "app/cloud/store_refusal_support.h"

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
    ASSERT_TRUE(desktop.ready());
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
  // What the test's computers log, and the desktop they tell their users on (made before them).
  CaughtCloudKitLog log;
  DesktopNotifications desktop;
  const NotificationServer& service = desktop.service;

 private:
  std::string info_;
  std::map<std::string, std::string> values_;
  bool started_ = false;
};

constexpr const char* kNotSyncing = "Your events are not syncing";
constexpr const char* kStillNotSyncing = "Your events are still not syncing";

// The service's calls with the summary (by default: the events are not syncing).
std::vector<NotificationServer::Notify> notSyncingCalls(const NotificationServer& service,
                                                        const char* summary = kNotSyncing) {
  std::vector<NotificationServer::Notify> told;
  for (const auto& call : service.notifyCalls())
    if (call.summary == summary) told.push_back(call);
  return told;
}

// How many upload tries B's log shows as failed.
std::size_t failedUploads(CaughtCloudKitLog& log) { return occurrences(log.text(), "errorBlock Cloud Kit Error"); }

// A schema of the test's own whose routines the tables' owner may call (from a trigger on them).
constexpr const char* kOddSchema = "CREATE SCHEMA odd; GRANT USAGE ON SCHEMA odd TO zorvel_cloud_owner; ";

// Starts both instances' managers together; true once both are configured and listen for pushes.
bool startListening(Instance& a, Instance& b) {
  return startBothConfigured(a, b) &&
         waitUntil([&] { return a.container->isListeningForPushes() && b.container->isListeningForPushes(); });
}

// The server answers the saves with an error (a function the save calls is gone, as while a schema
// with a mistake of the administrator's is in place) until the README's update puts the schema
// back. B saves meanwhile: it tells its user once, keeps trying a few times and then calmly, and
// once the server is sound, sends the save by itself, A gets it, and the notice is closed.
TEST_F(ServerErrors, ASaveTheServerFailsIsSentByItselfOnceTheServerIsSoundAgain) {
  // Pauses of a quarter of a second, doubled up to two seconds.
  const ZRVCloudKitManagerOptions options = retryDelays(0.25, 2);
  Instance a(dir.path() / "a", account, options);
  Instance b(dir.path() / "b", account, options);
  b.manager->setNotificationTransport(desktop.transport);
  ASSERT_TRUE(startListening(a, b));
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

// What holds a save up on the server's side is told in words of its own, once, and withdrawn once
// the server is mended (the save then reaching the other computer): a statement the server
// cancels (the account's statement time limit, which a slow trigger outlasts) as the server
// cancelling Zorvel's request; a right the schema gives every account, revoked, as the schema's
// (naming what was refused, mended by the README's update), never as a fault of the setting.
TEST_F(ServerErrors, WhatHoldsASaveUpOnTheServerIsToldInItsOwnWordsAndWithdrawnOnceMended) {
  ASSERT_EQ(asSuperuser(std::string(kOddSchema) + "CREATE FUNCTION odd.slow() RETURNS trigger LANGUAGE plpgsql AS "
                                                  "$$BEGIN PERFORM pg_sleep(1); RETURN NEW; END$$"),
            "");
  const struct {
    const char* label;
    std::string breaks;  // as the superuser, before B starts (its sessions take the role's settings)
    std::string mends;   // as the superuser; empty: the README's update
    std::vector<std::string> told, notTold;
  } rows[] = {
      {"a statement the server cancels",
       "ALTER ROLE alice SET statement_timeout = '300ms'; CREATE TRIGGER slow BEFORE INSERT OR UPDATE ON "
       "zorvel_cloud.records FOR EACH ROW EXECUTE FUNCTION odd.slow()",
       "DROP TRIGGER slow ON zorvel_cloud.records",
       {"The cloud server cancelled Zorvel's request before it was done (canceling statement due to statement "
        "timeout)",
        "Zorvel keeps trying", "your changes stay on this computer"},
       {"cannot place"}},
      {"a right of the schema's revoked",
       "REVOKE EXECUTE ON FUNCTION zorvel_cloud.modify_records(text, jsonb, jsonb) FROM zorvel_cloud_user",
       "",
       {"refused Zorvel a right that its schema gives every account", "modify_records",
        "needs to load Zorvel's schema there again", "Zorvel keeps trying"},
       {"Check", "account in", "cannot place"}},
  };
  const ZRVCloudKitManagerOptions options = retryDelays(0.25, 2);
  Instance a(dir.path() / "a", account, options);
  ASSERT_TRUE(a.startConfigured());
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_EQ(asSuperuser(row.breaks), "");
    Instance b(dir.path() / ("b" + std::to_string(n++)), account, options);
    b.manager->setNotificationTransport(desktop.transport);
    ASSERT_TRUE(b.startConfigured());
    const std::size_t before = service.notifyCalls().size();
    const std::string saved = addActiveEvent(b, std::string("Saved while ") + row.label);
    ASSERT_TRUE(waitUntil([&] { return service.notifyCalls().size() > before; }, 30)) << "not told\n" << log.text();
    idle(2);  // a few more tries
    const auto calls = service.notifyCalls();
    ASSERT_EQ(calls.size(), before + 1) << "told more than once, or more than this:" << saidSince(service, before);
    const NotificationServer::Notify told = calls.back();
    EXPECT_EQ(told.summary, kNotSyncing);
    for (const std::string& part : row.told) EXPECT_NE(told.body.find(part), std::string::npos) << told.body;
    for (const std::string& part : row.notTold) EXPECT_EQ(told.body.find(part), std::string::npos) << told.body;
    EXPECT_EQ(a.event(saved), nullptr);

    if (row.mends.empty())
      ASSERT_TRUE(loadSchemaAgain("update" + std::to_string(n))) << loadLog("update" + std::to_string(n));
    else
      ASSERT_EQ(asSuperuser(row.mends), "");
    EXPECT_TRUE(waitUntil([&] { return a.event(saved) != nullptr; }, 30)) << "B's save did not reach A\n" << log.text();
    EXPECT_TRUE(waitUntil([&] { return desktop.closed(told.id); }, 30)) << "the notice stays";
    EXPECT_EQ(service.notifyCalls().size(), before + 1) << saidSince(service, before);
  }
}

// A fetch of the changes a push announced that the server fails (here its function is gone) tells
// that the other computers' changes do not reach this one, not that this one's stay on it; once
// the server is sound, the fetch goes through by itself and the notice is withdrawn.
TEST_F(ServerErrors, AFetchTheServerFailsTellsThatTheOtherComputersChangesDoNotReachThisOne) {
  const ZRVCloudKitManagerOptions options = retryDelays(0.25, 2);
  Instance a(dir.path() / "a", account, options);
  Instance b(dir.path() / "b", account, options);
  b.manager->setNotificationTransport(desktop.transport);
  ASSERT_TRUE(startListening(a, b));

  ASSERT_EQ(asSuperuser("ALTER FUNCTION zorvel_cloud.fetch_changes(text, text, text, integer) RENAME TO gone"), "");
  const std::string saved = addActiveEvent(a, "Saved on A while B cannot fetch");
  ASSERT_TRUE(waitUntil([&] { return !notSyncingCalls(service).empty(); }, 30)) << "not told\n" << log.text();
  const NotificationServer::Notify told = notSyncingCalls(service).front();
  EXPECT_NE(told.body.find("cannot place"), std::string::npos) << told.body;
  EXPECT_NE(told.body.find("changes made on your other computers do not reach this one"), std::string::npos)
      << told.body;
  EXPECT_EQ(told.body.find("your changes stay on this computer"), std::string::npos) << told.body;

  ASSERT_EQ(asSuperuser("ALTER FUNCTION zorvel_cloud.gone(text, text, text, integer) RENAME TO fetch_changes"), "");
  EXPECT_TRUE(waitUntil([&] { return b.event(saved) != nullptr; }, 30)) << "A's save did not reach B\n" << log.text();
  EXPECT_TRUE(waitUntil([&] { return desktop.closed(told.id); }, 30)) << "the notice stays";
  EXPECT_EQ(service.notifyCalls().size(), 1u) << saidSince(service, 0);
}

// A fetch whose changes this computer's store refuses to take is a failed fetch: told once, in
// words that say this computer could not store the other computers' changes and why, and that they
// come once it can (not as an answer of the server); once the store takes writes again, they arrive
// by themselves and the notice is withdrawn. So for the fetch a push starts and for the fetch at the
// start, which the uploads wait for too.
TEST_F(ServerErrors, AFetchWhoseChangesTheStoreRefusesIsToldAndWithdrawnOnceStored) {
  const ZRVCloudKitManagerOptions options = retryDelays(0.25, 2);
  struct Case {
    const char* label;
    bool atStart;       // B starts with its store refusing (else: refusing once both listen)
    const char* waits;  // what the notice says does not move
  };
  const Case cases[] = {
      {"the fetch a push starts", false, "changes made on your other computers do not reach this one."},
      {"the fetch after launch", true, "changes made on your other computers do not reach it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t before = service.notifyCalls().size();
    const std::filesystem::path folder = dir.path() / c.label;
    Instance a(folder / "a", account, options);
    Instance b(folder / "b", account, options);
    b.manager->setNotificationTransport(desktop.transport);
    std::string saved;
    if (c.atStart) {
      ASSERT_TRUE(a.startConfigured());
      saved = addActiveEvent(a, "Saved on A before B starts");
      ASSERT_FALSE(saved.empty());
      ASSERT_TRUE(setWritesRefused(b, true));
      b.manager->start();
    } else {
      ASSERT_TRUE(startListening(a, b));
      ASSERT_TRUE(setWritesRefused(b, true));
      saved = addActiveEvent(a, "Saved on A while B cannot store it");
    }
    // The notices told since this case began.
    const auto toldNow = [&] {
      std::vector<NotificationServer::Notify> told;
      const auto calls = service.notifyCalls();
      for (std::size_t i = before; i < calls.size(); ++i)
        if (calls[i].summary == kNotSyncing) told.push_back(calls[i]);
      return told;
    };
    ASSERT_TRUE(waitUntil([&] { return !toldNow().empty(); }, 30)) << "not told\n" << log.text();
    const NotificationServer::Notify told = toldNow().front();
    EXPECT_NE(told.body.find("This computer could not store the changes made on your other computers: the data "
                             "file cannot be written"),
              std::string::npos)
        << told.body;
    EXPECT_NE(told.body.find("They come once it can."), std::string::npos) << told.body;
    EXPECT_NE(told.body.find(c.waits), std::string::npos) << told.body;
    EXPECT_EQ(told.body.find("cannot place"), std::string::npos) << told.body;
    // Tried again meanwhile (pauses of at most two seconds), and told no more.
    idle(4);
    EXPECT_EQ(b.event(saved), nullptr) << "the store took the changes while it refused writes";
    EXPECT_EQ(toldNow().size(), 1u) << saidSince(service, before);

    ASSERT_TRUE(setWritesRefused(b, false));
    EXPECT_TRUE(waitUntil([&] { return b.event(saved) != nullptr; }, 30)) << "A's save did not reach B\n" << log.text();
    EXPECT_TRUE(waitUntil([&] { return desktop.closed(told.id); }, 30)) << "the notice stays";
    EXPECT_EQ(service.notifyCalls().size(), before + 1) << saidSince(service, before);
  }
}

// A change the server keeps refusing (a trigger of the administrator's raises for it) holds back
// no other: once it has been refused the same way for the bound (here three seconds), and the
// server would take the change behind it, it is set aside and its event told as not synced, with
// the server's words; the changes after it reach the other computer. A server that refuses every
// change sets none aside: it is told again as still failing after that long, and every change goes
// once the trigger is dropped.
TEST_F(ServerErrors, AChangeTheServerKeepsRefusingHoldsBackNoOtherAndAServerThatRefusesAllIsToldAgain) {
  ASSERT_EQ(asSuperuser(std::string(kOddSchema) + "CREATE FUNCTION odd.refuse() RETURNS trigger LANGUAGE plpgsql AS "
                                                  "$$BEGIN RAISE EXCEPTION 'refused by a rule of this server'; END$$"),
            "");
  const struct {
    const char* label;
    const char* when;  // the trigger's condition
    bool setAside;     // the refused change is set aside (else: every change waits)
  } rows[] = {
      {"one event refused", "WHEN (NEW.fields->'name'->>'s' LIKE 'Refused%')", true},
      {"every event refused", "", false},
  };
  ZRVCloudKitManagerOptions options = retryDelays(0.25, 1);
  options.stillFailingAfter = 3;
  Instance a(dir.path() / "a", account, options);
  ASSERT_TRUE(a.startConfigured());
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Instance b(dir.path() / ("b" + std::to_string(n++)), account, options);
    b.manager->setNotificationTransport(desktop.transport);
    ASSERT_TRUE(b.startConfigured());
    ASSERT_EQ(asSuperuser(std::string("CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON zorvel_cloud.records FOR "
                                      "EACH ROW ") +
                          row.when + " EXECUTE FUNCTION odd.refuse()"),
              "");
    const std::size_t before = service.notifyCalls().size();
    const std::string refused = addActiveEvent(b, "Refused " + std::to_string(n));
    std::vector<std::string> kept;
    for (int i = 0; i < 2; ++i)
      kept.push_back(addActiveEvent(b, "Kept " + std::to_string(n) + "." + std::to_string(i)));
    const auto allKept = [&] {
      return std::all_of(kept.begin(), kept.end(), [&](const std::string& uuid) { return a.event(uuid) != nullptr; });
    };
    if (row.setAside) {
      const std::string didNotSync = "\"Refused " + std::to_string(n) + "\" did not sync";
      ASSERT_TRUE(waitUntil(allKept, 60)) << "the changes behind the refused one did not reach A\n" << log.text();
      ASSERT_TRUE(waitUntil([&] { return !notSyncingCalls(service, didNotSync.c_str()).empty(); }, 30))
          << saidSince(service, before);
      const NotificationServer::Notify event = notSyncingCalls(service, didNotSync.c_str()).front();
      EXPECT_NE(event.body.find("refused by a rule of this server"), std::string::npos) << event.body;
      EXPECT_EQ(setAsideCount(b), 1);
      EXPECT_EQ(a.event(refused), nullptr);
      EXPECT_NE(b.event(refused), nullptr) << "kept on this computer";
      EXPECT_EQ(serverRecord(account, refused), nullptr);
      // The notice of the failing uploads goes once the others have gone; none told them as still failing.
      EXPECT_TRUE(waitUntil([&] { return b.uploadsDrained(); }, 30));
      for (const auto& call : notSyncingCalls(service))
        EXPECT_TRUE(waitUntil([&] { return desktop.closed(call.id); }, 30)) << call.body;
      EXPECT_TRUE(notSyncingCalls(service, kStillNotSyncing).empty()) << saidSince(service, before);
    } else {
      ASSERT_TRUE(waitUntil([&] { return !notSyncingCalls(service, kStillNotSyncing).empty(); }, 60))
          << "not told again\n"
          << saidSince(service, before) << "\n"
          << log.text();
      const NotificationServer::Notify still = notSyncingCalls(service, kStillNotSyncing).back();
      EXPECT_EQ(still.body.find("Still failing after "), 0u) << still.body;
      EXPECT_NE(still.body.find("refused by a rule of this server"), std::string::npos) << still.body;
      EXPECT_NE(still.body.find("(3 changes wait)"), std::string::npos) << still.body;
      idle(4);  // more bounds pass: told again once only, and nothing set aside
      EXPECT_EQ(notSyncingCalls(service, kStillNotSyncing).size(), 1u) << saidSince(service, before);
      EXPECT_EQ(setAsideCount(b), 0);
      EXPECT_FALSE(allKept());
    }
    ASSERT_EQ(asSuperuser("DROP TRIGGER refuse ON zorvel_cloud.records"), "");
    if (!row.setAside) {
      EXPECT_TRUE(waitUntil([&] { return allKept() && a.event(refused) != nullptr; }, 30))
          << "the changes did not go once the server took them\n"
          << log.text();
      for (const char* summary : {kNotSyncing, kStillNotSyncing})
        for (const auto& call : notSyncingCalls(service, summary))
          EXPECT_TRUE(waitUntil([&] { return desktop.closed(call.id); }, 30)) << call.body;
    }
  }
}

// After a fault was mended (the save went through), the next fault's retries start again from the
// shortest pause, not from the longest the first fault had reached.
TEST_F(ServerErrors, AFaultAfterAMendedOneIsTriedAgainAfterTheShortestPause) {
  // Pauses from a quarter of a second, doubled up to eight seconds.
  Instance b(dir.path() / "b", account, retryDelays(0.25, 8));
  ASSERT_TRUE(b.startConfigured());
  const std::string breaks = "ALTER FUNCTION zorvel_cloud.valid_name(text) RENAME TO valid_name_gone";
  const std::string mends = "ALTER FUNCTION zorvel_cloud.valid_name_gone(text) RENAME TO valid_name";
  ASSERT_EQ(asSuperuser(breaks), "");
  const std::string first = addActiveEvent(b, "Saved during the first fault");
  // Tried after 0.25, 0.5, 1, 2 and 4 s: the next pause is the longest.
  ASSERT_TRUE(waitUntil([&] { return failedUploads(log) >= 6; }, 60)) << log.text();
  ASSERT_EQ(asSuperuser(mends), "");
  ASSERT_TRUE(waitUploaded(b, first, 30)) << log.text();

  ASSERT_EQ(asSuperuser(breaks), "");
  const std::size_t triedBefore = failedUploads(log);
  addActiveEvent(b, "Saved during the second fault");
  ASSERT_TRUE(waitUntil([&] { return failedUploads(log) > triedBefore; }, 30)) << log.text();
  const auto failed = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return failedUploads(log) > triedBefore + 1; }, 30)) << log.text();
  const double pause = std::chrono::duration<double>(std::chrono::steady_clock::now() - failed).count();
  EXPECT_LT(pause, 4) << "tried again after the longest pause of the fault before";
  ASSERT_EQ(asSuperuser(mends), "");
}

// Each pause before a retry is lengthened by the share its jitter draws, so that computers that
// failed together come back apart: drawn at the top, a pause of a second is one and a half.
TEST_F(ServerErrors, EachPauseIsLengthenedByTheShareItsJitterDraws) {
  ZRVCloudKitManagerOptions options = retryDelays(1, 1);
  options.jitter = [] { return 0.999; };
  Instance b(dir.path() / "b", account, options);
  ASSERT_TRUE(b.startConfigured());
  ASSERT_EQ(asSuperuser("ALTER FUNCTION zorvel_cloud.valid_name(text) RENAME TO valid_name_gone"), "");
  addActiveEvent(b, "Saved while the server fails");
  std::vector<std::chrono::steady_clock::time_point> tries;
  for (std::size_t count = 1; count <= 4; ++count) {
    ASSERT_TRUE(waitUntil([&] { return failedUploads(log) >= count; }, 30)) << log.text();
    tries.push_back(std::chrono::steady_clock::now());
  }
  for (std::size_t i = 1; i < tries.size(); ++i)
    EXPECT_GE(std::chrono::duration<double>(tries[i] - tries[i - 1]).count(), 1.45) << "pause " << i;
}

// The README's update (the schema loaded again, three times) while two computers save: whatever
// answer a save meets meanwhile, every save reaches the server and the other computer, and any
// notice told is withdrawn.
TEST_F(ServerErrors, TheSchemaLoadedAgainWhileTwoComputersSaveLosesNoSave) {
  const ZRVCloudKitManagerOptions options = retryDelays(0.25, 2);
  Instance a(dir.path() / "a", account, options);
  Instance b(dir.path() / "b", account, options);
  a.manager->setNotificationTransport(desktop.transport);
  b.manager->setNotificationTransport(desktop.transport);
  ASSERT_TRUE(startListening(a, b));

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
