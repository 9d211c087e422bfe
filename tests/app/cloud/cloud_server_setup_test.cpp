// The README's set-up of a cloud server, as written: its commands, read from README.md, run against
// a fresh PostgreSQL cluster as a distribution leaves one (the environment points psql at it, as
// the server's own socket would), then two instances of the application sync through the account
// the commands made, with the setting the README shows. Also what the README says of access,
// limits, a new password and a removed account, and the user management on a cluster of its own.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/cloud/cloud_sync_support.h"

namespace zorvel::test {
namespace {

// A block of commands: "<!-- zorvel-server: NAME (WHO) -->" and the fenced block right after it.
struct Block {
  std::string who;
  std::string text;
};

std::map<std::string, Block> readmeBlocks() {
  std::ifstream file(ZORVEL_README_FILE);
  std::stringstream text;
  text << file.rdbuf();
  const std::string readme = text.str();
  static const std::regex block(R"(<!-- zorvel-server: ([a-z]+) \(([^)]*)\) -->\n```[a-z]*\n([\s\S]*?)```\n)");
  std::map<std::string, Block> blocks;
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), block); it != std::sregex_iterator(); ++it)
    blocks[(*it)[1]] = {(*it)[2], (*it)[3]};
  return blocks;
}

// The groups of each match of `pattern` in `text`, in order.
std::vector<std::vector<std::string>> matches(const std::string& text, const std::string& pattern) {
  std::vector<std::vector<std::string>> out;
  const std::regex expression(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it)
    out.emplace_back(it->begin() + 1, it->end());
  return out;
}

// The groups of the only match of `pattern` in `text`; none when there is not exactly one.
std::vector<std::string> match(const std::string& text, const std::string& pattern) {
  auto all = matches(text, pattern);
  return all.size() == 1 ? all[0] : std::vector<std::string>();
}

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A cluster of the test's own, as a distribution's package leaves one (cluster.sh start-bare).
class ServerSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    info_ = dir.file("cluster.info");
    const int status = std::system(("bash " + shellQuoted(ZORVEL_CLOUD_CLUSTER_SCRIPT) + " start-bare " +
                                    shellQuoted(info_) + " >" + shellQuoted(dir.file("cluster.log")) + " 2>&1")
                                       .c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "PostgreSQL is not installed";
    ASSERT_EQ(status, 0) << fileText(dir.file("cluster.log"));
    std::ifstream file(info_);
    for (std::string line; std::getline(file, line);)
      if (auto eq = line.find('='); eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
    ASSERT_FALSE(values_["port"].empty());
    started_ = true;
    // The home of the user postgres, where the README has the schema copied.
    home_ = dir.path() / "postgres";
    std::filesystem::create_directories(home_);
    std::filesystem::copy_file(ZORVEL_CLOUD_SCHEMA_FILE, home_ / "schema.sql");
    if (geteuid() == 0) {
      std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
      ASSERT_EQ(std::system(("chown -R postgres: " + shellQuoted(home_.string())).c_str()), 0);
    }
  }
  void TearDown() override {
    if (started_)
      std::system(("bash " + shellQuoted(ZORVEL_CLOUD_CLUSTER_SCRIPT) + " stop " + shellQuoted(info_)).c_str());
  }

  static std::string fileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Runs the block's commands as the user postgres would, in its home, against this cluster (the
  // cluster's owner, when the test runs as root); true when they all succeeded. Their output is in
  // <name>.log there.
  bool runAsPostgres(const std::string& name, const std::string& commands) {
    const std::string script = (home_ / (name + ".sh")).string();
    std::ofstream(script) << commands;
    const std::string log = (home_ / (name + ".log")).string();
    const std::string environment = "env -i PATH=/usr/bin:/bin HOME=" + shellQuoted(home_.string()) +
                                    " PGHOST=" + shellQuoted(values_["socket"]) + " PGPORT=" + values_["port"] +
                                    " PGUSER=postgres bash -e -o pipefail " + shellQuoted(script);
    const std::string owner = geteuid() == 0 ? "runuser -u postgres -- " : "";
    const int status = std::system(
        ("cd " + shellQuoted(home_.string()) + " && " + owner + environment + " >" + shellQuoted(log) + " 2>&1")
            .c_str());
    if (status != 0) ADD_FAILURE() << name << " failed:\n" << commands << "\n" << fileText(log);
    return status == 0;
  }

  // The answer of the superuser's query on the database, over the socket.
  std::string asSuperuser(const std::string& sql, const std::string& database = "zorvel") {
    platform::cloudtest::RawConnection connection("host=" + values_["socket"] + " port=" + values_["port"] +
                                                  " user=postgres dbname=" + database);
    EXPECT_TRUE(connection.ok()) << PQerrorMessage(connection.raw());
    return connection.run(sql);
  }

  // libpq's "host" and "port" of this cluster.
  std::string server() { return "host=" + values_["host"] + " port=" + values_["port"]; }

  // The README's setting for a computer, with this cluster for the server.
  std::string onThisServer(const std::string& setting) {
    std::string out = setting;
    const std::string server = "host=sync.example.org";
    out.replace(out.find(server), server.size(), this->server());
    return out;
  }

  bool restart() {
    return std::system(("bash " + shellQuoted(ZORVEL_CLOUD_CLUSTER_SCRIPT) + " restart " + shellQuoted(info_) + " >>" +
                        shellQuoted(dir.file("cluster.log")) + " 2>&1")
                           .c_str()) == 0;
  }

  TempDir dir;
  std::filesystem::path home_;

 private:
  std::string info_;
  std::map<std::string, std::string> values_;
  bool started_ = false;
};

TEST_F(ServerSetup, TheReadmesCommandsMakeAServerThatTwoInstancesSyncThrough) {
  auto blocks = readmeBlocks();
  for (const char* name :
       {"install", "copy", "database", "access", "settings", "restart", "setting", "password", "remove"})
    ASSERT_TRUE(blocks.count(name)) << "README.md has no block \"" << name << "\"";
  // What the test stands in for: as root, the package (this cluster) and its restart; from the
  // computer, the copy of the schema into the home of postgres (made by the set-up).
  EXPECT_EQ(blocks["install"].who, "as root");
  EXPECT_EQ(blocks["install"].text, "apt install postgresql\n");
  EXPECT_EQ(blocks["copy"].who, "on your computer");
  EXPECT_EQ(blocks["copy"].text, "scp platform/cloud/server/schema.sql root@sync.example.org:~postgres/\n");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(ZORVEL_README_FILE).parent_path() /
                                      "platform/cloud/server/schema.sql"))
      << "the path the copy names, in the checkout";
  EXPECT_EQ(blocks["restart"].who, "as root");
  EXPECT_EQ(blocks["restart"].text, "systemctl restart postgresql\n");

  for (const char* name : {"database", "access", "settings"}) {
    EXPECT_EQ(blocks[name].who, "as postgres") << name;
    ASSERT_TRUE(runAsPostgres(name, blocks[name].text));
  }
  ASSERT_TRUE(restart());
  for (const char* setting : {"max_connections", "superuser_reserved_connections"}) {
    const auto set = match(blocks["settings"].text, std::string(setting) + " = ([0-9]+)");
    ASSERT_EQ(set.size(), 1u) << setting;
    EXPECT_EQ(asSuperuser(std::string("SHOW ") + setting, "postgres"), set[0]) << setting;
  }

  // The accounts the commands made, and the setting of the first.
  const auto accounts = matches(blocks["database"].text, R"(add_user\('([^']+)', '([^']+)'\))");
  ASSERT_EQ(accounts.size(), 2u);
  const std::vector<std::string>& alice = accounts[0];
  const std::vector<std::string>& bob = accounts[1];
  const std::string setting = blocks["setting"].text.substr(0, blocks["setting"].text.find('\n'));
  EXPECT_NE(setting.find("user=" + alice[0] + " password=" + alice[1]), std::string::npos) << setting;
  const std::string account = onThisServer(setting);
  {
    Instance a(dir.path() / "a", account);
    Instance b(dir.path() / "b", account);
    ASSERT_TRUE(startBothConfigured(a, b));
    ASSERT_TRUE(waitUntil([&] { return a.container->isListeningForPushes() && b.container->isListeningForPushes(); }));
    const std::string fromA = addActiveEvent(a, "Set up from the README");
    EXPECT_TRUE(waitUntil([&] { return b.event(fromA) != nullptr; })) << "A's event did not reach B";
    const std::string fromB = addActiveEvent(b, "And back");
    EXPECT_TRUE(waitUntil([&] { return a.event(fromB) != nullptr; })) << "B's event did not reach A";
  }

  // The accounts reach their database over TLS only, and no other database.
  struct Access {
    const char* label;
    std::string connectionString;
    bool lets;
  };
  const std::string bobsAccount =
      onThisServer("host=sync.example.org dbname=zorvel user=" + bob[0] + " password=" + bob[1]);
  const Access accesses[] = {
      {"the setting", account, true},
      {"the second account", bobsAccount, true},
      {"without TLS", account + " sslmode=disable", false},
      {"another database", account + " dbname=postgres", false},
      {"another database, as the second account", bobsAccount + " dbname=template1", false},
  };
  for (const Access& access : accesses) {
    platform::cloudtest::RawConnection connection(access.connectionString);
    EXPECT_EQ(connection.ok(), access.lets) << access.label << ": " << PQerrorMessage(connection.raw());
  }
  // The second account has stored something.
  platform::cloudtest::makeZone(
      platform::CloudContainer::createWithConnectionString("test.container", bobsAccount)->privateCloudDatabase(),
      "Events");
  EXPECT_EQ(asSuperuser("SELECT count(*) FROM zorvel_cloud.zones WHERE owner = '" + bob[0] + "'"), "1");

  // A new password: the old one no longer lets in, the new one does.
  const auto renewed = match(blocks["password"].text, R"(set_password\('([^']+)', '([^']+)'\))");
  ASSERT_EQ(renewed.size(), 2u);
  EXPECT_EQ(renewed[0], alice[0]);
  ASSERT_TRUE(runAsPostgres("password", blocks["password"].text));
  EXPECT_FALSE(platform::cloudtest::RawConnection(account).ok());
  std::string mended = account;
  mended.replace(mended.find("password=" + alice[1]), ("password=" + alice[1]).size(), "password=" + renewed[1]);
  EXPECT_TRUE(platform::cloudtest::RawConnection(mended).ok());

  // A removed account: its sessions end, it lets in no more, and nothing it stored is left.
  const auto removed = match(blocks["remove"].text, R"(remove_user\('([^']+)'\))");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], bob[0]);
  platform::cloudtest::RawConnection open(bobsAccount);
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(runAsPostgres("remove", blocks["remove"].text));
  EXPECT_NE(open.run("SELECT 1"), "1") << "its session goes on";
  EXPECT_FALSE(platform::cloudtest::RawConnection(bobsAccount).ok());
  EXPECT_EQ(asSuperuser("SELECT count(*) FROM zorvel_cloud.zones WHERE owner = '" + bob[0] + "'"), "0");
  EXPECT_EQ(asSuperuser("SELECT count(*) FROM pg_roles WHERE rolname = '" + bob[0] + "'"), "0");
  // The first account is untouched.
  EXPECT_EQ(asSuperuser("SELECT count(*) FROM zorvel_cloud.records WHERE owner = '" + alice[0] + "'"), "2");
}

// A user whose role was dropped by hand (without remove_user) left its rows under its name: a new
// user of that name is refused until they are removed, and then starts with nothing. The user
// management refuses roles that are no users of the service. (On a cluster of its own: a role
// dropped while the schema is loaded elsewhere in the cluster would meet that load's changes of
// every user's role.)
TEST_F(ServerSetup, ANewUserNeverGetsTheRowsOfAnEarlierOneOfTheSameName) {
  ASSERT_TRUE(runAsPostgres("schema", "createdb zorvel\npsql -d zorvel -v ON_ERROR_STOP=1 -f schema.sql\n"));
  const std::string name = "carol";
  ASSERT_EQ(asSuperuser("SELECT zorvel_cloud.add_user('" + name + "', 'first')"), "");
  {
    auto database = platform::CloudContainer::createWithConnectionString(
                        "test.container", server() + " dbname=zorvel user=" + name + " password=first")
                        ->privateCloudDatabase();
    platform::cloudtest::makeZone(database, "Events");
    auto kept = platform::cloudtest::newRecord("secret");
    kept->setObject(platform::Value("carol's"), "name");
    ASSERT_EQ(platform::cloudtest::modify(database, {kept, platform::cloudtest::newRecord("gone")}).error, nullptr);
    ASSERT_EQ(platform::cloudtest::modify(database, {}, {platform::cloudtest::newRecord("gone")->recordID()}).error,
              nullptr);
  }
  struct Step {
    const char* label;
    std::string sql;
    std::string answer;
  } steps[] = {
      {"the role dropped by hand",
       "SELECT count(pg_terminate_backend(pid, 10000)) >= 0 FROM pg_stat_activity WHERE usename = '" + name +
           "'; DROP ROLE " + name,
       ""},
      {"its rows stay", "SELECT count(*) FROM zorvel_cloud.records WHERE owner = '" + name + "'", "2"},
      {"a new user of the name is refused", "SELECT zorvel_cloud.add_user('" + name + "', 'again')", "ERROR P0001"},
      {"and not made", "SELECT count(*) FROM pg_roles WHERE rolname = '" + name + "'", "0"},
      {"a password for no user", "SELECT zorvel_cloud.set_password('" + name + "', 'x')", "ERROR 42704"},
      {"a password for a role that is no user", "SELECT zorvel_cloud.set_password('postgres', 'x')", "ERROR 42704"},
      {"a role that is no user is not removed", "CALL zorvel_cloud.remove_user('postgres')", "ERROR 42704"},
      {"a name of nothing is not removed", "CALL zorvel_cloud.remove_user('" + name + "_never')", "ERROR 42704"},
      {"the rows of the dropped one are removed", "CALL zorvel_cloud.remove_user('" + name + "')", ""},
      {"none are left", "SELECT count(*) FROM zorvel_cloud.zones WHERE owner = '" + name + "'", "0"},
      {"now the name may be used again", "SELECT zorvel_cloud.add_user('" + name + "', 'again')", ""},
  };
  for (const Step& step : steps) EXPECT_EQ(asSuperuser(step.sql), step.answer) << step.label;
  platform::cloudtest::RawConnection again(server() + " dbname=zorvel user=" + name + " password=again");
  ASSERT_TRUE(again.ok()) << PQerrorMessage(again.raw());
  EXPECT_EQ(again.run("SELECT count(*) FROM zorvel_cloud.fetch_zones('test.container', NULL)"), "0");
  EXPECT_EQ(again.run("SELECT o_code FROM zorvel_cloud.fetch_records('test.container', "
                      "'[{\"zone\":\"Events\",\"name\":\"secret\"}]')"),
            "26");
}

}  // namespace
}  // namespace zorvel::test
