// The cloud database as another user would probe it: plain SQL with that user's own credentials
// must neither reach, lock nor count anyone else's data, and the service's functions keep each
// user to their own rows. Also: the sessions' limits, and loading the schema again over a
// database with the older, wider rights.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_test_support.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/cloud_operations.h"

namespace platform {
namespace {

using namespace cloudtest;

constexpr const char* kRefused = "ERROR 42501";

class CloudServerSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = testCluster();
    if (!found) GTEST_SKIP() << "no test cluster (run these tests through ctest)";
    cluster_ = *found;
    victim_ = createUser(cluster_);
    prober_ = createUser(cluster_);
    database_ = containerFor(victim_)->privateCloudDatabase();
    makeZone(database_, "Events");
    auto record = newRecord("secret");
    record->setObject(Value("the victim's"), "name");
    auto result = modify(database_, {record});
    ASSERT_EQ(result.error, nullptr) << result.error->description();
    ASSERT_EQ(modify(database_, {newRecord("gone")}).error, nullptr);
    ASSERT_EQ(modify(database_, {}, {newRecord("gone")->recordID()}).error, nullptr);
  }

  // The victim's records as the victim's own client sees them.
  std::vector<std::string> victimRecords() {
    auto changes = fetchChanges(database_, "Events", nullptr);
    EXPECT_EQ(changes.error, nullptr);
    std::vector<std::string> names;
    for (const auto& record : changes.changed)
      names.push_back(record->recordID()->recordName() + "=" + record->objectForKey("name").asString());
    return names;
  }

  Cluster cluster_;
  User victim_, prober_;
  CloudDatabasePtr database_;
};

TEST_F(CloudServerSecurity, AUserHasNoRightsOnTheTablesSoCannotReadChangeOrLockThem) {
  RawConnection prober(prober_.connectionString);
  ASSERT_TRUE(prober.ok()) << PQerrorMessage(prober.raw());
  struct Case {
    const char* what;
    std::string sql;
  } cases[] = {
      {"lock the records", "LOCK TABLE zorvel_cloud.records IN ACCESS EXCLUSIVE MODE"},
      {"lock the zones", "LOCK TABLE zorvel_cloud.zones IN ACCESS EXCLUSIVE MODE"},
      {"lock the subscriptions", "LOCK TABLE zorvel_cloud.subscriptions IN ACCESS EXCLUSIVE MODE"},
      {"lock the records for sharing", "LOCK TABLE zorvel_cloud.records IN SHARE MODE"},
      {"read the records", "SELECT count(*) FROM zorvel_cloud.records"},
      {"read the zones", "SELECT count(*) FROM zorvel_cloud.zones"},
      {"read the subscriptions' channels", "SELECT channel FROM zorvel_cloud.subscriptions"},
      {"lock rows by reading them", "SELECT 1 FROM zorvel_cloud.zones FOR UPDATE"},
      {"change records", "UPDATE zorvel_cloud.records SET fields = '{}'"},
      {"delete zones", "DELETE FROM zorvel_cloud.zones"},
      {"plant a zone", "INSERT INTO zorvel_cloud.zones (owner, container, zone_name) VALUES ('" + victim_.name +
                           "', 'test.container', 'Planted')"},
      {"empty the records", "TRUNCATE zorvel_cloud.records"},
      {"call an internal helper", "SELECT zorvel_cloud.caller()"},
      {"make a user", "SELECT zorvel_cloud.add_user('intruder')"},
      {"change another user's password", "ALTER ROLE " + victim_.name + " PASSWORD 'mine'"},
      {"remove another user", "CALL zorvel_cloud.remove_user('" + victim_.name + "')"},
      {"remove another user's rows with the owner's rights",
       "SELECT zorvel_cloud.owner_remove_rows('" + victim_.name + "')"},
      {"ask for another user's rows with the owner's rights",
       "SELECT zorvel_cloud.owner_rows_stored('" + victim_.name + "')"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(prober.run("BEGIN"), "") << c.what;
    EXPECT_EQ(prober.run(c.sql), kRefused) << c.what;
    ASSERT_EQ(prober.run("ROLLBACK"), "") << c.what;
  }
  // Meanwhile the victim's client works as ever.
  auto record = newRecord("after-probing");
  record->setObject(Value("still"), "name");
  EXPECT_EQ(modify(database_, {record}).error, nullptr);
  EXPECT_EQ(victimRecords(), (std::vector<std::string>{"secret=the victim's", "after-probing=still"}));
}

TEST_F(CloudServerSecurity, TheFunctionsKeepEveryUserToTheirOwnRows) {
  RawConnection prober(prober_.connectionString);
  ASSERT_TRUE(prober.ok());
  const std::string victimZone = "'[{\"zone\":\"Events\",\"name\":\"secret\"}]'";
  struct Case {
    const char* what;
    std::string sql;
    std::string answer;  // first column of the first row
  } cases[] = {
      {"zones by name", "SELECT o_found FROM zorvel_cloud.fetch_zones('test.container', '{Events}')", "f"},
      {"all zones", "SELECT count(*) FROM zorvel_cloud.fetch_zones('test.container', NULL)", "0"},
      {"changes of the victim's zone",
       "SELECT o_kind FROM zorvel_cloud.fetch_changes('test.container', 'Events', "
       "NULL, 10)",
       "ERROR ZC026"},
      {"records by ID", "SELECT o_code FROM zorvel_cloud.fetch_records('test.container', " + victimZone + ")", "26"},
      {"subscriptions", "SELECT count(*) FROM zorvel_cloud.fetch_subscriptions('test.container', NULL)", "0"},
      {"deleting the victim's record",
       "SELECT o_code FROM zorvel_cloud.modify_records('test.container', '[]', " + victimZone + ")", "26"},
      {"overwriting the victim's record",
       "SELECT o_code FROM zorvel_cloud.modify_records('test.container', "
       "'[{\"zone\":\"Events\",\"name\":\"secret\",\"type\":\"Events\",\"fields\":{\"name\":{\"s\":\"x\"}}}]', '[]')",
       "26"},
      {"deleting the victim's zone", "SELECT o_code FROM zorvel_cloud.modify_zones('test.container', '{}', '{Events}')",
       "0"},
      {"purging deletion markers", "SELECT zorvel_cloud.purge_deletion_markers('0')", "0"},
      {"purging them with the owner's rights", "SELECT zorvel_cloud.owner_purge_deletion_markers('0')", "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(prober.run(c.sql), c.answer) << c.what;
  EXPECT_EQ(victimRecords(), (std::vector<std::string>{"secret=the victim's"}));
  // The victim's deletion marker survived the prober's purge: the victim's own purge still finds it.
  RawConnection victim(victim_.connectionString);
  EXPECT_EQ(victim.run("SELECT zorvel_cloud.purge_deletion_markers('0')"), "1");
}

TEST_F(CloudServerSecurity, OtherUsersAndTableWideCountsAreHiddenFromTheCatalogs) {
  RawConnection prober(prober_.connectionString);
  ASSERT_TRUE(prober.ok());
  struct Case {
    const char* what;
    std::string sql;
  } cases[] = {
      {"role names", "SELECT rolname FROM pg_roles"},
      {"user names", "SELECT usename FROM pg_user"},
      {"group members", "SELECT grolist FROM pg_group"},
      {"other sessions", "SELECT usename FROM pg_stat_activity"},
      {"row counts", "SELECT n_live_tup FROM pg_stat_user_tables"},
      {"row counts of every table", "SELECT n_tup_ins FROM pg_stat_all_tables"},
      {"block reads", "SELECT heap_blks_read FROM pg_statio_user_tables"},
      {"index use", "SELECT idx_scan FROM pg_stat_user_indexes"},
      {"the counter function", "SELECT pg_stat_get_live_tuples('zorvel_cloud.records'::regclass)"},
      {"row estimates", "SELECT reltuples FROM pg_class WHERE relname = 'records'"},
      {"page counts", "SELECT relpages FROM pg_class WHERE relname = 'records'"},
      {"table size", "SELECT pg_total_relation_size('zorvel_cloud.records')"},
      {"table size, heap only", "SELECT pg_relation_size('zorvel_cloud.records')"},
      {"database size", "SELECT pg_database_size(current_database())"},
      {"locks of others", "SELECT count(*) FROM pg_locks"},
  };
  for (const Case& c : cases) EXPECT_EQ(prober.run(c.sql), kRefused) << c.what;
  // What clients and tools still need keeps working.
  EXPECT_EQ(prober.run("SELECT relname FROM pg_class WHERE relname = 'records'"), "records");
  EXPECT_EQ(prober.run("SELECT current_user"), prober_.name);
  // Another database of the cluster, whose catalogs are not trimmed, does not let users in.
  RawConnection elsewhere(cluster_.connectionString(prober_.name, prober_.password) + " dbname=template1");
  EXPECT_FALSE(elsewhere.ok());
}

TEST_F(CloudServerSecurity, UserSessionsCarryLimits) {
  RawConnection session(prober_.connectionString);
  ASSERT_TRUE(session.ok());
  struct Case {
    const char* setting;
    const char* value;
  } cases[] = {
      {"lock_timeout", "5s"},
      {"statement_timeout", "1min"},
      {"idle_in_transaction_session_timeout", "1min"},
      {"idle_session_timeout", "15min"},
  };
  for (const Case& c : cases) EXPECT_EQ(session.run(std::string("SHOW ") + c.setting), c.value) << c.setting;
}

// What psql, run with `connectionString`, says to "SELECT 1": its exit status and its output.
struct PsqlAnswer {
  int status = -1;
  std::string output;
};
PsqlAnswer askWithPsql(const std::string& connectionString) {
  PsqlAnswer answer;
  const std::string command = "psql -X -w -A -t -c 'SELECT 1' '" + connectionString + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return answer;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) answer.output += buffer;
  const int status = pclose(pipe);
  answer.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return answer;
}

// A second user who opens every session it can keeps the first user's sessions, and the
// administrator's, within reach: its own limit stops it long before the server is full.
TEST_F(CloudServerSecurity, AUserHoardingSessionsLocksOutOnlyItself) {
  RawConnection admin(cluster_.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  const std::string limitText = admin.run("SELECT rolconnlimit FROM pg_roles WHERE rolname = '" + prober_.name + "'");
  const int limit = std::atoi(limitText.c_str());
  ASSERT_GT(limit, 0) << "the user's sessions have a limit: " << limitText;
  const int serverSlots = std::atoi(admin.run("SHOW max_connections").c_str());
  const int reserved = std::atoi(admin.run("SHOW superuser_reserved_connections").c_str());
  EXPECT_GE(reserved, 10) << "slots kept for the service's administrators";
  EXPECT_LT(limit, (serverSlots - reserved) / 4) << "many users fit beside each other";

  // The hoarder opens sessions, with its own credentials, until the server refuses them.
  std::vector<std::unique_ptr<RawConnection>> hoard;
  std::string refusal;
  for (int i = 0; i < limit + 10 && refusal.empty(); ++i) {
    auto session = std::make_unique<RawConnection>(prober_.connectionString);
    if (session->ok())
      hoard.push_back(std::move(session));
    else
      refusal = PQerrorMessage(session->raw());
  }
  EXPECT_EQ(static_cast<int>(hoard.size()), limit);
  EXPECT_NE(refusal.find("too many connections for role"), std::string::npos) << refusal;
  PsqlAnswer psql = askWithPsql(prober_.connectionString);
  EXPECT_NE(psql.status, 0) << psql.output;
  EXPECT_NE(psql.output.find("too many connections for role"), std::string::npos) << psql.output;
  // The hoarder's own client is told to try later, not that the network is gone.
  auto hoarderChanges = fetchChanges(containerFor(prober_)->privateCloudDatabase(), "Events", nullptr);
  ASSERT_NE(hoarderChanges.error, nullptr);
  EXPECT_EQ(hoarderChanges.error->code(), static_cast<std::int64_t>(CloudErrorCode::ServiceUnavailable))
      << hoarderChanges.error->description();

  // The first user goes on as before: a psql session and its own client.
  psql = askWithPsql(victim_.connectionString);
  EXPECT_EQ(psql.status, 0) << psql.output;
  EXPECT_EQ(victimRecords(), std::vector<std::string>{"secret=the victim's"});
  EXPECT_EQ(modify(database_, {newRecord("while hoarded")}).error, nullptr);
  RawConnection administrator(cluster_.adminConnectionString());
  EXPECT_TRUE(administrator.ok()) << PQerrorMessage(administrator.raw());

  // Once it lets sessions go, the hoarder gets them back.
  hoard.pop_back();
  RawConnection again(prober_.connectionString);
  EXPECT_TRUE(again.ok()) << PQerrorMessage(again.raw());
}

// Sessions a user leaves idle are closed by the server, so that abandoned ones do not pile up
// against the user's limit. (The limit itself is 15 minutes, checked above; here the administrator
// shortens it for one user.)
TEST_F(CloudServerSecurity, IdleSessionsAreClosedByTheServer) {
  RawConnection admin(cluster_.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  ASSERT_EQ(admin.run("ALTER ROLE " + prober_.name + " SET idle_session_timeout = '1s'"), "");
  RawConnection idle(prober_.connectionString);
  ASSERT_TRUE(idle.ok());
  ASSERT_EQ(idle.run("SELECT 1"), "1");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_NE(idle.run("SELECT 1"), "1") << "the idle session was closed";
  EXPECT_NE(PQstatus(idle.raw()), CONNECTION_OK);
  RawConnection fresh(prober_.connectionString);
  EXPECT_TRUE(fresh.ok()) << PQerrorMessage(fresh.raw());
}

TEST_F(CloudServerSecurity, ASaveBehindAStuckTransactionGivesUpAndSaysTryLater) {
  // The user's own stuck session holds the zone...
  RawConnection stuck(victim_.connectionString);
  ASSERT_EQ(stuck.run("BEGIN"), "");
  ASSERT_EQ(stuck.run("SELECT o_code FROM zorvel_cloud.modify_records('test.container', "
                      "'[{\"zone\":\"Events\",\"name\":\"held\",\"type\":\"Events\",\"fields\":{}}]', '[]')"),
            "0");
  // ...so another device's save waits for it, but not for ever.
  auto started = std::chrono::steady_clock::now();
  auto save = std::async(std::launch::async, [&] { return modify(database_, {newRecord("waiting")}).error; });
  bool answered = save.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(stuck.run("ROLLBACK"), "");
  ErrorPtr error = save.get();
  EXPECT_TRUE(answered) << "the save waited for the stuck transaction";
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), static_cast<std::int64_t>(CloudErrorCode::ServiceUnavailable)) << error->description();
  EXPECT_GE(waited, 4.0);
}

// The schema file as the administrator loads it.
::testing::AssertionResult readSchema(std::string& schema) {
  std::ifstream file(ZORVEL_CLOUD_SCHEMA_FILE);
  if (!file) return ::testing::AssertionFailure() << "cannot open " << ZORVEL_CLOUD_SCHEMA_FILE;
  std::stringstream read;
  read << file.rdbuf();
  schema = read.str();
  return ::testing::AssertionSuccess();
}

// A database set up by the schema's older version gave users every right on the tables; loading
// the schema again takes those away and keeps the rows.
TEST_F(CloudServerSecurity, LoadingTheSchemaAgainTakesAwayOlderRightsAndKeepsTheRows) {
  std::string schema;
  ASSERT_TRUE(readSchema(schema));

  RawConnection admin(cluster_.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  const std::string name = "migrate_" + victim_.name;
  ASSERT_EQ(admin.run("CREATE DATABASE " + name), "");
  {
    RawConnection old(cluster_.adminConnectionString() + " dbname=" + name);
    ASSERT_TRUE(old.ok());
    ASSERT_EQ(old.run(schema), "");
    // What the older version granted, and a row stored under it.
    ASSERT_EQ(old.run("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA zorvel_cloud TO zorvel_cloud_user;"
                      "GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA zorvel_cloud TO zorvel_cloud_user;"
                      "ALTER TABLE zorvel_cloud.zones ALTER COLUMN owner SET DEFAULT current_user;"
                      "INSERT INTO zorvel_cloud.zones (owner, container, zone_name) VALUES ('" +
                      victim_.name + "', 'c', 'Kept')"),
              "");
    ASSERT_EQ(old.run("SELECT has_table_privilege('" + victim_.name + "', 'zorvel_cloud.records', 'UPDATE')"), "t");

    ASSERT_EQ(old.run(schema), "");
    struct Case {
      const char* what;
      std::string sql;
      std::string answer;
    } cases[] = {
        {"update", "SELECT has_table_privilege('" + victim_.name + "', 'zorvel_cloud.records', 'UPDATE')", "f"},
        {"select", "SELECT has_table_privilege('" + victim_.name + "', 'zorvel_cloud.zones', 'SELECT')", "f"},
        {"delete", "SELECT has_table_privilege('" + victim_.name + "', 'zorvel_cloud.subscriptions', 'DELETE')", "f"},
        {"internal helper", "SELECT has_function_privilege('" + victim_.name + "', 'zorvel_cloud.caller()', 'EXECUTE')",
         "f"},
        {"a request",
         "SELECT has_function_privilege('" + victim_.name +
             "', 'zorvel_cloud.fetch_changes(text, text, text, integer)', 'EXECUTE')",
         "t"},
        {"owner default",
         "SELECT column_default IS NULL FROM information_schema.columns WHERE table_name = 'zones' "
         "AND column_name = 'owner'",
         "t"},
        {"the stored row", "SELECT zone_name FROM zorvel_cloud.zones WHERE owner = '" + victim_.name + "'", "Kept"},
    };
    for (const Case& c : cases) EXPECT_EQ(old.run(c.sql), c.answer) << c.what;
  }
  EXPECT_EQ(admin.run("DROP DATABASE " + name + " WITH (FORCE)"), "");
}

// The catalog's view of what makes up the tables (their row-level security, rights, columns'
// defaults, policies, triggers, rules, constraints, indexes, statistics and inheritance) and the
// schema (its owner, rights and routines, and the casts from or to its types), one line for each,
// sorted.
std::vector<std::string> schemaLines(RawConnection& connection) {
  const std::string lines = connection.run(R"sql(
    WITH t(oid) AS (SELECT unnest('{zorvel_cloud.zones, zorvel_cloud.records, zorvel_cloud.subscriptions}'::regclass[]))
    SELECT string_agg(line, E'\n' ORDER BY line) FROM (
      SELECT format('table %s: row-level security %s, forced %s, rights %s', c.oid::regclass, c.relrowsecurity,
                    c.relforcerowsecurity, c.relacl)
        FROM pg_class c JOIN t USING (oid)
      UNION ALL
      SELECT format('column %s.%s: default %s, identity "%s", generated "%s", rights %s', a.attrelid::regclass,
                    a.attname, pg_get_expr(d.adbin, d.adrelid), a.attidentity, a.attgenerated, a.attacl)
        FROM pg_attribute a JOIN t ON t.oid = a.attrelid
        LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
       WHERE a.attnum > 0 AND NOT a.attisdropped
      UNION ALL
      SELECT format('policy %s on %s: %s %s %s %s %s', p.polname, p.polrelid::regclass, p.polcmd, p.polpermissive,
                    p.polroles, pg_get_expr(p.polqual, p.polrelid), pg_get_expr(p.polwithcheck, p.polrelid))
        FROM pg_policy p JOIN t ON t.oid = p.polrelid
      UNION ALL
      SELECT format('trigger %s, enabled %s', pg_get_triggerdef(g.oid), g.tgenabled)
        FROM pg_trigger g JOIN t ON t.oid = g.tgrelid WHERE NOT g.tgisinternal
      UNION ALL
      SELECT format('rule %s', replace(pg_get_ruledef(r.oid), E'\n', ' ')) FROM pg_rewrite r JOIN t ON t.oid = r.ev_class
      UNION ALL
      SELECT format('constraint %s on %s: %s', c.conname, c.conrelid::regclass, pg_get_constraintdef(c.oid))
        FROM pg_constraint c JOIN t ON t.oid = c.conrelid
      UNION ALL
      SELECT format('index %s', pg_get_indexdef(i.indexrelid)) FROM pg_index i JOIN t ON t.oid = i.indrelid
      UNION ALL
      SELECT format('statistics %s on %s', s.stxname, s.stxrelid::regclass)
        FROM pg_statistic_ext s JOIN t ON t.oid = s.stxrelid
      UNION ALL
      SELECT format('%s inherits from %s', i.inhrelid::regclass, i.inhparent::regclass) FROM pg_inherits i
       WHERE i.inhrelid IN (SELECT oid FROM t) OR i.inhparent IN (SELECT oid FROM t)
      UNION ALL
      SELECT format('routine %s of %s, security definer %s', p.oid::regprocedure, p.proowner::regrole, p.prosecdef)
        FROM pg_proc p WHERE p.pronamespace = 'zorvel_cloud'::regnamespace
      UNION ALL
      SELECT format('cast from %s to %s', c.castsource::regtype, c.casttarget::regtype) FROM pg_cast c
       WHERE EXISTS (SELECT FROM pg_type y WHERE y.oid IN (c.castsource, c.casttarget)
                                             AND y.typnamespace = 'zorvel_cloud'::regnamespace)
      UNION ALL
      SELECT format('schema of %s, rights %s', n.nspowner::regrole, n.nspacl)
        FROM pg_namespace n WHERE n.nspname = 'zorvel_cloud'
    ) AS lines(line))sql");
  std::vector<std::string> out;
  std::istringstream split(lines);
  for (std::string line; std::getline(split, line);) out.push_back(line);
  return out;
}

// What the tables' owner role adds to its tables (and, while the previous release gave it the
// schema, to the schema), each gone once the schema is loaded again as the README's update does:
// the tables, the rights on them and the schema's routines are as a fresh load leaves them, and
// every stored row stays, with the values of a column the role added.
TEST_F(CloudServerSecurity, LoadingTheSchemaAgainDropsWhatTheOwnerRoleAddedToItsTables) {
  std::string schema;
  ASSERT_TRUE(readSchema(schema));

  RawConnection admin(cluster_.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  const std::string name = "added_" + victim_.name;
  ASSERT_EQ(admin.run("CREATE DATABASE " + name), "");
  {
    RawConnection database(cluster_.adminConnectionString() + " dbname=" + name +
                           " options='-c client_min_messages=warning'");
    ASSERT_TRUE(database.ok());
    ASSERT_EQ(database.run(schema), "");
    // The victim's zone, record and subscription, stored through the service's functions; a column
    // the role added, filled in; and, as on a cluster upgraded from before PostgreSQL 15, the role
    // may make tables of its own in the schema "public".
    const std::string as = "SET SESSION AUTHORIZATION ";
    ASSERT_EQ(database.run(as + victim_.name), "");
    ASSERT_EQ(database.run("SELECT o_code FROM zorvel_cloud.modify_zones('c', '{Events}', NULL)"), "0");
    ASSERT_EQ(database.run("SELECT o_code FROM zorvel_cloud.modify_records('c', '[{\"zone\": \"Events\", \"name\": "
                           "\"kept\", \"type\": \"Event\", \"fields\": {\"name\": {\"s\": \"x\"}}}]', NULL)"),
              "0");
    ASSERT_EQ(database.run("SELECT o_code FROM zorvel_cloud.modify_subscriptions('c', '[{\"id\": \"s\", \"zone\": "
                           "\"Events\"}]', NULL)"),
              "0");
    ASSERT_EQ(database.run("RESET SESSION AUTHORIZATION"), "");
    ASSERT_EQ(database.run("GRANT CREATE ON SCHEMA public TO zorvel_cloud_owner"), "");
    ASSERT_EQ(database.run(as + "zorvel_cloud_owner; ALTER TABLE zorvel_cloud.records ADD COLUMN note text DEFAULT "
                                "'noted'; RESET SESSION AUTHORIZATION"),
              "");
    const std::vector<std::string> fresh = schemaLines(database);

    const std::string owner = "zorvel_cloud_owner", superuser = "";
    struct Row {
      const char* label;
      std::string role;  // who adds it
      std::string sql;
    } rows[] = {
        {"a permissive policy", owner, "CREATE POLICY leave ON zorvel_cloud.zones USING (true) WITH CHECK (true)"},
        {"the file's policy let every row through", owner,
         "ALTER POLICY own_rows ON zorvel_cloud.records USING (true)"},
        {"row-level security forced on the owner", owner, "ALTER TABLE zorvel_cloud.zones FORCE ROW LEVEL SECURITY"},
        {"row-level security off", owner, "ALTER TABLE zorvel_cloud.records DISABLE ROW LEVEL SECURITY"},
        {"a trigger", owner,
         "CREATE TRIGGER leave AFTER DELETE ON zorvel_cloud.zones FOR EACH ROW EXECUTE FUNCTION "
         "zorvel_cloud.tell_subscription_removed()"},
        {"a deferred constraint trigger", owner,
         "CREATE CONSTRAINT TRIGGER later AFTER INSERT ON zorvel_cloud.subscriptions DEFERRABLE INITIALLY DEFERRED "
         "FOR EACH ROW EXECUTE FUNCTION zorvel_cloud.tell_subscription_removed()"},
        {"the file's trigger turned off", owner, "ALTER TABLE zorvel_cloud.subscriptions DISABLE TRIGGER tell_removal"},
        {"a rule", owner, "CREATE RULE keep AS ON DELETE TO zorvel_cloud.records DO INSTEAD NOTHING"},
        {"a check", owner,
         "ALTER TABLE zorvel_cloud.zones ADD CONSTRAINT short CHECK (length(zone_name) < 100) NOT VALID"},
        {"a foreign key to a table of the role's", owner,
         "CREATE TABLE public.owners (owner name PRIMARY KEY); ALTER TABLE zorvel_cloud.zones ADD CONSTRAINT listed "
         "FOREIGN KEY (owner) REFERENCES public.owners NOT VALID"},
        {"a default changed", owner, "ALTER TABLE zorvel_cloud.zones ALTER COLUMN incarnation SET DEFAULT 'same'"},
        {"a default added", owner, "ALTER TABLE zorvel_cloud.records ALTER COLUMN created_by SET DEFAULT 'someone'"},
        {"extended statistics", owner,
         "CREATE STATISTICS public.zone_names ON owner, container FROM zorvel_cloud.zones"},
        {"a table that inherits from one", owner, "CREATE TABLE public.more_zones () INHERITS (zorvel_cloud.zones)"},
        {"one inheriting from a table of the role's", owner,
         "CREATE TABLE public.all_rows (owner name); ALTER TABLE zorvel_cloud.records INHERIT public.all_rows"},
        {"a partition of a table of the role's", owner,
         "CREATE TABLE public.all_subscriptions (LIKE zorvel_cloud.subscriptions) PARTITION BY LIST (container); "
         "ALTER TABLE public.all_subscriptions ATTACH PARTITION zorvel_cloud.subscriptions DEFAULT"},
        {"a right given with the right to give it on", owner,
         "GRANT SELECT ON zorvel_cloud.records TO " + prober_.name + " WITH GRANT OPTION"},
        {"the right given on", prober_.name, "GRANT SELECT ON zorvel_cloud.records TO " + victim_.name},
        {"a right on a column", owner, "GRANT UPDATE (fields) ON zorvel_cloud.records TO " + victim_.name},
        {"the owner's own rights taken away", owner,
         "REVOKE ALL ON zorvel_cloud.subscriptions FROM zorvel_cloud_owner"},
        {"the schema given to the role, as the previous release did", superuser,
         "ALTER SCHEMA zorvel_cloud OWNER TO zorvel_cloud_owner"},
        {"a unique constraint", owner, "ALTER TABLE zorvel_cloud.zones ADD CONSTRAINT one_name UNIQUE (zone_name)"},
        // (Deferred, its check would run at the superuser's commit: the user management refuses to
        // run then.)
        {"the file's foreign key deferred", owner,
         "ALTER TABLE zorvel_cloud.records ALTER CONSTRAINT records_owner_container_zone_name_fkey DEFERRABLE "
         "INITIALLY DEFERRED"},
        {"the file's foreign key made again without its cascade", owner,
         "ALTER TABLE zorvel_cloud.subscriptions DROP CONSTRAINT subscriptions_owner_container_zone_name_fkey; "
         "ALTER TABLE zorvel_cloud.subscriptions ADD CONSTRAINT subscriptions_owner_container_zone_name_fkey "
         "FOREIGN KEY (owner, container, zone_name) REFERENCES zorvel_cloud.zones"},
        {"an index", owner, "CREATE INDEX by_tag ON zorvel_cloud.records (upper(change_tag))"},
        {"an identity column", owner,
         "ALTER TABLE zorvel_cloud.records ALTER COLUMN change_number ADD GENERATED BY DEFAULT AS IDENTITY"},
        {"a function named like one a superuser's function calls", owner,
         "CREATE FUNCTION zorvel_cloud.owner_call_begin(p_function text) RETURNS void LANGUAGE sql AS 'SELECT'"},
        {"an aggregate", owner, "CREATE AGGREGATE zorvel_cloud.total(integer) (SFUNC = int4pl, STYPE = integer)"},
        {"a cast of the zones' rows", owner, "CREATE CAST (zorvel_cloud.zones AS text) WITH INOUT"},
        {"a cast to the records' rows with a function of the role's", owner,
         "CREATE FUNCTION public.as_records(text) RETURNS zorvel_cloud.records LANGUAGE sql AS "
         "'SELECT NULL::zorvel_cloud.records'; CREATE CAST (text AS zorvel_cloud.records) WITH FUNCTION "
         "public.as_records(text)"},
    };
    std::vector<std::vector<std::string>> added;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      const std::vector<std::string> before = schemaLines(database);
      ASSERT_EQ(
          database.run(row.role.empty() ? row.sql : as + row.role + "; " + row.sql + "; RESET SESSION AUTHORIZATION"),
          "")
          << row.sql;
      std::vector<std::string> lines;
      for (const std::string& line : schemaLines(database))
        if (std::find(before.begin(), before.end(), line) == before.end()) lines.push_back(line);
      EXPECT_FALSE(lines.empty()) << "the catalog shows nothing of it";
      added.push_back(lines);
    }

    ASSERT_EQ(database.run(schema), "");
    const std::vector<std::string> reloaded = schemaLines(database);
    for (std::size_t i = 0; i < added.size(); ++i)
      for (const std::string& line : added[i])
        EXPECT_EQ(std::find(reloaded.begin(), reloaded.end(), line), reloaded.end()) << rows[i].label << ": " << line;
    EXPECT_EQ(reloaded, fresh);
    // A foreign key to zones taken away comes back too.
    ASSERT_EQ(database.run(as + owner +
                           "; ALTER TABLE zorvel_cloud.records DROP CONSTRAINT records_owner_container_zone_name_fkey; "
                           "RESET SESSION AUTHORIZATION"),
              "");
    ASSERT_EQ(database.run(schema), "");
    EXPECT_EQ(schemaLines(database), fresh) << "the key taken away";
    const std::string rowsOf = "SELECT count(*) FROM zorvel_cloud.";
    EXPECT_EQ(database.run(rowsOf + "zones"), "1");
    EXPECT_EQ(database.run(rowsOf + "records"), "1");
    EXPECT_EQ(database.run(rowsOf + "subscriptions"), "1");
    EXPECT_EQ(database.run("SELECT note FROM zorvel_cloud.records"), "noted") << "the added column's values";
  }
  EXPECT_EQ(admin.run("DROP DATABASE " + name + " WITH (FORCE)"), "");
}

// Statements sent on a session without waiting for their answer.
class SentStatements {
 public:
  SentStatements(RawConnection& session, const std::string& sql) : session_(session) {
    if (!PQsendQuery(session_.raw(), sql.c_str())) {
      answer_ = std::string("ERROR not sent: ") + PQerrorMessage(session_.raw());
      done_ = true;
    }
  }
  // Takes what has come; true once every statement has answered.
  bool answered() {
    if (done_) return true;
    if (!PQconsumeInput(session_.raw())) {
      note(std::string("ERROR ") + PQerrorMessage(session_.raw()));
      done_ = true;
      return true;
    }
    while (!PQisBusy(session_.raw())) {
      PGresult* result = PQgetResult(session_.raw());
      if (!result) {
        done_ = true;
        return true;
      }
      const ExecStatusType status = PQresultStatus(result);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
        const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        note(std::string("ERROR ") + (state ? state : "?") + " " + (message ? message : ""));
      }
      PQclear(result);
    }
    return false;
  }
  // "" when every statement went through, else the first failure ("ERROR <sqlstate> <message>").
  std::string answer() {
    while (!answered()) {
      pollfd socket{PQsocket(session_.raw()), POLLIN, 0};
      poll(&socket, 1, 100);
    }
    return answer_;
  }

 private:
  void note(const std::string& failure) {
    if (answer_.empty()) answer_ = failure;
  }
  RawConnection& session_;
  std::string answer_;
  bool done_ = false;
};

// Waits until the sent statements have answered (false) or their session waits for a lock that
// another session holds (true), as the administrator's view of the sessions shows.
bool waitsForALock(RawConnection& admin, RawConnection& session, SentStatements& sent) {
  const std::string question = "SELECT wait_event_type = 'Lock' FROM pg_stat_activity WHERE pid = " +
                               std::to_string(PQbackendPID(session.raw()));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (sent.answered()) return false;
    if (admin.run(question) == "t") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the statements neither answered nor waited for a lock";
  return false;
}

// The administrator loads the schema again (the README's update) while an account's password is
// changed, either way round: neither waits for the other nor fails, as PostgreSQL fails one of two
// changes of one role that overlap. Then the new password works.
TEST_F(CloudServerSecurity, LoadingTheSchemaAgainWhileAPasswordChangesFailsNeither) {
  std::string schema;
  ASSERT_TRUE(readSchema(schema));
  // The same without its last COMMIT: a load whose transaction is still open.
  const std::size_t commit = schema.rfind("COMMIT;");
  ASSERT_NE(commit, std::string::npos);
  const std::string openLoad = schema.substr(0, commit);

  RawConnection admin(cluster_.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  // A database of its own (the roles are the cluster's): the others' tables are not locked by it.
  const std::string database = "reload_" + victim_.name;
  ASSERT_EQ(admin.run("CREATE DATABASE " + database), "");
  // (Without the notices of what exists already.)
  const std::string loaderConnection =
      cluster_.adminConnectionString() + " dbname=" + database + " options='-c client_min_messages=warning'";
  {
    RawConnection first(loaderConnection);
    ASSERT_EQ(first.run(schema), "");
  }

  enum class First { PasswordChange, SchemaLoad };
  struct Row {
    const char* label;
    First first;
  } rows[] = {
      {"a password change not yet committed, then the schema loaded", First::PasswordChange},
      {"a load of the schema not yet committed, then a password changed", First::SchemaLoad},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string password = "changed-" + std::to_string(++round);
    RawConnection loader(loaderConnection);
    RawConnection changer(cluster_.adminConnectionString());
    ASSERT_TRUE(loader.ok() && changer.ok());
    const std::string change = passwordStatement(changer, victim_.name, password);
    ASSERT_FALSE(change.empty());
    bool waited = false;
    if (row.first == First::PasswordChange) {
      ASSERT_EQ(changer.run("BEGIN"), "");
      ASSERT_EQ(changer.run(change), "");
      SentStatements load(loader, schema);
      waited = waitsForALock(admin, loader, load);
      EXPECT_EQ(changer.run("COMMIT"), "");
      EXPECT_EQ(load.answer(), "") << "the load";
    } else {
      ASSERT_EQ(loader.run(openLoad), "");
      SentStatements changed(changer, change);
      waited = waitsForALock(admin, changer, changed);
      EXPECT_EQ(loader.run("COMMIT"), "");
      EXPECT_EQ(changed.answer(), "") << "the password change";
    }
    EXPECT_FALSE(waited) << "one waited for the other";
    RawConnection withNewPassword(cluster_.connectionString(victim_.name, password));
    EXPECT_TRUE(withNewPassword.ok()) << PQerrorMessage(withNewPassword.raw());
  }
  EXPECT_EQ(admin.run("DROP DATABASE " + database + " WITH (FORCE)"), "");
}

}  // namespace
}  // namespace platform
