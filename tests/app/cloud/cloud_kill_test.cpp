// The application's database manager with cloud sync and its cloud manager, in a child process
// killed with SIGKILL at random moments (during start-up, or a few milliseconds after a save it
// acknowledged) and started again on the same folder, against the test cluster. Every accepted
// write of the account's records is recorded on the server by a trigger of the test's own. After
// the last round a child runs until its uploads have drained; then no acknowledged edit may be
// missing from the store or the server, and no write on the server may have put back an older
// version of an event than one it had already accepted.
//
// The child is this test program itself, started again with ZORVEL_CLOUD_KILL_FOLDER set. It
// reports over a pipe:
//   L <uuid> <version>   an event it found stored when it started (or, at the end, after draining)
//   A                    the L lines are complete
//   B                    it has started its cloud manager and begins to edit
//   c <uuid>             it is about to store a new event
//   S <uuid> <version>   saveEvent returned true for the event at that version
//   d <uuid>             it is about to delete the event
//   D <uuid>             deleteEvent returned true
//   E                    (drain mode) everything is uploaded, the L lines that follow are final
// An event's name is "<label> v<version>"; every edit raises the version by one.
//
// ZORVEL_CLOUD_KILL_ROUNDS sets the number of rounds (default 40; 1000 or more for a long run),
// ZORVEL_CLOUD_KILL_SEED the random seed. The figures of the run are printed at its end. With
// ZORVEL_CLOUD_KILL_TRACE naming a file, the children's output goes there, with the upload queue as
// each child found it and each edited event's queued changes before every edit.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cloud/cloud_sync_support.h"

namespace zorvel::test {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

long versionOfName(const std::optional<std::string>& name) {
  if (!name) return -1;
  const std::size_t at = name->rfind(" v");
  if (at == std::string::npos) return -1;
  return std::atol(name->c_str() + at + 2);
}

std::string labelOfName(const std::optional<std::string>& name) {
  if (!name) return "event";
  const std::size_t at = name->rfind(" v");
  return at == std::string::npos ? *name : name->substr(0, at);
}

// ---- Child ----

class Reporter {
 public:
  explicit Reporter(int fd) : fd_(fd) {}
  void line(const std::string& text) {
    const std::string out = text + "\n";
    if (write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::_Exit(3);
  }

 private:
  int fd_;
};

void reportStored(Instance& instance, Reporter& reporter) {
  for (const auto& [uuid, event] : instance.events())
    if (event) reporter.line("L " + uuid + " " + std::to_string(versionOfName(event->name())));
}

// With ZORVEL_CLOUD_KILL_TRACE set: the queue as the child found it, on its output.
void traceQueue(Instance& instance, const char* when) {
  if (!environment("ZORVEL_CLOUD_KILL_TRACE")) return;
  std::string text = std::string("queue ") + when + ":";
  for (const auto& changeSet : instance.manager->cloudKitExtension()->pendingChangeSets()) {
    text += "\n  " + changeSet->uuid().value_or("?") + (changeSet->isInFlight() ? " (in flight)" : "");
    if (changeSet->modifiedRecords())
      for (const auto& [key, changeRecord] : *changeSet->modifiedRecords()) {
        const auto& record = changeRecord->record();
        text += "\n    " + changeRecord->recordID()->recordName().substr(0, 8) +
                " tag=" + (record ? record->recordChangeTag() : std::string("-")) + " keys=";
        for (const auto& k : changeRecord->changedKeys()) text += k + ",";
        text += " name=" + (record ? record->objectForKey("name").description() : std::string("-")) +
                " orig=" + changeRecord->originalValues()["name"].description() +
                (changeRecord->needsStoreFullRecord() ? " whole" : "");
      }
    for (const auto& id : changeSet->recordIDsToDelete()) text += "\n    delete " + id->recordName().substr(0, 8);
  }
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// With ZORVEL_CLOUD_KILL_TRACE set: one record's queued changes, on one line.
void traceRecord(Instance& instance, const std::string& uuid, const std::string& what) {
  if (!environment("ZORVEL_CLOUD_KILL_TRACE")) return;
  auto extension = instance.manager->cloudKitExtension();
  std::string text = what + " " + uuid.substr(0, 8) + " [suspend " + std::to_string(extension->suspendCount()) + "]:";
  for (const auto& changeSet : extension->pendingChangeSets()) {
    if (changeSet->modifiedRecords())
      for (const auto& [key, changeRecord] : *changeSet->modifiedRecords()) {
        if (changeRecord->recordID()->recordName() != uuid) continue;
        const auto& record = changeRecord->record();
        text += std::string(" ") + (changeSet->isInFlight() ? "*" : "") +
                (record ? record->recordChangeTag().substr(0, 4) : std::string("-")) + ":" +
                (record ? record->objectForKey("name").description() : std::string("-")) + "<" +
                changeRecord->originalValues()["name"].description() + ">";
      }
    for (const auto& id : changeSet->recordIDsToDelete())
      if (id->recordName() == uuid) text += " delete";
  }
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

TEST(CloudKillLoopChild, Run) {
  const auto folder = environment("ZORVEL_CLOUD_KILL_FOLDER");
  if (!folder) GTEST_SKIP() << "only runs as the child process of the cloud kill loop";
  Reporter reporter(std::atoi(std::getenv("ZORVEL_CLOUD_KILL_FD")));
  const bool drain = environment("ZORVEL_CLOUD_KILL_DRAIN").has_value();
  std::mt19937 random(
      static_cast<unsigned>(std::atol(environment("ZORVEL_CLOUD_KILL_CHILD_SEED").value_or("1").c_str())));

  ZRVCloudKitManagerOptions options = retryDelays(0.05, 0.5);
  Instance instance(*folder, *environment("ZORVEL_CLOUD_KILL_ACCOUNT"), options);
  reportStored(instance, reporter);
  reporter.line("A");
  traceQueue(instance, "at start");
  std::map<std::string, long> written;  // by this run
  instance.manager->start();
  reporter.line("B");

  if (drain) {
    auto extension = instance.manager->cloudKitExtension();
    const auto state = [&] {
      std::string text = "suspend count " + std::to_string(extension->suspendCount()) + ", pending " +
                         std::to_string(extension->numberOfPendingChangeSets()) + ", in flight " +
                         std::to_string(extension->numberOfInFlightChangeSets()) + ", steps:";
      for (const auto& step : instance.manager->stepHistory()) text += " " + step;
      if (auto current = extension->currentChangeSet()) text += ", first: " + current->description();
      return text;
    };
    ASSERT_TRUE(instance.waitConfigured(60)) << "not configured: " << state();
    ASSERT_TRUE(waitUntil([&] { return instance.uploadsDrained(); }, 60)) << "uploads did not drain: " << state();
    ASSERT_TRUE(instance.fetch());
    ASSERT_TRUE(waitUntil([&] { return instance.uploadsDrained(); }, 60)) << "uploads did not drain: " << state();
    reporter.line("E");
    reportStored(instance, reporter);
    reporter.line("A");
    return;
  }

  std::uniform_int_distribution<int> percent(0, 99);
  for (int n = 0;; ++n) {
    auto events = instance.events();
    const int roll = percent(random);
    if (events.empty() || (roll < 15 && events.size() < 12)) {
      auto event = makeEvent(ZRVEventStateActive, platform::Date::now().addingTimeInterval(86400 * 30),
                             "e" + std::to_string(random() % 100000) + " v1");
      event->setUuid(platform::newUUIDString());
      reporter.line("c " + *event->uuid());
      if (!instance.database->saveEvent(event)) std::_Exit(4);
      reporter.line("S " + *event->uuid() + " 1");
    } else {
      auto it = events.begin();
      std::advance(it, static_cast<long>(random() % events.size()));
      const auto& [uuid, stored] = *it;
      if (roll < 22 && events.size() > 3) {
        reporter.line("d " + uuid);
        if (!instance.database->deleteEvent(*stored)) std::_Exit(4);
        reporter.line("D " + uuid);
      } else {
        auto copy = std::static_pointer_cast<ZRVEvent>(stored->copy());
        const long version = versionOfName(stored->name()) + 1;
        if (written.count(uuid) && version <= written[uuid] && environment("ZORVEL_CLOUD_KILL_TRACE")) {
          std::printf("REVERT %s: stored v%ld after this run wrote v%ld (suspend count %llu)\n", uuid.c_str(),
                      version - 1, written[uuid],
                      static_cast<unsigned long long>(instance.manager->cloudKitExtension()->suspendCount()));
          traceQueue(instance, "at the revert");
        }
        written[uuid] = version;
        copy->setName(labelOfName(stored->name()) + " v" + std::to_string(version));
        traceRecord(instance, uuid, "before v" + std::to_string(version));
        if (!instance.database->saveEvent(copy)) std::_Exit(4);
        reporter.line("S " + uuid + " " + std::to_string(version));
      }
    }
    platform::runMainLoopUntil([] { return false; }, std::uniform_int_distribution<int>(0, 8)(random) / 1000.0);
  }
}

// ---- Parent ----

struct ChildRun {
  std::vector<std::string> lines;
  bool killed = false;
  int exitStatus = 0;
};

enum class KillAt { StartUp, AfterSave, Never };

// Runs the child; kills it `delay` after it started (StartUp) or `delay` after its `saves`-th
// acknowledged save (AfterSave), or lets it end (Never).
ChildRun runChild(const std::vector<std::pair<std::string, std::string>>& environment, KillAt killAt,
                  std::chrono::microseconds delay, int saves, double timeoutSeconds) {
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  const pid_t child = fork();
  if (child < 0) return run;
  if (child == 0) {
    close(fds[0]);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    setenv("ZORVEL_CLOUD_KILL_FD", std::to_string(fds[1]).c_str(), 1);
    // The child's own output goes to a file (the last round's is kept for a look after a failure).
    for (const auto& [name, value] : environment)
      if (name == "ZORVEL_CLOUD_KILL_FOLDER") {
        const auto trace = std::getenv("ZORVEL_CLOUD_KILL_TRACE");
        const int log = trace ? open(trace, O_WRONLY | O_CREAT | O_APPEND, 0600)
                              : open((value + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
          dup2(log, 1);
          dup2(log, 2);
          close(log);
        }
      }
    execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=CloudKillLoopChild.Run", nullptr);
    std::_Exit(127);
  }
  close(fds[1]);
  const auto started = Clock::now();
  std::optional<Clock::time_point> killAtTime;
  if (killAt == KillAt::StartUp) killAtTime = started + delay;
  const auto giveUp =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
  std::string pending;
  int acknowledged = 0;
  bool open = true;
  while (open) {
    const auto now = Clock::now();
    if (killAtTime && now >= *killAtTime) break;
    if (now >= giveUp) break;
    const auto until = killAtTime ? std::min(*killAtTime, giveUp) : giveUp;
    const int wait =
        static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(until - now).count() / 1000);
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, std::max(wait, 0)) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) {
      open = false;
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      run.lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      if (killAt == KillAt::AfterSave && !killAtTime && (run.lines.back()[0] == 'S' || run.lines.back()[0] == 'D') &&
          ++acknowledged >= saves)
        killAtTime = Clock::now() + delay;
    }
  }
  if (open) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  run.killed = WIFSIGNALED(status);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  char buffer[4096];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;)
    pending.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);
  for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
    run.lines.push_back(pending.substr(0, end));
    pending.erase(0, end + 1);
  }
  return run;
}

// What the parent knows of each event from the child's reports.
struct Expected {
  long acknowledged = 0;  // the newest version reported saved
  bool deleted = false;   // reported deleted
  bool deleting = false;  // about to be deleted (the deletion may have committed before a kill)
};

// Every accepted write of the user's records, in order, kept by a trigger of the test's own.
class ServerAudit {
 public:
  ServerAudit(const platform::cloudtest::Cluster& cluster, const std::string& user)
      : admin_(cluster.adminConnectionString()), table_("public.kill_audit_" + user), user_(user) {
    EXPECT_TRUE(admin_.ok());
    const std::string function = table_ + "_write";
    for (const std::string& sql : {
             "CREATE TABLE " + table_ +
                 " (id bigserial PRIMARY KEY, record_name text, name text, deleted boolean, change_tag text)",
             "CREATE FUNCTION " + function + "() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN " +
                 "INSERT INTO " + table_ + " (record_name, name, deleted, change_tag) VALUES " +
                 "(NEW.record_name, NEW.fields->>'name', NEW.deleted, NEW.change_tag); RETURN NEW; END $$",
             "CREATE TRIGGER kill_audit_" + user + " AFTER INSERT OR UPDATE ON zorvel_cloud.records FOR EACH ROW " +
                 "WHEN (NEW.owner = '" + user + "') EXECUTE FUNCTION " + function + "()",
         })
      EXPECT_EQ(admin_.run(sql), "") << sql;
  }
  ~ServerAudit() {
    admin_.run("DROP TRIGGER IF EXISTS kill_audit_" + user_ + " ON zorvel_cloud.records");
    admin_.run("DROP FUNCTION IF EXISTS " + table_ + "_write()");
    admin_.run("DROP TABLE IF EXISTS " + table_);
  }

  struct Write {
    std::string record;
    long version;
    bool deleted;
  };
  std::vector<Write> writes() {
    std::vector<Write> out;
    PGresult* result =
        PQexec(admin_.raw(), ("SELECT record_name, name, deleted FROM " + table_ + " ORDER BY id").c_str());
    if (PQresultStatus(result) == PGRES_TUPLES_OK)
      for (int i = 0; i < PQntuples(result); ++i) {
        std::optional<std::string> name;
        if (!PQgetisnull(result, i, 1)) name = PQgetvalue(result, i, 1);
        out.push_back({PQgetvalue(result, i, 0), versionOfName(name), std::string(PQgetvalue(result, i, 2)) == "t"});
      }
    PQclear(result);
    return out;
  }
  // The server's records now: name -> version (-2 for a deleted record).
  std::map<std::string, long> records() {
    std::map<std::string, long> out;
    PGresult* result = PQexec(admin_.raw(), ("SELECT record_name, fields->>'name', deleted FROM zorvel_cloud.records "
                                             "WHERE owner = '" +
                                             user_ + "'")
                                                .c_str());
    if (PQresultStatus(result) == PGRES_TUPLES_OK)
      for (int i = 0; i < PQntuples(result); ++i) {
        const bool deleted = std::string(PQgetvalue(result, i, 2)) == "t";
        std::optional<std::string> name;
        if (!PQgetisnull(result, i, 1)) name = PQgetvalue(result, i, 1);
        out[PQgetvalue(result, i, 0)] = deleted ? -2 : versionOfName(name);
      }
    PQclear(result);
    return out;
  }

 private:
  platform::cloudtest::RawConnection admin_;
  std::string table_;
  std::string user_;
};

class CloudKillLoop : public CloudInstancesTest {};

TEST_F(CloudKillLoop, NoAcknowledgedEditIsLostAndNoUploadRevertsTheServer) {
  const int rounds = std::max(1, std::atoi(environment("ZORVEL_CLOUD_KILL_ROUNDS").value_or("40").c_str()));
  const unsigned seed =
      static_cast<unsigned>(std::atol(environment("ZORVEL_CLOUD_KILL_SEED").value_or("2026").c_str()));
  std::mt19937 random(seed);
  ServerAudit audit(cluster, user.name);
  const std::filesystem::path data = folder("data");
  const std::vector<std::pair<std::string, std::string>> childEnvironment = {
      {"ZORVEL_CLOUD_KILL_FOLDER", data.string()}, {"ZORVEL_CLOUD_KILL_ACCOUNT", user.connectionString}};

  std::map<std::string, Expected> expected;
  long acknowledgedSaves = 0;
  std::vector<std::string> losses;
  // The events the child found stored, from its L lines at `from` (nothing when it was killed before
  // it had reported them all).
  auto checkStored = [&](const std::vector<std::string>& lines, std::size_t from, const std::string& when) {
    std::size_t end = from;
    while (end < lines.size() && !lines[end].empty() && lines[end][0] == 'L') ++end;
    if (end == lines.size() || lines[end] != "A") return;
    std::set<std::string> seen;
    for (std::size_t i = from; i < end; ++i) {
      std::istringstream in(lines[i]);
      std::string kind, uuid;
      long version = 0;
      in >> kind >> uuid >> version;
      seen.insert(uuid);
      auto it = expected.find(uuid);
      if (it == expected.end()) continue;
      if (it->second.deleted)
        losses.push_back(when + ": deleted event " + uuid + " is back at v" + std::to_string(version));
      else if (version < it->second.acknowledged)
        losses.push_back(when + ": " + uuid + " holds v" + std::to_string(version) + ", v" +
                         std::to_string(it->second.acknowledged) + " was acknowledged");
    }
    for (auto& [uuid, state] : expected) {
      // A deletion the child began: the store tells whether it committed before the kill.
      if (state.deleting) {
        state.deleted = !seen.count(uuid);
        state.deleting = false;
        continue;
      }
      if (!state.deleted && state.acknowledged > 0 && !seen.count(uuid))
        losses.push_back(when + ": " + uuid + " (v" + std::to_string(state.acknowledged) + ") is gone");
    }
  };
  auto apply = [&](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      std::istringstream in(line);
      std::string kind, uuid;
      long version = 0;
      in >> kind >> uuid >> version;
      if (kind == "S") {
        ++acknowledgedSaves;
        Expected& e = expected[uuid];
        e.acknowledged = std::max(e.acknowledged, version);
        e.deleting = false;
      } else if (kind == "d") {
        expected[uuid].deleting = true;
      } else if (kind == "D") {
        ++acknowledgedSaves;
        expected[uuid].deleted = true;
        expected[uuid].deleting = false;
      }
    }
  };

  int startUpKills = 0;
  for (int round = 0; round < rounds; ++round) {
    const bool duringStartUp = std::uniform_int_distribution<int>(0, 99)(random) < 40;
    startUpKills += duringStartUp;
    if (const auto trace = environment("ZORVEL_CLOUD_KILL_TRACE")) {
      std::ofstream(*trace, std::ios::app) << "=== round " << round << (duringStartUp ? " (start-up)" : "") << "\n";
    }
    auto env = childEnvironment;
    env.emplace_back("ZORVEL_CLOUD_KILL_CHILD_SEED", std::to_string(random()));
    const ChildRun run =
        duringStartUp
            ? runChild(env, KillAt::StartUp,
                       std::chrono::microseconds(std::uniform_int_distribution<int>(0, 700000)(random)), 0, 30)
            : runChild(env, KillAt::AfterSave,
                       std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(random)),
                       std::uniform_int_distribution<int>(1, 12)(random), 30);
    ASSERT_TRUE(run.killed) << "round " << round << ": the child ended on its own (status " << run.exitStatus << ")";
    checkStored(run.lines, 0, "round " + std::to_string(round) + " start");
    apply(run.lines);
  }

  auto env = childEnvironment;
  env.emplace_back("ZORVEL_CLOUD_KILL_DRAIN", "1");
  const ChildRun last = runChild(env, KillAt::Never, {}, 0, 240);
  ASSERT_FALSE(last.killed);
  if (last.exitStatus != 0) {
    std::ifstream log(data.string() + ".log");
    std::vector<std::string> tail;
    for (std::string line; std::getline(log, line);) {
      tail.push_back(line);
      if (tail.size() > 60) tail.erase(tail.begin());
    }
    std::string text;
    for (const auto& line : tail) text += line + "\n";
    FAIL() << "the draining child failed; the end of its output:\n" << text;
  }
  checkStored(last.lines, 0, "last start");
  std::size_t end = 0;
  while (end < last.lines.size() && last.lines[end] != "E") ++end;
  ASSERT_LT(end, last.lines.size()) << "the draining child did not report its end";
  checkStored(last.lines, end + 1, "after draining");

  // The server: every acknowledged version there, no deleted event left.
  const auto server = audit.records();
  std::map<std::string, long> storedAtEnd;
  for (std::size_t i = end + 1; i < last.lines.size(); ++i) {
    std::istringstream in(last.lines[i]);
    std::string kind, uuid;
    long version = 0;
    in >> kind >> uuid >> version;
    if (kind == "L") storedAtEnd[uuid] = version;
  }
  for (const auto& [uuid, state] : expected) {
    auto found = server.find(uuid);
    if (state.deleted || state.deleting) {
      if (state.deleted && found != server.end() && found->second != -2)
        losses.push_back("server: deleted event " + uuid + " holds v" + std::to_string(found->second));
      continue;
    }
    if (state.acknowledged == 0) continue;
    if (found == server.end() || found->second < state.acknowledged)
      losses.push_back("server: " + uuid + " holds v" + std::to_string(found == server.end() ? -1 : found->second) +
                       ", v" + std::to_string(state.acknowledged) + " was acknowledged");
    else if (storedAtEnd.count(uuid) && storedAtEnd[uuid] != found->second)
      losses.push_back("server and store disagree on " + uuid);
  }

  // The audit: a write of a version the server already had is a duplicate; one of an older version
  // than the newest it accepted is a revert.
  long duplicates = 0;
  std::vector<std::string> reverts;
  std::map<std::string, long> newest;
  const auto writes = audit.writes();
  for (const auto& write : writes) {
    if (write.deleted) continue;
    auto it = newest.find(write.record);
    if (it != newest.end()) {
      if (write.version == it->second) ++duplicates;
      if (write.version < it->second)
        reverts.push_back(write.record + ": v" + std::to_string(write.version) + " after v" +
                          std::to_string(it->second));
    }
    newest[write.record] = std::max(it == newest.end() ? write.version : it->second, write.version);
  }

  std::printf(
      "cloud kill loop (seed %u): %d rounds (%d killed during start-up), %ld acknowledged saves, %zu lost, "
      "%zu server writes, %ld duplicate uploads, %zu reverts\n",
      seed, rounds, startUpKills, acknowledgedSaves, losses.size(), writes.size(), duplicates, reverts.size());
  for (const auto& loss : losses) ADD_FAILURE() << loss;
  for (const auto& revert : reverts) ADD_FAILURE() << "revert on the server: " << revert;
}

}  // namespace
}  // namespace zorvel::test
