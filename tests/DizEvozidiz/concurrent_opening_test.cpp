// Store processes that open one file at about the same moment are peers: each judges the file
// while no other is half way through its own opening, so none takes another's commits and
// checkpoints for a copy written over the file. Two and three real processes, released together or
// a moment apart, on a small file and a large one, each committing rows with the WAL truncated
// again and again: nothing is set aside, no WAL moved, no commit refused, nothing told, and every
// row is in the file at the end. Without multi-process support (the store's option) the same, but
// for the commits: one that meets another process's write lock while it reads is refused with
// SQLite's error, as SQLite refuses it without a wait; none is lost in silence, and none refused is
// in the file.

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
#include <set>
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
  Peer(const fs::path& database, const std::string& tag, int commits, std::size_t rowBytes, bool multiProcess)
      : tag_(tag) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string commitCount = std::to_string(commits);
    const std::string bytes = std::to_string(rowBytes);
    std::vector<char*> argv{const_cast<char*>(ZORVEL_CONCURRENT_WRITER_PEER), const_cast<char*>(database.c_str()),
                            const_cast<char*>(tag_.c_str()), const_cast<char*>(commitCount.c_str()),
                            const_cast<char*>(bytes.c_str())};
    if (!multiProcess) argv.push_back(const_cast<char*>("alone"));
    argv.push_back(nullptr);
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

// The file the peers share: made by the store as they open it, with `fillerBytes` of rows of its own
// beside theirs.
void makeFile(const fs::path& path, std::size_t fillerBytes, bool multiProcess) {
  DizEvozidizOptions options;
  options.enableMultiProcessSupport = multiProcess;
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
std::set<std::string> peerKeys(const fs::path& path, std::string* integrity) {
  std::set<std::string> keys;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT key FROM database2 WHERE collection = 'peer';", -1, &statement, nullptr) ==
      SQLITE_OK)
    while (sqlite3_step(statement) == SQLITE_ROW)
      keys.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &statement, nullptr) == SQLITE_OK)
    while (sqlite3_step(statement) == SQLITE_ROW)
      *integrity += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) + std::string(" ");
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return keys;
}

struct Case {
  const char* label;
  int processes;
  int apartMs;  // between one process's release and the next one's
  std::size_t fillerBytes;
  int commits;
  // The store's option: without it another process is still a peer, but a commit that meets its
  // write lock may be refused (with an error), and an opening that waits too long for it fails.
  bool multiProcess = true;
};

class ConcurrentOpening : public ::testing::TestWithParam<Case> {};

TEST_P(ConcurrentOpening, PeersNeverTakeEachOthersWritesForACopy) {
  const Case c = GetParam();
  zorvel::test::TempDir dir("zorvel-concurrent-opening");
  const fs::path path = dir.path() / "shared.sqlite";
  ASSERT_NO_FATAL_FAILURE(makeFile(path, c.fillerBytes, c.multiProcess));

  std::vector<std::unique_ptr<Peer>> peers;
  for (int n = 0; n < c.processes; ++n) {
    peers.push_back(std::make_unique<Peer>(path, std::string(1, char('a' + n)), c.commits, 4096, c.multiProcess));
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

  std::map<std::string, std::set<std::string>> refusedKeys;  // per peer: none of them may be in the file
  for (auto& peer : peers) {
    const int status = peer->wait();
    std::string told;
    bool finished = false;
    bool notOpened = false;
    int lockErrors = 0;
    for (const std::string& line : peer->lines()) {
      if (line.starts_with("refused ") && !line.starts_with("refused key ")) finished = true;
      if (line == "open failed") notOpened = true;
      if (line.starts_with("refused key ")) refusedKeys[peer->tag()].insert(line.substr(12));
      // Errors, and warnings of a copy or damage: a peer's locks (waited for, and said so) and
      // checkpoints are nothing to tell. Without multi-process support a lock SQLite would not wait
      // for refuses what needed it, with SQLite's own error.
      bool copyOrDamage = false;
      for (const char* word : {"wrote over", "written over", "another copy", "aside", "damage", "corrupt", "kept as",
                               "malformed", "I/O error"})
        copyOrDamage |= line.find(word) != std::string::npos;
      const bool lockError = line.starts_with("log 1 ") && !copyOrDamage &&
                             line.find("database is locked") != std::string::npos && !c.multiProcess;
      if (lockError) ++lockErrors;
      if ((line.starts_with("log 1 ") && !lockError) || (line.starts_with("log 2 ") && copyOrDamage))
        told += "\n  " + line;
    }
    const int refused = int(refusedKeys[peer->tag()].size());
    if (c.multiProcess) {
      EXPECT_EQ(status, 0) << "peer " << peer->tag() << " ended badly (3: not opened, 4: not closed)";
      EXPECT_TRUE(finished && refused == 0) << "peer " << peer->tag() << " had commits refused or did not finish";
    } else if (notOpened && status == 3) {
      // An opening that could not have a lock another process held too long fails, and says so.
      EXPECT_GT(lockErrors, 0) << "peer " << peer->tag() << " did not open and did not say why";
      for (int n = 0; n < c.commits; ++n) refusedKeys[peer->tag()].insert(peer->tag() + "-" + std::to_string(n));
    } else {
      EXPECT_EQ(status, 0) << "peer " << peer->tag() << " ended badly (3: not opened, 4: not closed)";
      EXPECT_TRUE(finished) << "peer " << peer->tag() << " did not finish";
      EXPECT_GE(lockErrors, refused) << "peer " << peer->tag() << " had commits refused without an error saying why";
    }
    EXPECT_TRUE(told.empty()) << "peer " << peer->tag() << " told of its peers' writing:" << told;
  }

  std::vector<std::string> setAside;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.find(".corrupt") != std::string::npos || name.find("another-copy") != std::string::npos)
      setAside.push_back(name);
  }
  EXPECT_TRUE(setAside.empty()) << "set aside: " << ::testing::PrintToString(setAside);

  // Every commit a peer was told had committed is in the file, and none it was told was refused.
  std::string integrity;
  const std::set<std::string> keys = peerKeys(path, &integrity);
  EXPECT_EQ(integrity, "ok ");
  for (const auto& peer : peers) {
    const std::set<std::string>& refused = refusedKeys[peer->tag()];
    std::string lost;
    std::string refusedButThere;
    int count = 0;
    for (int n = 0; n < c.commits; ++n) {
      const std::string key = peer->tag() + "-" + std::to_string(n);
      const bool there = keys.contains(key);
      if (there) ++count;
      if (!there && !refused.contains(key)) lost += " " + key;
      if (there && refused.contains(key)) refusedButThere += " " + key;
    }
    EXPECT_EQ(count, c.commits - int(refused.size())) << "rows of peer " << peer->tag() << " in the file at the end";
    EXPECT_TRUE(lost.empty()) << "commits of peer " << peer->tag() << " reported done but not in the file:" << lost;
    EXPECT_TRUE(refusedButThere.empty()) << "commits of peer " << peer->tag()
                                         << " reported refused but in the file:" << refusedButThere;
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
}

// Small: the store's own rows only. Medium: an opening learns the file's pages for a good while,
// the time two openings of the store on one file took each other for a copy written over it. Large:
// the size of a long-used file, once. Sixty: without multi-process support, where an opening learns
// every page of a file nobody else has open and the checks compare every page the watch hears
// written, a file some years old.
constexpr std::size_t kSmall = 0;
constexpr std::size_t kMedium = 24 * 1024 * 1024;
constexpr std::size_t kSixty = 60 * 1024 * 1024;
constexpr std::size_t kLarge = 200 * 1024 * 1024;
constexpr bool kNoMultiProcess = false;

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
    Case{"two_1s_apart_200MB",      2, 1000, kLarge,  150},
    Case{"two_together_small_no_multiprocess",      2,    0, kSmall, 150, kNoMultiProcess},
    Case{"two_50ms_apart_small_no_multiprocess",    2,   50, kSmall, 150, kNoMultiProcess},
    Case{"two_200ms_apart_small_no_multiprocess",   2,  200, kSmall, 150, kNoMultiProcess},
    Case{"two_1s_apart_small_no_multiprocess",      2, 1000, kSmall, 150, kNoMultiProcess},
    Case{"three_together_small_no_multiprocess",    3,    0, kSmall, 150, kNoMultiProcess},
    Case{"two_together_60MB_no_multiprocess",       2,    0, kSixty, 400, kNoMultiProcess},
    Case{"two_50ms_apart_60MB_no_multiprocess",     2,   50, kSixty, 400, kNoMultiProcess},
    Case{"two_200ms_apart_60MB_no_multiprocess",    2,  200, kSixty, 400, kNoMultiProcess},
    Case{"two_1s_apart_60MB_no_multiprocess",       2, 1000, kSixty, 400, kNoMultiProcess},
    Case{"three_together_60MB_no_multiprocess",     3,    0, kSixty, 400, kNoMultiProcess}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });
// clang-format on

}  // namespace
