// Store processes that open one file at about the same moment are peers: each judges the file
// while no other is half way through its own opening, so none takes another's commits and
// checkpoints for a copy written over the file. Two and three real processes, released together or
// a moment apart, on a small file and a large one, each committing rows with the WAL truncated
// again and again: nothing is set aside, no WAL moved, no commit refused, nothing told, and every
// row is in the file at the end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "platform/system/locks.h"
#include "support/close_database.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// One writer process (concurrent_writer_peer.cpp): what it said, line by line, read on a thread of
// its own so that a peer that logs much never waits on a full pipe.
class Peer {
 public:
  Peer(const fs::path& database, const std::string& tag, int commits, std::size_t rowBytes) : tag_(tag) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string commitCount = std::to_string(commits);
    const std::string bytes = std::to_string(rowBytes);
    std::vector<char*> argv{const_cast<char*>(ZORVEL_CONCURRENT_WRITER_PEER),
                            const_cast<char*>(database.c_str()),
                            const_cast<char*>(tag_.c_str()),
                            const_cast<char*>(commitCount.c_str()),
                            const_cast<char*>(bytes.c_str()),
                            nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toPeer_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      FILE* from = ::fdopen(fd, "r");
      char* line = nullptr;
      std::size_t capacity = 0;
      ssize_t length = 0;
      while ((length = ::getline(&line, &capacity, from)) > 0) {
        std::string text(line, std::size_t(length));
        if (!text.empty() && text.back() == '\n') text.pop_back();
        platform::MutexLock lock(mutex_);
        lines_.push_back(std::move(text));
      }
      std::free(line);
      std::fclose(from);
    });
  }
  ~Peer() {
    if (toPeer_ >= 0) ::close(toPeer_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }
  const std::string& tag() const { return tag_; }
  bool said(const std::string& line) {
    platform::MutexLock lock(mutex_);
    for (const std::string& l : lines_)
      if (l == line) return true;
    return false;
  }
  std::vector<std::string> lines() {
    platform::MutexLock lock(mutex_);
    return lines_;
  }
  bool go() { return ::write(toPeer_, "go\n", 3) == 3; }
  // The exit status once it ended (-1 for a signal).
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string tag_;
  pid_t pid_ = -1;
  int toPeer_ = -1;
  bool waited_ = false;
  std::thread reader_;
  platform::Mutex mutex_;
  std::vector<std::string> lines_ ZORVEL_GUARDED_BY(mutex_);  // the reader thread's, and the test's
};

// The file the peers share: made by the store, with `fillerBytes` of rows of its own beside them.
void makeFile(const fs::path& path, std::size_t fillerBytes) {
  DizEvozidizOptions options;
  options.enableMultiProcessSupport = true;
  DizEvozidiz::Ptr database = DizEvozidiz::create(path.string(), options);
  ASSERT_TRUE(database);
  {
    DizEvozidizConnection::Ptr connection = database->newConnection();
    constexpr std::size_t kFillerRow = 1024 * 1024;
    const std::vector<std::uint8_t> bytes(kFillerRow, 0x5a);
    ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      t.setObject(platform::Value("there before"), "first", "filler");
      for (std::size_t n = 0; n * kFillerRow < fillerBytes; ++n)
        t.setObject(platform::Value::data(bytes.data(), bytes.size()), "f" + std::to_string(n), "filler");
    }));
  }
  zorvel::test::closeDatabase(database);
}

// The keys of the collection "peer" in the file, read with SQLite alone, and its check's verdict.
std::map<std::string, int> rowsPerTag(const fs::path& path, std::string* integrity) {
  std::map<std::string, int> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT key FROM database2 WHERE collection = 'peer';", -1, &statement, nullptr) ==
      SQLITE_OK)
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const std::string key = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      ++rows[key.substr(0, key.find('-'))];
    }
  sqlite3_finalize(statement);
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &statement, nullptr) == SQLITE_OK)
    while (sqlite3_step(statement) == SQLITE_ROW)
      *integrity += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) + std::string(" ");
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

struct Case {
  const char* label;
  int processes;
  int apartMs;  // between one process's release and the next one's
  std::size_t fillerBytes;
  int commits;
};

class ConcurrentOpening : public ::testing::TestWithParam<Case> {};

TEST_P(ConcurrentOpening, PeersNeverTakeEachOthersWritesForACopy) {
  const Case c = GetParam();
  zorvel::test::TempDir dir("zorvel-concurrent-opening");
  const fs::path path = dir.path() / "shared.sqlite";
  ASSERT_NO_FATAL_FAILURE(makeFile(path, c.fillerBytes));

  std::vector<std::unique_ptr<Peer>> peers;
  for (int n = 0; n < c.processes; ++n) {
    peers.push_back(std::make_unique<Peer>(path, std::string(1, char('a' + n)), c.commits, 4096));
    ASSERT_TRUE(peers.back()->started()) << "peer " << n << " was not started";
  }
  // Each waits for its release with the program loaded: the releases are what is timed.
  const auto readyBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (auto& peer : peers)
    while (!peer->said("ready")) {
      ASSERT_LT(std::chrono::steady_clock::now(), readyBy) << "peer " << peer->tag() << " never said it was ready";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  for (std::size_t n = 0; n < peers.size(); ++n) {
    if (n > 0 && c.apartMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.apartMs));
    ASSERT_TRUE(peers[n]->go()) << "peer " << peers[n]->tag() << " could not be released";
  }

  for (auto& peer : peers) {
    const int status = peer->wait();
    std::string told;
    bool refusedNone = false;
    for (const std::string& line : peer->lines()) {
      if (line == "refused 0") refusedNone = true;
      // Errors, and warnings of a copy or damage: a peer's locks (waited for, and said so) and
      // checkpoints are nothing to tell.
      bool copyOrDamage = false;
      for (const char* word : {"wrote over", "written over", "another copy", "aside", "damage", "corrupt", "kept as",
                               "malformed", "I/O error"})
        copyOrDamage |= line.find(word) != std::string::npos;
      if (line.starts_with("log 1 ") || (line.starts_with("log 2 ") && copyOrDamage)) told += "\n  " + line;
    }
    EXPECT_EQ(status, 0) << "peer " << peer->tag() << " ended badly (3: not opened, 4: not closed)";
    EXPECT_TRUE(refusedNone) << "peer " << peer->tag() << " had commits refused or did not finish";
    EXPECT_TRUE(told.empty()) << "peer " << peer->tag() << " told of its peers' writing:" << told;
  }

  // What each peer said, for a failure to be read by (less its waits for its peers' locks).
  if (HasFailure())
    for (auto& peer : peers) {
      std::string said;
      for (const std::string& line : peer->lines())
        if (line.find("Delay obtaining SQLite lock") == std::string::npos &&
            line.find("Cannot obtain busy lock") == std::string::npos)
          said += "\n  " + line;
      ADD_FAILURE() << "peer " << peer->tag() << " said:" << said;
    }

  std::vector<std::string> setAside;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.find(".corrupt") != std::string::npos || name.find("another-copy") != std::string::npos)
      setAside.push_back(name);
  }
  EXPECT_TRUE(setAside.empty()) << "set aside: " << ::testing::PrintToString(setAside);

  std::string integrity;
  const std::map<std::string, int> rows = rowsPerTag(path, &integrity);
  EXPECT_EQ(integrity, "ok ");
  for (const auto& peer : peers) {
    const auto found = rows.find(peer->tag());
    EXPECT_EQ(found == rows.end() ? 0 : found->second, c.commits)
        << "rows of peer " << peer->tag() << " in the file at the end";
  }
}

// Small: the store's own rows only. Medium: an opening learns the file's pages for a good while,
// the time two openings of the store on one file took each other for a copy written over it. Large:
// the size of a long-used file, once.
constexpr std::size_t kSmall = 0;
constexpr std::size_t kMedium = 24 * 1024 * 1024;
constexpr std::size_t kLarge = 200 * 1024 * 1024;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ConcurrentOpening, ::testing::Values(
    Case{"two_together_small",      2,    0, kSmall,  150},
    Case{"two_50ms_apart_small",    2,   50, kSmall,  150},
    Case{"two_200ms_apart_small",   2,  200, kSmall,  150},
    Case{"two_1s_apart_small",      2, 1000, kSmall,  150},
    Case{"three_together_small",    3,    0, kSmall,  150},
    Case{"two_together_24MB",       2,    0, kMedium, 150},
    Case{"two_50ms_apart_24MB",     2,   50, kMedium, 150},
    Case{"two_200ms_apart_24MB",    2,  200, kMedium, 150},
    Case{"three_together_24MB",     3,    0, kMedium, 150},
    Case{"three_50ms_apart_24MB",   3,   50, kMedium, 150},
    Case{"two_1s_apart_200MB",      2, 1000, kLarge,  150}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });
// clang-format on

}  // namespace
