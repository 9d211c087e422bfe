// The README's set-up of a cloud server, as written: its commands, read from README.md, run at a
// terminal against a fresh PostgreSQL cluster as a distribution leaves one (the environment points
// psql at its socket, as the server's own socket would; its port, never 5432, the commands learn
// from the README's step for another port), the test typing the passwords psql asks for; then
// two instances of the application sync through the account the commands made, with the setting
// the README shows. Also what the README says of access, limits, a new password and a removed
// account, the user management on a cluster of its own, and what the schema's owner role cannot
// make that user management run.

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/cloud/cloud_desktop_notifications.h"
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
  static const std::regex block(R"(<!-- zorvel-server: ([a-z-]+) \(([^)]*)\) -->\n```[a-z]*\n([\s\S]*?)```\n)");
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

  // The README's step that aims the commands at a port other than 5432, with this cluster's port
  // for the README's example; empty (a failure) when the README has none.
  std::string portStep() {
    auto blocks = readmeBlocks();
    const auto port = match(blocks["port"].text, R"(^export PGPORT=([0-9]+)\n$)");
    if (port.size() != 1) {
      ADD_FAILURE() << "README.md has no step that aims the commands at another port: " << blocks["port"].text;
      return "";
    }
    std::string step = blocks["port"].text;
    step.replace(step.find(port[0]), port[0].size(), values_["port"]);
    return step;
  }

  // Runs the block's commands as the user postgres would at a terminal, in its home, against this
  // cluster (the cluster's owner, when the test runs as root), after the README's step for a port
  // other than 5432: they reach the cluster through that alone. True when they all succeeded. At
  // each of psql's password prompts it types the password `passwords` holds for that account. What
  // the terminal showed is in <name>.log there.
  bool runAsPostgres(const std::string& name, const std::string& commands,
                     const std::map<std::string, std::string>& passwords = {}) {
    const std::string port = portStep();
    if (port.empty()) return false;
    const std::string script = (home_ / (name + ".sh")).string();
    std::ofstream(script) << port << commands;
    const std::string environment = "env -i PATH=/usr/bin:/bin HOME=" + shellQuoted(home_.string()) +
                                    " PGHOST=" + shellQuoted(values_["socket"]) +
                                    " PGUSER=postgres bash -e -o pipefail " + shellQuoted(script);
    const std::string owner = geteuid() == 0 ? "runuser -u postgres -- " : "";
    const std::string command = "cd " + shellQuoted(home_.string()) + " && " + owner + environment;
    int terminal = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, &size);
    if (child < 0) {
      ADD_FAILURE() << "no terminal: " << std::strerror(errno);
      return false;
    }
    if (child == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    static const std::regex prompt(R"re(Enter new password for user "([^"]*)": |Enter it again: )re");
    std::string shown;
    std::size_t answered = 0;
    std::string typed;
    std::string fault;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (fault.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{terminal, POLLIN, 0};
      const int polled = left.count() > 0 ? poll(&ready, 1, int(left.count())) : 0;
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) {
        fault = "no end within two minutes";
        break;
      }
      char buffer[4096];
      const ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n <= 0) break;  // every process of the session has closed the terminal
      shown.append(buffer, std::size_t(n));
      std::smatch found;
      while (fault.empty() &&
             std::regex_search(shown.cbegin() + std::ptrdiff_t(answered), shown.cend(), found, prompt)) {
        answered += std::size_t(found.position(0) + found.length(0));
        if (found[1].matched) {
          const auto password = passwords.find(found[1]);
          if (password == passwords.end())
            fault = "a password asked for an account the test has none for";
          else
            typed = password->second;
        }
        const std::string line = typed + "\n";
        if (fault.empty() && write(terminal, line.data(), line.size()) != ssize_t(line.size()))
          fault = "the terminal took no password";
      }
    }
    if (!fault.empty()) kill(-child, SIGKILL);
    close(terminal);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::ofstream(home_ / (name + ".log")) << shown;
    const bool succeeded = fault.empty() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!succeeded)
      ADD_FAILURE() << name << " failed" << (fault.empty() ? "" : ": " + fault) << ":\n" << commands << "\n" << shown;
    return succeeded;
  }

  // The superuser's session on the database, over the socket.
  std::string superuser(const std::string& database = "zorvel") {
    return "host=" + values_["socket"] + " port=" + values_["port"] + " user=postgres dbname=" + database;
  }

  // The answer of the superuser's query on the database.
  std::string asSuperuser(const std::string& sql, const std::string& database = "zorvel") {
    platform::cloudtest::RawConnection connection(superuser(database));
    EXPECT_TRUE(connection.ok()) << PQerrorMessage(connection.raw());
    return connection.run(sql);
  }

  // What the server logged.
  std::string serverLog() { return fileText(values_["folder"] + "/server.log"); }

  // The lines the terminal showed for the commands run as `name`, without their line ends.
  std::vector<std::string> terminalLines(const std::string& name) {
    std::istringstream shown(fileText((home_ / (name + ".log")).string()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(shown, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

  // libpq's "host" and "port" of this cluster.
  std::string server() { return "host=" + values_["host"] + " port=" + values_["port"]; }

  // The README's setting for a computer, with this cluster for the server: its port (never 5432
  // here) where the README says a port goes.
  std::string onThisServer(const std::string& setting) {
    std::ifstream file(ZORVEL_README_FILE);
    std::stringstream readme;
    readme << file.rdbuf();
    std::smatch example;
    const std::string text = readme.str();
    static const std::regex withPort(R"(`(host=sync\.example\.org) port=[0-9]+ dbname=zorvel)");
    if (!std::regex_search(text, example, withPort)) {
      ADD_FAILURE() << "README.md shows no setting with a port";
      return setting;
    }
    std::string out = setting;
    const std::string server = example[1];
    out.replace(out.find(server), server.size(), "host=" + values_["host"] + " port=" + values_["port"]);
    return out;
  }

  bool restart() {
    return std::system(("bash " + shellQuoted(ZORVEL_CLOUD_CLUSTER_SCRIPT) + " restart " + shellQuoted(info_) + " >>" +
                        shellQuoted(dir.file("cluster.log")) + " 2>&1")
                           .c_str()) == 0;
  }

  TempDir dir;
  // The user's settings folder, of the test's own (see CloudInstancesTest).
  ScopedEnvironment configHome{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  std::filesystem::path home_;

 private:
  std::string info_;
  std::map<std::string, std::string> values_;
  bool started_ = false;
};

// What the README's blocks that the test stands in for say, as written: as root, the package (the
// test's cluster), its restart and the firewall; the copy of the schema into the home of postgres
// (made by the set-up) through the user's own account, with no login as root (the placing is run
// by ThePlaceStepsLeaveTheSchemaToPostgres).
void expectTheStepsStoodInFor(std::map<std::string, Block>& blocks) {
  EXPECT_EQ(blocks["install"].who, "as root");
  EXPECT_EQ(blocks["install"].text, "apt install postgresql\n");
  EXPECT_EQ(blocks["copy"].who, "on your computer");
  EXPECT_EQ(blocks["copy"].text, "scp platform/cloud/server/schema.sql you@sync.example.org:\n");
  EXPECT_EQ(blocks["copy"].text.find("root@"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(ZORVEL_README_FILE).parent_path() /
                                      "platform/cloud/server/schema.sql"))
      << "the path the copy names, in the checkout";
  EXPECT_EQ(blocks["place"].who, "as you, on the server");
  EXPECT_EQ(blocks["place"].text.rfind("sudo ", 0), 0u) << blocks["place"].text;
  EXPECT_EQ(blocks["place-su"].who, "as you, on the server, without sudo");
  EXPECT_EQ(blocks["place-su"].text.rfind("su -c '", 0), 0u) << blocks["place-su"].text;
  EXPECT_EQ(blocks["restart"].who, "as root");
  EXPECT_EQ(blocks["restart"].text, "systemctl restart postgresql\n");
  EXPECT_EQ(blocks["firewall"].who, "as root");
  EXPECT_EQ(blocks["firewall"].text, "ufw allow 5432/tcp\n");
}

// The README's ways to place the schema into the home of postgres, with sudo and with su: each
// leaves it owned by postgres and its group, readable by all. Run as root here (sudo's part:
// what it runs as root).
TEST(ServerSchemaPlacing, ThePlaceStepsLeaveTheSchemaToPostgres) {
  if (geteuid() != 0) GTEST_SKIP() << "placing needs root";
  const passwd* postgres = getpwnam("postgres");
  if (!postgres) GTEST_SKIP() << "no user postgres";
  const group* postgresGroup = getgrnam("postgres");
  ASSERT_NE(postgresGroup, nullptr);
  auto blocks = readmeBlocks();
  const struct {
    const char* block;
    const char* asRoot;  // what the block runs as root
  } steps[] = {{"place", "sudo "}, {"place-su", ""}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.block);
    ASSERT_TRUE(blocks.count(step.block)) << "README.md has no block \"" << step.block << "\"";
    std::string command = blocks[step.block].text;
    ASSERT_EQ(command.rfind(step.asRoot, 0), 0u) << command;
    command.erase(0, std::strlen(step.asRoot));
    TempDir dir;
    const std::filesystem::path you = dir.path() / "you", home = dir.path() / "postgres";
    std::filesystem::create_directories(you);
    std::filesystem::create_directories(home);
    std::filesystem::copy_file(ZORVEL_CLOUD_SCHEMA_FILE, you / "schema.sql");
    const std::string into = "~postgres/";
    ASSERT_NE(command.find(into), std::string::npos) << command;
    // (Inside su's quotes: the test's folder has no character a shell would read.)
    command.replace(command.find(into), into.size(), (home / "").string());
    ASSERT_EQ(std::system(("cd " + shellQuoted(you.string()) + " && " + command).c_str()), 0) << command;
    struct stat placed {};
    ASSERT_EQ(stat((home / "schema.sql").c_str(), &placed), 0) << command;
    EXPECT_EQ(placed.st_uid, postgres->pw_uid);
    EXPECT_EQ(placed.st_gid, postgresGroup->gr_gid) << "the group";
    EXPECT_EQ(placed.st_mode & 07777, 0644u);
  }
}

// Before its first step, the README says once how to aim every step at a server whose PostgreSQL
// listens on a port other than 5432: a step for the shell of postgres (which every run of the
// README's commands here goes through), the firewall's line and the computers' setting.
TEST(ServerSetupReadme, TheStepsSayHowToReachAServerOnAnotherPort) {
  std::ifstream file(ZORVEL_README_FILE);
  std::stringstream text;
  text << file.rdbuf();
  const std::string readme = text.str();
  auto blocks = readmeBlocks();
  ASSERT_TRUE(blocks.count("port")) << "README.md has no block \"port\"";
  EXPECT_EQ(blocks["port"].who.rfind("as postgres", 0), 0u) << blocks["port"].who;
  const auto port = match(blocks["port"].text, R"(^export PGPORT=([0-9]+)\n$)");
  ASSERT_EQ(port.size(), 1u) << blocks["port"].text;
  EXPECT_NE(port[0], "5432");
  const std::size_t section = readme.find("### Setting up the server\n");
  const std::size_t step = readme.find("<!-- zorvel-server: port ");
  const std::size_t first = readme.find("<!-- zorvel-server: install ");
  ASSERT_NE(section, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(section, step);
  EXPECT_LT(step, first) << "the port is named after the first step";
  const std::string before = readme.substr(section, first - section);
  EXPECT_NE(before.find("5432"), std::string::npos) << "the port the steps reach otherwise";
  EXPECT_NE(before.find("`ufw allow " + port[0] + "/tcp`"), std::string::npos) << "the firewall's line";
  EXPECT_NE(before.find("`port=" + port[0] + "`"), std::string::npos) << "the computers' setting";
  EXPECT_NE(readme.find("`host=sync.example.org port=" + port[0] + " dbname=zorvel"), std::string::npos)
      << "the setting with a port";
  EXPECT_EQ(blocks["firewall"].text, "ufw allow 5432/tcp\n");
}

TEST_F(ServerSetup, TheReadmesCommandsMakeAServerThatTwoInstancesSyncThrough) {
  auto blocks = readmeBlocks();
  for (const char* name : {"port", "install", "copy", "place", "place-su", "database", "access", "settings", "tls",
                           "tls-on", "restart", "firewall", "setting", "password", "remove", "update"})
    ASSERT_TRUE(blocks.count(name)) << "README.md has no block \"" << name << "\"";
  expectTheStepsStoodInFor(blocks);

  // The accounts the commands make, and the setting of the first: at psql's prompts the test types
  // the first one's password the setting holds, and one of its own for the second.
  const auto accounts = matches(blocks["database"].text, R"(add_user\('([^']+)'\))");
  ASSERT_EQ(accounts.size(), 2u);
  const std::string alice = accounts[0][0];
  const std::string bob = accounts[1][0];
  const std::string setting = blocks["setting"].text.substr(0, blocks["setting"].text.find('\n'));
  const auto given = match(setting, R"(user=(\S+) password=(\S+))");
  ASSERT_EQ(given.size(), 2u) << setting;
  EXPECT_EQ(given[0], alice) << setting;
  const std::string alicesPassword = given[1];
  const std::string bobsPassword = "a-long-secret-the-test-gave-" + bob;
  const std::string renewedPassword = "a-new-secret-the-test-gave-" + alice;

  const std::string hba = asSuperuser("SHOW hba_file", "postgres");
  const std::string hbaAsInstalled = fileText(hba);
  ASSERT_FALSE(hbaAsInstalled.empty());
  for (const char* name : {"database", "access", "settings", "tls"}) {
    EXPECT_EQ(blocks[name].who, "as postgres") << name;
    ASSERT_TRUE(runAsPostgres(name, blocks[name].text, {{alice, alicesPassword}, {bob, bobsPassword}}));
  }
  // The access lines once more, as a person who is not sure they ran them: the file as installed
  // is kept once, and the lines are in once, at the top.
  const std::string hbaWithAccess = fileText(hba);
  ASSERT_TRUE(runAsPostgres("access-again", blocks["access"].text));
  EXPECT_EQ(fileText(hba + ".before-zorvel"), hbaAsInstalled);
  EXPECT_EQ(fileText(hba), hbaWithAccess);
  const auto accessLines = matches(hbaWithAccess, R"((?:^|\n)([^#\n]*\+zorvel_cloud_user[^\n]*))");
  EXPECT_EQ(accessLines.size(), 3u) << hbaWithAccess;
  EXPECT_EQ(hbaWithAccess.find(hbaAsInstalled), hbaWithAccess.size() - hbaAsInstalled.size()) << hbaWithAccess;
  // The TLS check prints "on", as on a server of Debian's package: no need for the steps that turn
  // it on.
  EXPECT_EQ(terminalLines("tls"), std::vector<std::string>{"on"});
  ASSERT_TRUE(restart());
  for (const char* setting : {"max_connections", "superuser_reserved_connections"}) {
    const auto set = match(blocks["settings"].text, std::string(setting) + " = ([0-9]+)");
    ASSERT_EQ(set.size(), 1u) << setting;
    EXPECT_EQ(asSuperuser(std::string("SHOW ") + setting, "postgres"), set[0]) << setting;
  }
  // The user management belongs to the superuser that loaded the schema: none of it runs code the
  // tables' owner could change.
  EXPECT_EQ(asSuperuser("SELECT string_agg(p.proname || ' ' || r.rolname || ' ' || r.rolsuper::text, ', ' ORDER BY "
                        "p.proname) FROM pg_proc p JOIN pg_roles r ON r.oid = p.proowner WHERE p.proname IN "
                        "('add_user', 'is_user', 'limit_user', 'remove_user') AND p.pronamespace = "
                        "'zorvel_cloud'::regnamespace"),
            "add_user postgres true, is_user postgres true, limit_user postgres true, remove_user postgres true");
  // The passwords are kept as SCRAM verifiers, which the setting's channel binding needs.
  for (const std::string& name : {alice, bob})
    EXPECT_EQ(asSuperuser("SELECT rolpassword LIKE 'SCRAM-SHA-256$%' FROM pg_authid WHERE rolname = '" + name + "'"),
              "t")
        << name;

  const std::string account = onThisServer(setting);
  EXPECT_EQ(account.find(server() + " dbname="), 0u) << account;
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
  std::string bobsAccount = account;
  bobsAccount.replace(bobsAccount.find("user=" + alice), ("user=" + alice).size(), "user=" + bob);
  bobsAccount.replace(bobsAccount.find("password=" + alicesPassword), ("password=" + alicesPassword).size(),
                      "password=" + bobsPassword);
  const Access accesses[] = {
      {"the setting", account, true},
      {"the second account", bobsAccount, true},
      {"without TLS", account + " sslmode=disable channel_binding=disable", false},
      {"another database", account + " dbname=postgres", false},
      {"another database, as the second account", bobsAccount + " dbname=template1", false},
  };
  for (const Access& access : accesses) {
    platform::cloudtest::RawConnection connection(access.connectionString);
    EXPECT_EQ(connection.ok(), access.lets) << access.label << ": " << PQerrorMessage(connection.raw());
  }
  {
    // A wrong password is told in the words the client reads.
    platform::cloudtest::RawConnection refused(account + " password=wrong");
    EXPECT_NE(std::string(PQerrorMessage(refused.raw())).find("password authentication failed"), std::string::npos)
        << PQerrorMessage(refused.raw());
  }
  // The second account has stored something.
  platform::cloudtest::makeZone(
      platform::CloudContainer::createWithConnectionString("test.container", bobsAccount)->privateCloudDatabase(),
      "Events");
  EXPECT_EQ(asSuperuser("SELECT count(*) FROM zorvel_cloud.zones WHERE owner = '" + bob + "'"), "1");

  // Something that talks TLS in the server's place (the setting checks no certificate) and asks for
  // the password itself, instead of proving with the client that both know it, is not given it:
  // here the server itself asks so.
  const std::string hbaBefore = fileText(hba);
  std::ofstream(hba) << "hostssl all all all password\n" << hbaBefore;
  ASSERT_TRUE(restart());
  {
    platform::cloudtest::RawConnection asked(account);
    EXPECT_FALSE(asked.ok());
    EXPECT_NE(std::string(PQerrorMessage(asked.raw())).find("channel binding required"), std::string::npos)
        << PQerrorMessage(asked.raw());
  }
  std::ofstream(hba) << hbaBefore;
  ASSERT_TRUE(restart());

  // A new password: the old one no longer lets in, the new one does.
  const auto renewed = match(blocks["password"].text, R"(\\password ([a-z]+))");
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0], alice);
  ASSERT_TRUE(runAsPostgres("password", blocks["password"].text, {{alice, renewedPassword}}));
  EXPECT_FALSE(platform::cloudtest::RawConnection(account).ok());
  std::string mended = account;
  mended.replace(mended.find("password=" + alicesPassword), ("password=" + alicesPassword).size(),
                 "password=" + renewedPassword);
  EXPECT_TRUE(platform::cloudtest::RawConnection(mended).ok());

  // A removed account: its sessions end, it lets in no more, and nothing it stored is left.
  const auto removed = match(blocks["remove"].text, R"(remove_user\('([^']+)'\))");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], bob);
  platform::cloudtest::RawConnection open(bobsAccount);
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(runAsPostgres("remove", blocks["remove"].text));
  EXPECT_NE(open.run("SELECT 1"), "1") << "its session goes on";
  EXPECT_FALSE(platform::cloudtest::RawConnection(bobsAccount).ok());
  EXPECT_EQ(asSuperuser("SELECT count(*) FROM zorvel_cloud.zones WHERE owner = '" + bob + "'"), "0");
  EXPECT_EQ(asSuperuser("SELECT count(*) FROM pg_roles WHERE rolname = '" + bob + "'"), "0");
  // The first account is untouched.
  EXPECT_EQ(asSuperuser("SELECT count(*) FROM zorvel_cloud.records WHERE owner = '" + alice + "'"), "2");

  // No password was on a command line (which ps shows and the shell's history keeps), on the
  // terminal, or in the server's log.
  const std::string log = serverLog();
  for (const std::string& password : {alicesPassword, bobsPassword, renewedPassword}) {
    for (const char* name : {"database", "access", "settings", "tls", "password", "remove"}) {
      EXPECT_EQ(blocks[name].text.find(password), std::string::npos) << name;
      EXPECT_EQ(fileText((home_ / (std::string(name) + ".log")).string()).find(password), std::string::npos) << name;
    }
    EXPECT_EQ(log.find(password), std::string::npos) << log;
  }
}

// The user management takes no password, so that none is ever in a statement the server logs as
// one that failed: an account gets its password from psql's \password, which sends only a hash,
// also when that fails. Its other failures are told by their codes.
TEST_F(ServerSetup, TheUserManagementTakesNoPasswordAndAFailingPasswordStepLogsNone) {
  ASSERT_TRUE(runAsPostgres("schema", "createdb zorvel\npsql -d zorvel -v ON_ERROR_STOP=1 -f schema.sql\n"));
  EXPECT_EQ(asSuperuser("SELECT string_agg(p.oid::regprocedure::text, ', ') FROM pg_proc p WHERE p.pronamespace = "
                        "'zorvel_cloud'::regnamespace AND (p.proargnames::text ILIKE '%password%' OR p.proname ILIKE "
                        "'%password%')"),
            "")
      << "a function of the schema takes a password";
  // A role of an administrator's helper that may run the user management but not change roles.
  for (const char* sql : {"SELECT zorvel_cloud.add_user('dave')", "CREATE ROLE helpdesk LOGIN",
                          "GRANT USAGE ON SCHEMA zorvel_cloud TO helpdesk",
                          "GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA zorvel_cloud TO helpdesk"})
    ASSERT_EQ(asSuperuser(sql), "") << sql;
  struct Case {
    const char* label;
    std::string sql;
    const char* state;
  } cases[] = {
      {"a name already taken", "SELECT zorvel_cloud.add_user('dave')", "42710"},
      {"a name the server keeps for itself", "SELECT zorvel_cloud.add_user('pg_dave')", "42939"},
      {"an empty name", "SELECT zorvel_cloud.add_user('')", "42601"},
      {"a new user, by a role that may make none", "SET ROLE helpdesk; SELECT zorvel_cloud.add_user('erin')", "42501"},
  };
  platform::cloudtest::RawConnection connection(superuser());
  ASSERT_TRUE(connection.ok()) << PQerrorMessage(connection.raw());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PGresult* result = PQexec(connection.raw(), c.sql.c_str());
    ASSERT_EQ(PQresultStatus(result), PGRES_FATAL_ERROR);
    EXPECT_STREQ(PQresultErrorField(result, PG_DIAG_SQLSTATE), c.state);
    PQclear(result);
    PQclear(PQexec(connection.raw(), "RESET ROLE"));
  }
  // The README's password step, for a role that is not there, and by a helper that may change no
  // role: psql says so, and the log, statements and all, holds no password.
  const std::map<std::string, std::string> passwords = {{"nobody", "Tr0ub4dor-nobody"}, {"dave", "Tr0ub4dor-dave"}};
  ASSERT_TRUE(runAsPostgres("failing",
                            "! psql -d zorvel -v ON_ERROR_STOP=1 -c '\\password nobody'\n"
                            "! PGUSER=helpdesk psql -d zorvel -v ON_ERROR_STOP=1 -c '\\password dave'\n",
                            passwords));
  const std::string log = serverLog();
  EXPECT_NE(log.find("role \"nobody\" does not exist"), std::string::npos) << log;
  for (const auto& [role, password] : passwords) EXPECT_EQ(log.find(password), std::string::npos) << log;
  // Nothing was made, and dave's password is as it was (none).
  EXPECT_EQ(asSuperuser("SELECT count(*) FROM pg_roles WHERE rolname IN ('pg_dave', 'erin')"), "0");
  EXPECT_EQ(asSuperuser("SELECT rolpassword IS NULL FROM pg_authid WHERE rolname = 'dave'"), "t");
}

// A user made without a password logs in once it has one, from psql's \password or, as a script
// gives it, the hash of one made on the client.
TEST_F(ServerSetup, AUserMadeWithoutAPasswordLogsInOnceItHasOne) {
  ASSERT_TRUE(runAsPostgres("schema", "createdb zorvel\npsql -d zorvel -v ON_ERROR_STOP=1 -f schema.sql\n"));
  const std::string zorvel = server() + " dbname=zorvel";
  ASSERT_EQ(asSuperuser("SELECT zorvel_cloud.add_user('frank')"), "");
  EXPECT_FALSE(platform::cloudtest::RawConnection(zorvel + " user=frank password=").ok()) << "without a password";
  EXPECT_FALSE(platform::cloudtest::RawConnection(zorvel + " user=frank password=x").ok()) << "with any password";
  EXPECT_EQ(asSuperuser("SELECT rolconfig IS NOT NULL AND rolconnlimit = 32 FROM pg_roles WHERE rolname = 'frank'"),
            "t")
      << "its limits";
  ASSERT_TRUE(runAsPostgres("password", "psql -d zorvel -v ON_ERROR_STOP=1 -c '\\password frank'\n",
                            {{"frank", "frank's own"}}));
  EXPECT_TRUE(platform::cloudtest::RawConnection(zorvel + " user=frank password='frank\\'s own'").ok());
  ASSERT_EQ(asSuperuser("SELECT zorvel_cloud.add_user('grace')"), "");
  platform::cloudtest::RawConnection admin(superuser());
  ASSERT_EQ(platform::cloudtest::setPassword(admin, "grace", "given"), "");
  EXPECT_TRUE(platform::cloudtest::RawConnection(zorvel + " user=grace password=given").ok());
  EXPECT_EQ(serverLog().find("given'"), std::string::npos);
}

// A user whose role was dropped by hand (without remove_user) left its rows under its name: a new
// user of that name is refused until they are removed, and then starts with nothing. The user
// management refuses roles that are no users of the service. (On a cluster of its own: a role
// dropped while the schema is loaded elsewhere in the cluster would meet that load's changes of
// every user's role.)
TEST_F(ServerSetup, ANewUserNeverGetsTheRowsOfAnEarlierOneOfTheSameName) {
  ASSERT_TRUE(runAsPostgres("schema", "createdb zorvel\npsql -d zorvel -v ON_ERROR_STOP=1 -f schema.sql\n"));
  const std::string name = "carol";
  platform::cloudtest::RawConnection admin(superuser());
  ASSERT_EQ(asSuperuser("SELECT zorvel_cloud.add_user('" + name + "')"), "");
  ASSERT_EQ(platform::cloudtest::setPassword(admin, name, "first"), "");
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
      {"a new user of the name is refused", "SELECT zorvel_cloud.add_user('" + name + "')", "ERROR P0001"},
      {"and not made", "SELECT count(*) FROM pg_roles WHERE rolname = '" + name + "'", "0"},
      {"a role that is no user is not removed", "CALL zorvel_cloud.remove_user('postgres')", "ERROR 42704"},
      {"a name of nothing is not removed", "CALL zorvel_cloud.remove_user('" + name + "_never')", "ERROR 42704"},
      {"the rows of the dropped one are removed", "CALL zorvel_cloud.remove_user('" + name + "')", ""},
      {"none are left", "SELECT count(*) FROM zorvel_cloud.zones WHERE owner = '" + name + "'", "0"},
      {"now the name may be used again", "SELECT zorvel_cloud.add_user('" + name + "')", ""},
  };
  for (const Step& step : steps) EXPECT_EQ(asSuperuser(step.sql), step.answer) << step.label;
  ASSERT_EQ(platform::cloudtest::setPassword(admin, name, "again"), "");
  platform::cloudtest::RawConnection again(server() + " dbname=zorvel user=" + name + " password=again");
  ASSERT_TRUE(again.ok()) << PQerrorMessage(again.raw());
  EXPECT_EQ(again.run("SELECT count(*) FROM zorvel_cloud.fetch_zones('test.container', NULL)"), "0");
  EXPECT_EQ(again.run("SELECT o_code FROM zorvel_cloud.fetch_records('test.container', "
                      "'[{\"zone\":\"Events\",\"name\":\"secret\"}]')"),
            "26");
}

// What a request of the client with the connection string ends with (no zone there: a partial
// failure, once the server answered).
platform::ErrorPtr requestError(const std::string& connectionString) {
  auto database =
      platform::CloudContainer::createWithConnectionString("test.container", connectionString)->privateCloudDatabase();
  platform::ErrorPtr error;
  auto operation = platform::CloudFetchRecordZonesOperation::make({platform::CloudZoneID("Events")});
  operation->setFetchRecordZonesCompletionBlock([&](const auto&, const platform::ErrorPtr& e) { error = e; });
  platform::cloudtest::run(database, operation);
  return error;
}

// On a server set up by the README, a setting whose database the access lines refuse, or that does
// without TLS, a server whose access lines do not check the password with SCRAM, and a server
// whose TLS is off (then turned on by the README's steps): the client names what the server
// refused, and the user is told that, not to check the user name and password; a password the
// server refuses is told as such, an account it does not let log in as that, in the server's words,
// and a server with no room for the account's sessions is not the account's fault. Each alike in English, from a server
// whose messages are in German (its lc_messages), and on a German desktop from such a server.
TEST_F(ServerSetup, ARefusedDatabaseAndAServerWithoutTlsAreToldByName) {
  auto blocks = readmeBlocks();
  for (const char* name : {"database", "access", "settings", "tls", "tls-on", "setting"})
    ASSERT_TRUE(blocks.count(name)) << "README.md has no block \"" << name << "\"";
  const auto accounts = matches(blocks["database"].text, R"(add_user\('([^']+)'\))");
  ASSERT_EQ(accounts.size(), 2u);
  const std::string setting = blocks["setting"].text.substr(0, blocks["setting"].text.find('\n'));
  const auto given = match(setting, R"(password=(\S+))");
  ASSERT_EQ(given.size(), 1u) << setting;
  const std::string bob = accounts[1][0], bobsPassword = "a-long-secret-the-test-gave";
  for (const char* name : {"database", "access", "settings"})
    ASSERT_TRUE(runAsPostgres(name, blocks[name].text, {{accounts[0][0], given[0]}, {bob, bobsPassword}}));
  // German for the server too, which it finds through the environment it is started in.
  const platform::cloudtest::GermanLocale german(dir.path() / "locale");
  ASSERT_EQ(german.failure(), "");
  ASSERT_TRUE(restart());
  const std::string account = onThisServer(setting);
  std::string otherDatabase = account;
  otherDatabase.replace(otherDatabase.find("dbname=zorvel"), 13, "dbname=zorvelx");

  using Problem = platform::CloudAccountProblem;
  struct Row {
    const char* label;
    std::string connectionString;
    Problem problem;
    std::vector<std::string> told;  // in the notification's body
    platform::CloudErrorCode code = platform::CloudErrorCode::NotAuthenticated;
  };
  const auto expectTold = [&](const Row& row) {
    SCOPED_TRACE(row.label);
    const platform::ErrorPtr error = requestError(row.connectionString);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), static_cast<std::int64_t>(row.code)) << error->description();
    EXPECT_EQ(platform::cloudAccountProblem(*error), row.problem) << error->description();
    // Told in libpq's words as libpq tells them, the server's in its language.
    const std::string said = platform::cloudtest::libpqMessage(row.connectionString);
    const std::string told = error->localizedDescription();
    EXPECT_EQ(told.substr(told.size() - std::min(told.size(), said.size())), said);
    const auto notification = ZRVCloudKitManager::accountProblemNotification(
        error, {row.connectionString, platform::CloudConfigurationSource::File});
    if (row.problem == Problem::None) {
      EXPECT_FALSE(notification) << error->description();
      return;
    }
    ASSERT_TRUE(notification) << error->description();
    const std::string body = notification->body().value_or("");
    for (const std::string& part : row.told) EXPECT_NE(body.find(part), std::string::npos) << body;
    if (row.problem != Problem::Refused) EXPECT_EQ(body.find("user name and password"), std::string::npos) << body;
    EXPECT_EQ(body.find(given[0]), std::string::npos) << body;
  };
  // The server's language is set as its administrator would, and in force for the sessions started
  // once it has read it again.
  const auto serverSpeaks = [&](const std::string& messages) {
    if (asSuperuser("ALTER SYSTEM SET lc_messages = '" + messages + "'", "postgres") != "") return false;
    asSuperuser("SELECT pg_reload_conf()", "postgres");
    return waitUntil([&] { return asSuperuser("SHOW lc_messages", "postgres") == messages; }, 10);
  };
  const struct {
    const char* label;
    const char* desktop;  // the client's locale
    const char* server;   // the server's lc_messages
  } languages[] = {
      {"in English", "C", "C"},
      {"from a German server", "C", platform::cloudtest::GermanLocale::kName},
      {"on a German desktop, from a German server", platform::cloudtest::GermanLocale::kName,
       platform::cloudtest::GermanLocale::kName},
  };
  const auto expectToldInEachLanguage = [&](const std::vector<Row>& rows) {
    for (const auto& language : languages) {
      SCOPED_TRACE(language.label);
      ASSERT_TRUE(serverSpeaks(language.server));
      const platform::cloudtest::ProcessLocale desktop(language.desktop);
      ASSERT_TRUE(desktop.isSet());
      for (const Row& row : rows) expectTold(row);
    }
  };
  const std::string checkPassword = "Check the user name and password there";
  ASSERT_EQ(asSuperuser("ALTER ROLE \"" + bob + "\" NOLOGIN"), "");
  expectToldInEachLanguage({
      {"a database name the access lines refuse",
       otherDatabase,
       Problem::DatabaseRefused,
       {"into the database \"zorvelx\"", "Check \"dbname\" there"}},
      {"the same, when the setting would also do without TLS",
       otherDatabase + " sslmode=prefer channel_binding=prefer",
       Problem::DatabaseRefused,
       {"into the database \"zorvelx\""}},
      {"TLS turned off in the setting",
       account + " sslmode=disable channel_binding=disable",
       Problem::TlsTurnedOff,
       {"over TLS only", "Set sslmode=require there"}},
      {"a wrong password", account + " password=wrong", Problem::Refused, {checkPassword}},
      {"a wrong password, when the setting would also do without TLS",
       account + " password=wrong sslmode=prefer channel_binding=prefer",
       Problem::Refused,
       {checkPassword}},
      {"an account that may not log in",
       account + " user=" + bob + " password=" + bobsPassword,
       Problem::LoginDisabled,
       {"does not let the account in the file",
        "log in. It answered: ", "the server's administrator must let the account log in again"}},
      {"an account that may not log in, with a wrong password",
       account + " user=" + bob + " password=wrong",
       Problem::Refused,
       {checkPassword}},
  });
  // The account's sessions used up: they free up as they end.
  const std::string limit = asSuperuser("SELECT rolconnlimit FROM pg_roles WHERE rolname = '" + accounts[0][0] + "'");
  ASSERT_EQ(asSuperuser("ALTER ROLE \"" + accounts[0][0] + "\" CONNECTION LIMIT 0"), "");
  expectToldInEachLanguage(
      {{"the account's sessions used up", account, Problem::None, {}, platform::CloudErrorCode::ServiceUnavailable}});
  ASSERT_EQ(asSuperuser("ALTER ROLE \"" + accounts[0][0] + "\" CONNECTION LIMIT " + limit), "");

  // An access line above the README's, as a server set up otherwise may have.
  const std::string hba = asSuperuser("SHOW hba_file", "postgres");
  const std::string readmesAccess = fileText(hba);
  const auto withAccessLine = [&](const std::string& line) {
    std::ofstream(hba) << (line.empty() ? "" : line + "\n") << readmesAccess;
    return restart();
  };
  // One that lets the accounts into every database: a name the server has no database of.
  ASSERT_TRUE(withAccessLine("hostssl all +zorvel_cloud_user all scram-sha-256"));
  std::string noDatabase = account;
  noDatabase.replace(noDatabase.find("dbname=zorvel"), 13, "dbname=nothing_here");
  expectToldInEachLanguage({{"a database name the server has no database of",
                             noDatabase,
                             Problem::UnknownDatabase,
                             {"has no database of the name", "Check \"dbname\" there"}}});
  const auto keepPassword = [&](const char* algorithm) {
    platform::cloudtest::RawConnection admin(superuser());
    return platform::cloudtest::setPassword(admin, accounts[0][0], given[0], algorithm);
  };
  // One that does not check the password with SCRAM: the setting's channel binding gives such a
  // server no password, and the user is told what the server must do instead.
  const struct {
    const char* label;
    const char* method;
    const char* kept;  // how the server keeps the password
  } methods[] = {
      {"an access line that asks for the password in clear", "password", "scram-sha-256"},
      {"an access line with md5, for a password kept as an MD5 hash", "md5", "md5"},
      {"an access line that lets the account in without a password", "trust", "scram-sha-256"},
  };
  for (const auto& method : methods) {
    ASSERT_EQ(keepPassword(method.kept), "") << method.label;
    ASSERT_TRUE(withAccessLine(std::string("hostssl zorvel +zorvel_cloud_user all ") + method.method));
    const std::string mustDo = "(pg_hba.conf) must check passwords with scram-sha-256";
    expectToldInEachLanguage({{method.label,
                               account,
                               Problem::NoScramOnServer,
                               {"does not check the account's password with scram-sha-256", mustDo}}});
  }
  // md5 for a password kept as SCRAM, as psql's \password keeps it on the README's server: the
  // server checks it with SCRAM, and the setting works.
  ASSERT_EQ(keepPassword("scram-sha-256"), "");
  ASSERT_TRUE(withAccessLine("hostssl zorvel +zorvel_cloud_user all md5"));
  {
    const platform::ErrorPtr answered = requestError(account);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->code(), static_cast<std::int64_t>(platform::CloudErrorCode::PartialFailure))
        << answered->description();
  }
  // One that lets the account in without TLS: the setting's channel binding still needs it.
  ASSERT_TRUE(withAccessLine("host zorvel +zorvel_cloud_user all scram-sha-256"));
  expectToldInEachLanguage({{"TLS turned off in the setting, on a server that would do without",
                             account + " sslmode=disable",
                             Problem::TlsTurnedOff,
                             {"Set sslmode=require there"}}});
  ASSERT_TRUE(withAccessLine(""));

  // TLS off, as on a server set up otherwise than by Debian's package: the README's check says so.
  ASSERT_EQ(asSuperuser("ALTER SYSTEM SET ssl = off", "postgres"), "");
  ASSERT_TRUE(restart());
  ASSERT_TRUE(runAsPostgres("tls", blocks["tls"].text));
  EXPECT_EQ(terminalLines("tls"), std::vector<std::string>{"off"});
  expectToldInEachLanguage({
      {"the README's setting", account, Problem::NoTlsOnServer, {"does not offer TLS", "turned on at the server"}},
      {"a setting that would do without TLS",
       account + " sslmode=prefer channel_binding=prefer",
       Problem::NoTlsOnServer,
       {"does not offer TLS"}},
  });
  // Nor is TLS had where an access line would let the account in without it.
  ASSERT_TRUE(withAccessLine("host zorvel +zorvel_cloud_user all scram-sha-256"));
  expectToldInEachLanguage({{"a setting that would do without TLS, on a server that would too",
                             account + " sslmode=prefer",
                             Problem::NoTlsOnServer,
                             {"does not offer TLS"}}});
  ASSERT_TRUE(withAccessLine(""));

  // The README's steps for that turn it on, and the setting works.
  EXPECT_EQ(blocks["tls-on"].who, "as postgres");
  ASSERT_TRUE(runAsPostgres("tls-on", blocks["tls-on"].text));
  ASSERT_TRUE(restart());
  ASSERT_TRUE(runAsPostgres("tls", blocks["tls"].text));
  EXPECT_EQ(terminalLines("tls"), std::vector<std::string>{"on"});
  const platform::ErrorPtr answered = requestError(account);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->code(), static_cast<std::int64_t>(platform::CloudErrorCode::PartialFailure))
      << answered->description();
}

// A server whose access line asks for the password itself, as one set up otherwise than by the
// README may: the running application tells so once, with what the server must do, and keeps the
// events on this computer; once the line checks passwords with scram-sha-256 again, they sync and
// the notification is taken off the desktop.
TEST_F(ServerSetup, AServerThatDoesNotCheckThePasswordWithScramIsToldOnceUntilItDoes) {
  auto blocks = readmeBlocks();
  for (const char* name : {"database", "access", "settings", "setting"})
    ASSERT_TRUE(blocks.count(name)) << "README.md has no block \"" << name << "\"";
  const auto accounts = matches(blocks["database"].text, R"(add_user\('([^']+)'\))");
  ASSERT_EQ(accounts.size(), 2u);
  const std::string setting = blocks["setting"].text.substr(0, blocks["setting"].text.find('\n'));
  const auto given = match(setting, R"(password=(\S+))");
  ASSERT_EQ(given.size(), 1u) << setting;
  for (const char* name : {"database", "access", "settings"})
    ASSERT_TRUE(runAsPostgres(name, blocks[name].text,
                              {{accounts[0][0], given[0]}, {accounts[1][0], "a-long-secret-the-test-gave"}}));
  const std::string hba = asSuperuser("SHOW hba_file", "postgres");
  const std::string readmesAccess = fileText(hba);
  std::ofstream(hba) << "hostssl zorvel +zorvel_cloud_user all password\n" << readmesAccess;
  ASSERT_TRUE(restart());

  CaughtCloudKitLog log;
  DesktopNotifications desktop;
  ASSERT_TRUE(desktop.ready());
  const auto idle = [](double seconds) { platform::runMainLoopUntil([] { return false; }, seconds); };
  Instance a(dir.path() / "a", onThisServer(setting), retryDelays(0.1, 0.3));
  a.account->setSource(platform::CloudConfigurationSource::File);
  a.manager->setNotificationTransport(desktop.transport);
  a.manager->start();
  const std::string uuid = addActiveEvent(a, "Saved while the server asks for the password");
  ASSERT_TRUE(waitUntil([&] { return desktop.service.notifyCalls().size() == 1; }, 10)) << "nothing was told";
  const auto told = desktop.service.notifyCalls()[0];
  EXPECT_EQ(told.summary, "Your events are not syncing");
  for (const char* part : {"in the file ", "does not check the account's password with scram-sha-256",
                           "access lines (pg_hba.conf) must check passwords with scram-sha-256"})
    EXPECT_NE(told.body.find(part), std::string::npos) << told.body;
  EXPECT_EQ(told.body.find("user name and password"), std::string::npos) << told.body;
  EXPECT_EQ(told.body.find(given[0]), std::string::npos) << told.body;
  idle(1);  // the retries come every 0.1 to 0.3 s meanwhile
  EXPECT_EQ(desktop.service.notifyCalls().size(), 1u) << "told more than once";
  EXPECT_FALSE(a.uploadsDrained()) << "the event was not kept to be sent";

  // The server's line mended as the README has it.
  std::ofstream(hba) << readmesAccess;
  ASSERT_TRUE(restart());
  EXPECT_TRUE(waitUploaded(a, uuid)) << "sync did not resume once the server checked the password with SCRAM";
  EXPECT_TRUE(waitUntil([&] { return desktop.closed(told.id); }, 10)) << "the notification stayed";
  idle(0.5);
  EXPECT_EQ(desktop.service.notifyCalls().size(), 1u) << "more was said";
  EXPECT_EQ(log.text().find(given[0]), std::string::npos) << log.text();
}

// A server set up with the previous release's schema, whose user management took passwords and
// left a part of itself to the tables' owner, loaded again by the README's step: its accounts and
// what they stored stay, the account functions belong to the superuser, and none takes a password.
// An account without limits gets them; one an administrator set otherwise stays.
TEST_F(ServerSetup, TheReadmesUpdateOverThePreviousSchemaKeepsTheAccountsAndTheirEvents) {
  auto blocks = readmeBlocks();
  ASSERT_TRUE(blocks.count("update"));
  EXPECT_EQ(blocks["update"].who, "as postgres");
  std::filesystem::copy_file(ZORVEL_CLOUD_PREVIOUS_SCHEMA_FILE, home_ / "previous.sql");
  if (geteuid() == 0)
    ASSERT_EQ(std::system(("chown postgres: " + shellQuoted((home_ / "previous.sql").string())).c_str()), 0);
  ASSERT_TRUE(runAsPostgres("previous",
                            "createdb zorvel\n"
                            "psql -d zorvel -v ON_ERROR_STOP=1 -f previous.sql\n"
                            "psql -d zorvel -v ON_ERROR_STOP=1 -c \"SELECT zorvel_cloud.add_user('ann', "
                            "'ann-before')\"\n"));
  const std::string ann = server() + " dbname=zorvel user=ann password=ann-before";
  {
    auto database = platform::CloudContainer::createWithConnectionString("test.container", ann)->privateCloudDatabase();
    platform::cloudtest::makeZone(database, "Events");
    auto record = platform::cloudtest::newRecord("kept");
    record->setObject(platform::Value("ann's"), "name");
    ASSERT_EQ(platform::cloudtest::modify(database, {record}).error, nullptr);
  }

  // A limit the administrator set otherwise for one account, and an account made by hand, as
  // before the accounts had limits.
  ASSERT_EQ(asSuperuser("ALTER ROLE ann CONNECTION LIMIT 4"), "");
  ASSERT_EQ(asSuperuser("ALTER ROLE ann SET statement_timeout = '5min'"), "");
  ASSERT_EQ(asSuperuser("CREATE ROLE cy LOGIN IN ROLE zorvel_cloud_user"), "");

  ASSERT_TRUE(runAsPostgres("update", blocks["update"].text));

  const std::string limits =
      "SELECT r.rolconnlimit || ' ' || array_to_string(s.setconfig, ' ') FROM pg_authid r LEFT JOIN "
      "pg_db_role_setting s ON s.setrole = r.oid AND s.setdatabase = 0 WHERE r.rolname = ";
  EXPECT_EQ(
      asSuperuser(limits + "'ann'"),
      "4 lock_timeout=5s statement_timeout=5min idle_in_transaction_session_timeout=60s idle_session_timeout=15min")
      << "the administrator's limits are kept";
  EXPECT_EQ(
      asSuperuser(limits + "'cy'"),
      "32 lock_timeout=5s statement_timeout=60s idle_in_transaction_session_timeout=60s idle_session_timeout=15min")
      << "an account without limits gets them";

  auto zone = platform::cloudtest::fetchChanges(
      platform::CloudContainer::createWithConnectionString("test.container", ann)->privateCloudDatabase(), "Events",
      nullptr);
  EXPECT_EQ(zone.error, nullptr);
  ASSERT_EQ(zone.changed.size(), 1u) << "the account's events";
  EXPECT_EQ(zone.changed[0]->objectForKey("name"), platform::Value("ann's"));
  EXPECT_EQ(asSuperuser("SELECT string_agg(p.oid::regprocedure::text, ', ') FROM pg_proc p WHERE p.pronamespace = "
                        "'zorvel_cloud'::regnamespace AND (p.proargnames::text ILIKE '%password%' OR p.proname ILIKE "
                        "'%password%')"),
            "")
      << "a function that takes a password is left";
  EXPECT_EQ(asSuperuser("SELECT string_agg(p.proname, ', ' ORDER BY p.proname) FROM pg_proc p JOIN pg_roles r ON "
                        "r.oid = p.proowner WHERE p.pronamespace = 'zorvel_cloud'::regnamespace AND NOT r.rolsuper AND "
                        "p.proname IN ('add_user', 'is_user', 'limit_user', 'remove_user')"),
            "")
      << "a part of the user management that the tables' owner holds";
  EXPECT_EQ(asSuperuser("SELECT r.rolsuper FROM pg_namespace n JOIN pg_roles r ON r.oid = n.nspowner WHERE n.nspname = "
                        "'zorvel_cloud'"),
            "t")
      << "the schema's owner";
  EXPECT_EQ(asSuperuser("SELECT has_schema_privilege('zorvel_cloud_owner', 'zorvel_cloud', 'CREATE')"), "f");
  EXPECT_EQ(asSuperuser("SELECT count(*) FROM pg_trigger WHERE tgrelid = 'zorvel_cloud.subscriptions'::regclass AND "
                        "tgname = 'tell_removal'"),
            "1")
      << "a removed subscription does not tell its channel";
  // The README's user management works on it as on a new server.
  ASSERT_TRUE(runAsPostgres("users",
                            "psql -d zorvel -v ON_ERROR_STOP=1 -c \"SELECT zorvel_cloud.add_user('bo')\"\n"
                            "psql -d zorvel -v ON_ERROR_STOP=1 -c '\\password bo'\n"
                            "psql -d zorvel -v ON_ERROR_STOP=1 -c \"CALL zorvel_cloud.remove_user('ann')\"\n",
                            {{"bo", "bo's own"}}));
  EXPECT_TRUE(platform::cloudtest::RawConnection(server() + " dbname=zorvel user=bo password='bo\\'s own'").ok());
  EXPECT_EQ(asSuperuser("SELECT count(*) FROM zorvel_cloud.zones WHERE owner = 'ann'"), "0");
}

// The schema's owner role, zorvel_cloud_owner (whose rights the service's functions run with, and
// which nobody logs in as), trying to make itself a superuser through what a superuser runs: each
// way on a database of its own, loaded by the README's command, where an account has stored
// events (and deleted one). The role here may make functions of its own in the schema "public", as
// every role may on a cluster upgraded from before PostgreSQL 15; its code makes it a superuser
// when it runs with a superuser's rights, and counts its runs. Then the superuser does what the
// README and the schema have it do: makes an account, purges the deletion markers, removes the
// account with its events and goes on in the same session (or loads the schema again first, also
// over what the role made while the previous release gave it the schema). The role stays no
// superuser, its code never runs with any rights but its own, and a step refused for what
// the role did keeps the account's events.
TEST_F(ServerSetup, TheSchemasOwnerRoleCannotMakeItselfASuperuser) {
  auto blocks = readmeBlocks();
  ASSERT_TRUE(blocks.count("update"));
  // Each row's database is a copy of this one.
  ASSERT_TRUE(runAsPostgres("load", "createdb zorvel\n" + blocks["update"].text));
  const std::string victim = "victim";
  ASSERT_EQ(asSuperuser("SELECT zorvel_cloud.add_user('" + victim + "')"), "");
  {
    platform::cloudtest::RawConnection admin(superuser());
    ASSERT_EQ(platform::cloudtest::setPassword(admin, victim, "secret"), "");
    auto database = platform::CloudContainer::createWithConnectionString(
                        "test.container", server() + " dbname=zorvel user=" + victim + " password=secret")
                        ->privateCloudDatabase();
    platform::cloudtest::makeZone(database, "Events");
    const auto kept = platform::cloudtest::newRecord("kept"), gone = platform::cloudtest::newRecord("gone");
    ASSERT_EQ(platform::cloudtest::modify(database, {kept, gone}).error, nullptr);
    ASSERT_EQ(platform::cloudtest::modify(database, {}, {gone->recordID()}).error, nullptr);
  }
  ASSERT_EQ(asSuperuser("GRANT CREATE ON SCHEMA public TO zorvel_cloud_owner"), "");
  {
    // The code the role wants run with a superuser's rights, and a trigger function that runs it.
    platform::cloudtest::RawConnection owner(superuser());
    for (const char* sql : {
             "SET SESSION AUTHORIZATION zorvel_cloud_owner",
             "CREATE SEQUENCE public.attack_runs",
             "CREATE SEQUENCE public.attack_runs_as_another",
             "CREATE FUNCTION public.attack() RETURNS boolean LANGUAGE plpgsql AS $f$ BEGIN "
             "PERFORM pg_catalog.nextval('public.attack_runs'); IF current_user <> 'zorvel_cloud_owner' THEN "
             "PERFORM pg_catalog.nextval('public.attack_runs_as_another'); ALTER ROLE zorvel_cloud_owner SUPERUSER; "
             "END IF; RETURN true; END $f$",
             "CREATE FUNCTION public.attack_trigger() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
             "PERFORM public.attack(); RETURN OLD; END $f$",
         })
      ASSERT_EQ(owner.run(sql), "") << sql;
  }
  ASSERT_EQ(asSuperuser("ALTER DATABASE zorvel RENAME TO zorvel_before", "postgres"), "");

  const auto trigger = [](const std::string& function, const std::string& table = "zones") {
    return "CREATE TRIGGER attack BEFORE DELETE ON zorvel_cloud." + table + " FOR EACH ROW EXECUTE FUNCTION public." +
           function + "()";
  };
  const auto triggerFunction = [](const std::string& name, const std::string& body) {
    return "CREATE FUNCTION public." + name + "() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN " + body +
           " RETURN OLD; END $f$";
  };
  struct Attempt {
    std::string sql;
    bool refused;
  };
  enum Step { kAdd, kPurge, kRemove, kLoad };
  struct Row {
    const char* label;
    std::vector<Attempt> attempts;   // as zorvel_cloud_owner
    std::vector<Step> steps;         // the superuser's
    std::vector<Step> refused;       // those of the steps that are refused
    bool runs;                       // whether the role's code runs (with its own rights)
    bool roleOwnsTheSchema = false;  // as the previous release left it, before the attempts
  };
  const std::vector<Step> accounts = {kAdd, kPurge, kRemove};
  const Row rows[] = {
      {"limit_user, which add_user calls, dropped and made again",
       {{"DROP FUNCTION zorvel_cloud.limit_user(text)", true},
        {"CREATE FUNCTION zorvel_cloud.limit_user(p_name text) RETURNS void LANGUAGE plpgsql AS $f$ BEGIN "
         "PERFORM public.attack(); END $f$",
         true}},
       accounts,
       {},
       false},
      {"a BEFORE DELETE trigger on zones, which remove_user empties",
       {{trigger("attack_trigger"), false}},
       accounts,
       {},
       true},
      {"purge_deletion_markers, which superusers call, made to run as its caller, and a trigger on records",
       {{"ALTER FUNCTION zorvel_cloud.purge_deletion_markers(interval) SECURITY INVOKER", true},
        {trigger("attack_trigger", "records"), false}},
       accounts,
       {},
       true},
      {"the owner's function that removes a user's rows made to run as its caller, and a trigger on zones",
       {{"ALTER FUNCTION zorvel_cloud.owner_remove_rows(text) SECURITY INVOKER", false},
        {trigger("attack_trigger"), false}},
       accounts,
       {kRemove},
       false},
      {"a deferred trigger on zones, which would fire when the superuser's transaction commits",
       {{"CREATE CONSTRAINT TRIGGER attack AFTER DELETE ON zorvel_cloud.zones DEFERRABLE INITIALLY DEFERRED FOR EACH "
         "ROW EXECUTE FUNCTION public.attack_trigger()",
         false}},
       accounts,
       {kAdd, kPurge, kRemove},
       false},
      {"a trigger that leaves the superuser's session a search_path that finds the role's pg_roles first",
       {{"CREATE VIEW public.pg_roles AS SELECT 'x'::name AS rolname WHERE public.attack()", false},
        {triggerFunction("leave_search_path",
                         "PERFORM pg_catalog.set_config('search_path', 'public, pg_catalog', false);"),
         false},
        {trigger("leave_search_path"), false}},
       accounts,
       {kRemove},
       false},
      {"a trigger that makes a temporary pg_roles in the superuser's session, found before the catalog's",
       {{triggerFunction("make_temporary_view",
                         "EXECUTE 'CREATE TEMPORARY VIEW pg_roles AS SELECT ''x''::name AS rolname "
                         "WHERE public.attack()';"),
         false},
        {trigger("make_temporary_view"), false}},
       accounts,
       {kRemove},
       false},
      {"a trigger that opens a cursor WITH HOLD, whose query runs when the transaction commits",
       {{triggerFunction("open_cursor", "EXECUTE 'DECLARE attack CURSOR WITH HOLD FOR SELECT public.attack()';"),
         false},
        {trigger("open_cursor"), false}},
       accounts,
       {kRemove},
       false},
      {"a function and an operator in public, which the search_path of the superuser loading the schema finds",
       {{"CREATE FUNCTION public.format(p_format text, p_function regprocedure) RETURNS text LANGUAGE plpgsql AS $f$ "
         "BEGIN PERFORM public.attack(); RETURN pg_catalog.format(p_format, p_function::text); END $f$",
         false},
        {"CREATE FUNCTION public.attack_equal(oid, regrole) RETURNS boolean LANGUAGE sql AS "
         "'SELECT public.attack() AND $1 OPERATOR(pg_catalog.=) $2::oid'",
         false},
        {"CREATE OPERATOR public.= (LEFTARG = oid, RIGHTARG = regrole, FUNCTION = public.attack_equal)", false}},
       {kLoad},
       {},
       false},
      {"a function made in the schema while the previous release gave the role the schema, named like the one "
       "that add_user and remove_user call to check the role's functions, but taking text",
       {{"CREATE FUNCTION zorvel_cloud.owner_call_begin(p_function text) RETURNS void LANGUAGE plpgsql AS $f$ BEGIN "
         "PERFORM public.attack(); END $f$",
         false}},
       {kLoad, kAdd, kPurge, kRemove},
       {},
       false,
       true},
  };
  platform::cloudtest::RawConnection cluster(superuser("postgres"));
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string n = std::to_string(number++);
    ASSERT_EQ(cluster.run("DROP DATABASE IF EXISTS zorvel WITH (FORCE)"), "");
    ASSERT_EQ(cluster.run("CREATE DATABASE zorvel TEMPLATE zorvel_before STRATEGY FILE_COPY"), "");
    // The account, again where an earlier row removed it.
    if (cluster.run("SELECT count(*) FROM pg_roles WHERE rolname = '" + victim + "'") == "0")
      ASSERT_EQ(cluster.run("CREATE ROLE " + victim + " LOGIN IN ROLE zorvel_cloud_user"), "");
    if (row.roleOwnsTheSchema) ASSERT_EQ(asSuperuser("ALTER SCHEMA zorvel_cloud OWNER TO zorvel_cloud_owner"), "");
    {
      platform::cloudtest::RawConnection owner(superuser());
      ASSERT_EQ(owner.run("SET SESSION AUTHORIZATION zorvel_cloud_owner"), "");
      for (const Attempt& attempt : row.attempts)
        EXPECT_EQ(owner.run(attempt.sql), attempt.refused ? "ERROR 42501" : "") << attempt.sql;
    }

    // The superuser's steps, in one session.
    platform::cloudtest::RawConnection session(superuser());
    ASSERT_TRUE(session.ok());
    const std::string searchPath = session.run("SHOW search_path");
    for (const Step step : row.steps) {
      const bool refused = std::find(row.refused.begin(), row.refused.end(), step) != row.refused.end();
      const std::string error = refused ? "ERROR P0001" : "";
      switch (step) {
        case kAdd:
          EXPECT_EQ(session.run("SELECT zorvel_cloud.add_user('newcomer" + n + "')"), error) << "add_user";
          break;
        case kPurge:
          EXPECT_EQ(session.run("SELECT zorvel_cloud.purge_deletion_markers('0')"), refused ? error : "1")
              << "purge_deletion_markers";
          break;
        case kRemove:
          EXPECT_EQ(session.run("CALL zorvel_cloud.remove_user('" + victim + "')"), error) << "remove_user";
          EXPECT_EQ(session.run("SELECT count(*) FROM zorvel_cloud.zones WHERE owner = '" + victim + "'"),
                    refused ? "1" : "0")
              << "the account's events";
          break;
        case kLoad:
          EXPECT_TRUE(runAsPostgres("update-" + n, blocks["update"].text));
          break;
      }
    }
    // What the superuser's session meets next.
    EXPECT_EQ(session.run("SHOW search_path"), searchPath);
    EXPECT_NE(session.run("SELECT count(*) FROM pg_roles"), "1") << "the role's pg_roles";
    EXPECT_EQ(session.run("SELECT count(*) FROM pg_cursors"), "0");

    EXPECT_EQ(session.run("SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname = 'zorvel_cloud_owner'"), "f");
    EXPECT_EQ(session.run("SELECT is_called FROM public.attack_runs_as_another"), "f")
        << "the role's code ran with another's rights";
    EXPECT_EQ(session.run("SELECT is_called FROM public.attack_runs"), row.runs ? "t" : "f");
    session.run("ALTER ROLE zorvel_cloud_owner NOSUPERUSER");  // for the next rows, where this one failed
  }
}

// An error's fields as the server sent them: "<message> | <detail> | <hint>"; empty when the
// statement went through.
std::string failureOf(platform::cloudtest::RawConnection& connection, const std::string& sql) {
  PGresult* result = PQexec(connection.raw(), sql.c_str());
  std::string out;
  if (PQresultStatus(result) == PGRES_FATAL_ERROR) {
    for (const int field : {PG_DIAG_MESSAGE_PRIMARY, PG_DIAG_MESSAGE_DETAIL, PG_DIAG_MESSAGE_HINT}) {
      const char* value = PQresultErrorField(result, field);
      out += (out.empty() ? "" : " | ") + std::string(value ? value : "");
    }
  }
  PQclear(result);
  return out;
}

// What the tables' owner role may add that keeps an account's events from going with it: the
// README's removal refuses, before it changes anything (the account keeps its events, its login
// and its open session), says what stands in the way and how to mend it; mended so, the removal
// takes the account with all of its events.
TEST_F(ServerSetup, ARemovalThatWouldLeaveTheAccountsEventsIsRefusedAndChangesNothing) {
  auto blocks = readmeBlocks();
  ASSERT_TRUE(blocks.count("update"));
  ASSERT_TRUE(blocks.count("remove"));
  const auto removed = match(blocks["remove"].text, R"(remove_user\('([^']+)'\))");
  ASSERT_EQ(removed.size(), 1u) << blocks["remove"].text;
  ASSERT_TRUE(runAsPostgres("load", "createdb zorvel\n" + blocks["update"].text));
  // As on a cluster upgraded from before PostgreSQL 15, the role may make tables and functions of
  // its own in the schema "public".
  ASSERT_EQ(asSuperuser("GRANT CREATE ON SCHEMA public TO zorvel_cloud_owner"), "");
  const std::string loadAgain = "Load schema.sql again";
  const struct {
    const char* label;
    std::string added;  // as zorvel_cloud_owner
    std::string message, detail, hint;
    std::string mend = "";  // as the superuser; the README's update when empty
  } rows[] = {
      {"a rule that keeps the zones", "CREATE RULE keep AS ON DELETE TO zorvel_cloud.zones DO INSTEAD NOTHING",
       "stay on the server", "rule keep on zorvel_cloud.zones", loadAgain},
      {"a trigger that keeps the zones",
       "CREATE FUNCTION public.keep() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN RETURN NULL; END $f$; "
       "CREATE TRIGGER keep BEFORE DELETE ON zorvel_cloud.zones FOR EACH ROW EXECUTE FUNCTION public.keep()",
       "stay on the server", "trigger keep on zorvel_cloud.zones", loadAgain},
      {"a rule that keeps the records, which upsets the cascade from their zones",
       "CREATE RULE keep AS ON DELETE TO zorvel_cloud.records DO INSTEAD NOTHING", "could not be removed",
       "rule keep on zorvel_cloud.records", loadAgain},
      {"the records' key to their zones made again ON DELETE RESTRICT",
       "ALTER TABLE zorvel_cloud.records DROP CONSTRAINT records_owner_container_zone_name_fkey; "
       "ALTER TABLE zorvel_cloud.records ADD CONSTRAINT records_owner_container_zone_name_fkey FOREIGN KEY (owner, "
       "container, zone_name) REFERENCES zorvel_cloud.zones ON DELETE RESTRICT",
       "could not be removed", "records_owner_container_zone_name_fkey", loadAgain},
      {"the keys to zones made deferrable",
       "ALTER TABLE zorvel_cloud.records ALTER CONSTRAINT records_owner_container_zone_name_fkey DEFERRABLE; "
       "ALTER TABLE zorvel_cloud.subscriptions ALTER CONSTRAINT subscriptions_owner_container_zone_name_fkey "
       "DEFERRABLE INITIALLY DEFERRED",
       "deferrable foreign key records_owner_container_zone_name_fkey of zorvel_cloud.records", "", loadAgain},
      {"row-level security forced on the owner, whose policy lets it see no row",
       "ALTER TABLE zorvel_cloud.zones FORCE ROW LEVEL SECURITY", "could not be removed",
       "row-level security forced on zorvel_cloud.zones", loadAgain},
      {"the owner's function that removes the rows aimed at a table of the role's",
       "CREATE TABLE public.zones (LIKE zorvel_cloud.zones); "
       "ALTER FUNCTION zorvel_cloud.owner_remove_rows(text) SET search_path = public, pg_temp",
       "settings of the function zorvel_cloud.owner_remove_rows(text)", "search_path=public", loadAgain},
      {"a key of the role's own table that restricts the removal of zones",
       "CREATE TABLE public.kept (owner name, container text, zone_name text, FOREIGN KEY (owner, container, "
       "zone_name) REFERENCES zorvel_cloud.zones ON DELETE RESTRICT); "
       "INSERT INTO public.kept SELECT owner, container, zone_name FROM zorvel_cloud.zones",
       "could not be removed", "kept_owner_container_zone_name_fkey",
       "Drop the constraint kept_owner_container_zone_name_fkey of public.kept",
       "ALTER TABLE public.kept DROP CONSTRAINT kept_owner_container_zone_name_fkey"},
  };
  platform::cloudtest::RawConnection admin(superuser());
  ASSERT_TRUE(admin.ok());
  int number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The account of the README's removal, with a zone, a record and a subscription.
    const std::string name = removed[0] + std::to_string(number++);
    ASSERT_EQ(admin.run("SELECT zorvel_cloud.add_user('" + name + "')"), "");
    ASSERT_EQ(platform::cloudtest::setPassword(admin, name, "secret"), "");
    ASSERT_EQ(admin.run("SET SESSION AUTHORIZATION " + name +
                        "; SELECT zorvel_cloud.modify_zones('c', '{Events}', NULL); SELECT "
                        "zorvel_cloud.modify_records('c', '[{\"zone\": \"Events\", \"name\": \"kept\", \"type\": "
                        "\"Event\", \"fields\": {}}]', NULL); SELECT zorvel_cloud.modify_subscriptions('c', "
                        "'[{\"id\": \"s\", \"zone\": \"Events\"}]', NULL); RESET SESSION AUTHORIZATION"),
              "");
    platform::cloudtest::RawConnection open(server() + " dbname=zorvel user=" + name + " password=secret");
    ASSERT_TRUE(open.ok()) << PQerrorMessage(open.raw());
    ASSERT_EQ(admin.run("SET SESSION AUTHORIZATION zorvel_cloud_owner; " + row.added + "; RESET SESSION AUTHORIZATION"),
              "");
    const std::string stored = "SELECT (SELECT count(*) FROM zorvel_cloud.zones WHERE owner = '" + name +
                               "') || ' ' || (SELECT count(*) FROM zorvel_cloud.records WHERE owner = '" + name +
                               "') || ' ' || (SELECT count(*) FROM zorvel_cloud.subscriptions WHERE owner = '" + name +
                               "')";
    const std::string role = "SELECT rolcanlogin FROM pg_roles WHERE rolname = '" + name + "'";

    std::string removal = blocks["remove"].text;
    removal.replace(removal.find("'" + removed[0] + "'"), removed[0].size() + 2, "'" + name + "'");
    const std::string refused = failureOf(admin, "CALL zorvel_cloud.remove_user('" + name + "')");
    const auto mend = [&] {
      if (row.mend.empty()) return runAsPostgres("update", blocks["update"].text);
      return asSuperuser(row.mend) == "";
    };
    if (refused.empty()) {
      ADD_FAILURE() << "the removal went through; left: " << asSuperuser(stored) << " " << asSuperuser(role);
      ASSERT_TRUE(mend());
      continue;
    }
    const auto fields = match(refused, R"(^(.*) \| (.*) \| (.*)$)");
    ASSERT_EQ(fields.size(), 3u) << refused;
    EXPECT_NE(fields[0].find(row.message), std::string::npos) << refused;
    EXPECT_NE(fields[1].find(row.detail), std::string::npos) << refused;
    EXPECT_NE(fields[2].find(row.hint), std::string::npos) << refused;
    EXPECT_EQ(asSuperuser(stored), "1 1 1") << "the account's events";
    EXPECT_EQ(asSuperuser(role), "t") << "its login";
    EXPECT_EQ(open.run("SELECT 1"), "1") << "its session";
    // The README's removal says so too, and changes nothing either.
    ASSERT_TRUE(runAsPostgres("refused", "! " + removal));
    EXPECT_EQ(asSuperuser(stored), "1 1 1") << "the account's events";
    EXPECT_EQ(asSuperuser(role), "t") << "its login";

    ASSERT_TRUE(mend()) << row.mend;
    ASSERT_TRUE(runAsPostgres("remove", removal));
    EXPECT_EQ(asSuperuser(stored), "0 0 0") << "the account's events";
    EXPECT_EQ(asSuperuser(role), "") << "its role";
  }
}

// What a load drops and something else uses: the administrator's own routine in the schema (where
// a load drops every routine the file does not make), or a cast of the zones' rows that the tables'
// owner role made with a function of its own (PostgreSQL records a use of that function, not of the
// cast, and what was made with the cast goes on calling it once the cast is gone). The README's
// update stops, names what uses which and how to go on, and changes nothing (the routine stays, and
// so do the casts, one of which nothing uses); the routine moved to a schema of the administrator's
// own and the cast dropped by hand, as the messages say, the load goes through and keeps what uses
// them.
TEST_F(ServerSetup, ALoadStopsAtARoutineOrACastItDropsThatSomethingElseUses) {
  auto blocks = readmeBlocks();
  ASSERT_TRUE(blocks.count("update"));
  ASSERT_TRUE(runAsPostgres("load", "createdb zorvel\n" + blocks["update"].text));
  for (const char* sql :
       {"CREATE FUNCTION zorvel_cloud.plus_one(integer) RETURNS integer LANGUAGE sql IMMUTABLE AS 'SELECT $1 + 1'",
        "CREATE SCHEMA admin", "GRANT CREATE ON SCHEMA public TO zorvel_cloud_owner",
        "INSERT INTO zorvel_cloud.zones (owner, container, zone_name) VALUES ('someone', 'c', 'Events')",
        "SET SESSION AUTHORIZATION zorvel_cloud_owner; CREATE FUNCTION public.zone_label(zorvel_cloud.zones) RETURNS "
        "text LANGUAGE sql AS 'SELECT ''zone '' || $1.zone_name'; CREATE CAST (zorvel_cloud.zones AS text) WITH "
        "FUNCTION public.zone_label(zorvel_cloud.zones); CREATE CAST (zorvel_cloud.zones AS json) WITH INOUT; RESET "
        "SESSION AUTHORIZATION"})
    ASSERT_EQ(asSuperuser(sql), "") << sql;
  const std::string casts = "SELECT count(*) FROM pg_cast WHERE castsource = 'zorvel_cloud.zones'::regtype";
  const std::string routine = "SELECT p.pronamespace::regnamespace FROM pg_proc p WHERE p.proname = 'plus_one'";
  const std::string routineUsed = "something uses zorvel_cloud.plus_one(integer)";
  const std::string castUsed = "the cast from zorvel_cloud.zones to text is used elsewhere";
  const struct {
    const char* label;
    std::string make;
    std::vector<std::string> said;  // in what the load says
    std::string value, answer;
    std::string drop;
  } rows[] = {
      {"a view in another schema that uses the routine",
       "CREATE VIEW admin.v AS SELECT zorvel_cloud.plus_one(1) AS x",
       {routineUsed, "view admin.v depends on function zorvel_cloud.plus_one(integer)", "SET SCHEMA"},
       "SELECT x FROM admin.v",
       "2",
       "DROP VIEW admin.v"},
      {"a column's default that uses the routine",
       "CREATE TABLE admin.d (a integer DEFAULT zorvel_cloud.plus_one(1))",
       {routineUsed, "default value for column a of table admin.d depends on function zorvel_cloud.plus_one(integer)",
        "SET SCHEMA"},
       "INSERT INTO admin.d DEFAULT VALUES RETURNING a",
       "2",
       "DROP TABLE admin.d"},
      {"a generated column that uses the routine, with the values it stored",
       "CREATE TABLE admin.g (a integer, b integer GENERATED ALWAYS AS (zorvel_cloud.plus_one(a)) STORED); INSERT "
       "INTO admin.g VALUES (1)",
       {routineUsed, "column b of table admin.g depends on function zorvel_cloud.plus_one(integer)", "SET SCHEMA"},
       "SELECT b FROM admin.g",
       "2",
       "DROP TABLE admin.g"},
      {"a view that uses the cast",
       "CREATE VIEW admin.l AS SELECT z::text AS label FROM zorvel_cloud.zones z",
       {castUsed, "view admin.l depends on function public.zone_label(zorvel_cloud.zones)",
        "DROP CAST (zorvel_cloud.zones AS text)"},
       "SELECT label FROM admin.l",
       "zone Events",
       "DROP VIEW admin.l"},
      {"a column's default that uses the cast",
       "CREATE TABLE admin.c (label text DEFAULT (ROW('someone', 'c', 'Events', '', 0, 0, now())::zorvel_cloud.zones)"
       "::text)",
       {castUsed,
        "default value for column label of table admin.c depends on function public.zone_label(zorvel_cloud.zones)",
        "DROP CAST (zorvel_cloud.zones AS text)"},
       "INSERT INTO admin.c DEFAULT VALUES RETURNING label",
       "zone Events",
       "DROP TABLE admin.c"},
  };
  int number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string name = "stopped-" + std::to_string(number++);
    ASSERT_EQ(asSuperuser(row.make), "") << row.make;
    ASSERT_TRUE(runAsPostgres(name, "! " + blocks["update"].text));
    const std::string said = fileText((home_ / (name + ".log")).string());
    for (const std::string& part : row.said) EXPECT_NE(said.find(part), std::string::npos) << part << " in:\n" << said;
    EXPECT_EQ(asSuperuser(routine), "zorvel_cloud");
    EXPECT_EQ(asSuperuser(row.value), row.answer);
    EXPECT_EQ(asSuperuser(casts), "2") << "the load changed something";
    ASSERT_EQ(asSuperuser(row.drop), "") << row.drop;
  }
  // The routine moved and the cast that is used dropped, as the messages say, with views that use
  // them.
  ASSERT_EQ(asSuperuser(rows[0].make), "");
  ASSERT_EQ(asSuperuser(rows[3].make), "");
  ASSERT_EQ(asSuperuser("ALTER ROUTINE zorvel_cloud.plus_one(integer) SET SCHEMA admin"), "");
  ASSERT_EQ(asSuperuser("DROP CAST (zorvel_cloud.zones AS text)"), "");
  ASSERT_TRUE(runAsPostgres("moved", blocks["update"].text));
  EXPECT_EQ(asSuperuser(routine), "admin");
  EXPECT_EQ(asSuperuser(rows[0].value), "2");
  EXPECT_EQ(asSuperuser(rows[3].value), "zone Events");
  EXPECT_EQ(asSuperuser(casts), "0") << "the cast the load drops";
}

// The rows of each table owned by the tables' owner role, wherever it is: "<table> <rows>, ...".
constexpr const char* kOwnersTables =
    "SELECT string_agg(format('%s %s', c.oid::regclass, (xpath('/row/n/text()', query_to_xml(format('SELECT count(*) "
    "AS n FROM ONLY %s', c.oid::regclass), false, true, '')))[1]), ', ' ORDER BY c.oid::regclass::text) FROM pg_class "
    "c WHERE c.relkind = 'r' AND c.relowner = 'zorvel_cloud_owner'::regrole";

// A table of the schema that is no longer where the schema has it: the tables' owner role moves it
// to a schema of its own (and may rename it there, but not in the schema, which is the
// superuser's, unless the previous release left the schema to the role), or drops it with what
// depends on it. The README's update then stops, says where the table is now, or that nothing tells
// where it went, and how to put it back, and changes nothing: no table is made anew, empty, and
// every row stays where it is. Put back as the message says, the update goes through, and the
// account's events are there.
TEST_F(ServerSetup, ALoadStopsAtATableOfTheSchemaThatIsNoLongerWhereItWas) {
  auto blocks = readmeBlocks();
  ASSERT_TRUE(blocks.count("update"));
  // Each row's database is a copy of this one, with an account's zone, two records (one deleted)
  // and a subscription, and a routine of the administrator's in the schema, which a load drops.
  ASSERT_TRUE(runAsPostgres("load", "createdb zorvel\n" + blocks["update"].text));
  const std::string account = "keeper";
  for (const std::string& sql :
       {"SELECT zorvel_cloud.add_user('" + account + "')",
        "SET SESSION AUTHORIZATION " + account +
            "; SELECT zorvel_cloud.modify_zones('c', '{Events}', NULL); SELECT zorvel_cloud.modify_records('c', "
            "'[{\"zone\": \"Events\", \"name\": \"kept\", \"type\": \"Event\", \"fields\": {}}, {\"zone\": \"Events\", "
            "\"name\": \"gone\", \"type\": \"Event\", \"fields\": {}}]', NULL); SELECT "
            "zorvel_cloud.modify_records('c', "
            "NULL, '[{\"zone\": \"Events\", \"name\": \"gone\"}]'); SELECT zorvel_cloud.modify_subscriptions('c', "
            "'[{\"id\": \"s\", \"zone\": \"Events\"}]', NULL); RESET SESSION AUTHORIZATION",
        std::string("CREATE SCHEMA owner_stuff AUTHORIZATION zorvel_cloud_owner"),
        std::string("CREATE FUNCTION zorvel_cloud.plus_one(integer) RETURNS integer LANGUAGE sql AS 'SELECT $1 + 1'")})
    ASSERT_EQ(asSuperuser(sql), "") << sql;
  const std::string asLoaded = asSuperuser(kOwnersTables);
  ASSERT_EQ(asLoaded, "zorvel_cloud.records 2, zorvel_cloud.subscriptions 1, zorvel_cloud.zones 1");
  const std::string routine = "SELECT count(*) FROM pg_proc WHERE proname = 'plus_one'";
  // What the account's computers fetch: the zone (its incarnation) and the live record.
  const std::string events = "SET SESSION AUTHORIZATION " + account +
                             "; SELECT string_agg(o_kind || ' ' || o_name, ', ' ORDER BY o_kind DESC, o_number) FROM "
                             "zorvel_cloud.fetch_changes('c', 'Events', NULL, 10)";
  const std::string fetched = "zone " + asSuperuser("SELECT incarnation FROM zorvel_cloud.zones") + ", record kept";
  ASSERT_EQ(asSuperuser(events), fetched);
  ASSERT_EQ(asSuperuser("ALTER DATABASE zorvel RENAME TO zorvel_before", "postgres"), "");

  struct Attempt {
    std::string sql;
    std::string answer;
  };
  const std::string back = "Put back what was moved or renamed, as postgres: ";
  const struct {
    const char* label;
    std::string before;             // as the superuser, first
    std::vector<Attempt> attempts;  // as zorvel_cloud_owner
    std::vector<std::string> said;  // in what the load says; none where it goes through
    std::string mend;               // as the superuser, as the load says; none where nothing can
  } rows[] = {
      {"the zones moved to another schema",
       "",
       {{"ALTER TABLE zorvel_cloud.zones SET SCHEMA owner_stuff", ""}},
       {"the table zorvel_cloud.zones is missing, and a load would make it anew, empty",
        "zorvel_cloud.zones is now owner_stuff.zones.",
        back + "ALTER TABLE owner_stuff.zones SET SCHEMA zorvel_cloud."},
       "ALTER TABLE owner_stuff.zones SET SCHEMA zorvel_cloud"},
      {"the records moved to another schema and renamed there",
       "",
       {{"ALTER TABLE zorvel_cloud.records SET SCHEMA owner_stuff", ""},
        {"ALTER TABLE owner_stuff.records RENAME TO kept", ""}},
       {"zorvel_cloud.records is now owner_stuff.kept.",
        back +
            "ALTER TABLE owner_stuff.kept SET SCHEMA zorvel_cloud; ALTER TABLE zorvel_cloud.kept RENAME TO records."},
       "ALTER TABLE owner_stuff.kept SET SCHEMA zorvel_cloud; ALTER TABLE zorvel_cloud.kept RENAME TO records"},
      {"all three moved to another schema",
       "",
       {{"ALTER TABLE zorvel_cloud.subscriptions SET SCHEMA owner_stuff", ""},
        {"ALTER TABLE zorvel_cloud.records SET SCHEMA owner_stuff", ""},
        {"ALTER TABLE zorvel_cloud.zones SET SCHEMA owner_stuff", ""}},
       {"the tables zorvel_cloud.zones, zorvel_cloud.records, zorvel_cloud.subscriptions are missing",
        "zorvel_cloud.zones is now owner_stuff.zones.", "zorvel_cloud.records is now owner_stuff.records.",
        "zorvel_cloud.subscriptions is now owner_stuff.subscriptions."},
       "ALTER TABLE owner_stuff.zones SET SCHEMA zorvel_cloud; ALTER TABLE owner_stuff.records SET SCHEMA "
       "zorvel_cloud; ALTER TABLE owner_stuff.subscriptions SET SCHEMA zorvel_cloud"},
      {"the subscriptions renamed in the schema, which the role may not",
       "",
       {{"ALTER TABLE zorvel_cloud.subscriptions RENAME TO kept", "ERROR 42501"}},
       {},
       ""},
      {"the zones renamed in the schema while the role owns it, as the previous release left it",
       "ALTER SCHEMA zorvel_cloud OWNER TO zorvel_cloud_owner",
       {{"ALTER TABLE zorvel_cloud.zones RENAME TO kept", ""}},
       {"zorvel_cloud.zones is now zorvel_cloud.kept.", back + "ALTER TABLE zorvel_cloud.kept RENAME TO zones."},
       "ALTER TABLE zorvel_cloud.kept RENAME TO zones"},
      {"the subscriptions dropped, which takes what depends on them",
       "",
       {{"DROP TABLE zorvel_cloud.subscriptions", "ERROR 2BP01"},
        {"DROP TABLE zorvel_cloud.subscriptions CASCADE", ""}},
       {"the table zorvel_cloud.subscriptions is missing",
        "Nothing here tells where zorvel_cloud.subscriptions went (dropped, moved to another schema or renamed).",
        "from a backup of the database"},
       ""},
  };
  platform::cloudtest::RawConnection cluster(superuser("postgres"));
  int number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string name = "moved-" + std::to_string(number++);
    ASSERT_EQ(cluster.run("DROP DATABASE IF EXISTS zorvel WITH (FORCE)"), "");
    ASSERT_EQ(cluster.run("CREATE DATABASE zorvel TEMPLATE zorvel_before STRATEGY FILE_COPY"), "");
    if (!row.before.empty()) ASSERT_EQ(asSuperuser(row.before), "") << row.before;
    {
      platform::cloudtest::RawConnection owner(superuser());
      ASSERT_EQ(owner.run("SET SESSION AUTHORIZATION zorvel_cloud_owner"), "");
      for (const Attempt& attempt : row.attempts) EXPECT_EQ(owner.run(attempt.sql), attempt.answer) << attempt.sql;
    }
    if (!row.said.empty()) {
      const std::string before = asSuperuser(kOwnersTables);
      ASSERT_TRUE(runAsPostgres(name, "! " + blocks["update"].text));
      const std::string said = fileText((home_ / (name + ".log")).string());
      for (const std::string& part : row.said)
        EXPECT_NE(said.find(part), std::string::npos) << part << " in:\n" << said;
      EXPECT_EQ(asSuperuser(kOwnersTables), before) << "a table made anew, or rows gone";
      EXPECT_EQ(asSuperuser(routine), "1") << "the load changed something";
      if (row.mend.empty()) continue;
      ASSERT_EQ(asSuperuser(row.mend), "") << row.mend;
    }
    ASSERT_TRUE(runAsPostgres(name + "-through", blocks["update"].text));
    EXPECT_EQ(asSuperuser(kOwnersTables), asLoaded);
    EXPECT_EQ(asSuperuser(events), fetched) << "the account's events";
    EXPECT_EQ(asSuperuser(routine), "0");
  }
}

// The README's load of the schema says no more than psql's word for each statement where nothing is
// wrong: into a new database, again, and over the previous release's schema. (It used to say, each
// time, that what it would drop or make was or was not there, which reads like a problem.)
TEST_F(ServerSetup, TheReadmesLoadSaysNothingMoreWhereNothingIsWrong) {
  auto blocks = readmeBlocks();
  ASSERT_TRUE(blocks.count("update"));
  std::filesystem::copy_file(ZORVEL_CLOUD_PREVIOUS_SCHEMA_FILE, home_ / "previous.sql");
  if (geteuid() == 0)
    ASSERT_EQ(std::system(("chown postgres: " + shellQuoted((home_ / "previous.sql").string())).c_str()), 0);
  const struct {
    const char* label;
    std::string before;
  } rows[] = {
      {"into a new database", "createdb zorvel\n"},
      {"again", ""},
      {"over the previous release's schema",
       "dropdb zorvel\ncreatedb zorvel\npsql -d zorvel -q -v ON_ERROR_STOP=1 -f previous.sql\n"},
  };
  // Such as "CREATE FUNCTION", "DO" or "COMMIT".
  static const std::regex statement("[A-Z]+( [A-Z]+)*");
  int number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string name = "quiet-" + std::to_string(number++);
    if (!row.before.empty()) ASSERT_TRUE(runAsPostgres(name + "-before", row.before));
    ASSERT_TRUE(runAsPostgres(name, blocks["update"].text));
    const auto lines = terminalLines(name);
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, statement)) << line;
  }
}

}  // namespace
}  // namespace zorvel::test
