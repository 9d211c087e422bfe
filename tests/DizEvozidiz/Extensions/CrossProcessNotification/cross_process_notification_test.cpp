// The cross-process notification between two real processes on one database file: this test program
// and a peer (cross_process_peer.cpp) started with fork/exec. A commit in either is announced in the
// other and not in itself; rolled-back and empty transactions announce nothing; processes with
// different identifiers do not hear each other. Also the channel's folder and its safety checks.
// Each test runs with a runtime folder of its own ($XDG_RUNTIME_DIR), inherited by the peer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/CrossProcessNotification/DizEvozidizCrossProcessNotification.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/notification_center.h"
#include "platform/system/locks.h"
#include "support/close_database.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "tests/DizEvozidiz/transaction_test_support.h"

#ifndef ZORVEL_CROSS_PROCESS_PEER
#error "ZORVEL_CROSS_PROCESS_PEER names the peer program"
#endif

namespace {

// The peer process: commands go to its standard input, its answers are collected by a thread.
class Peer {
 public:
  // `mode`: the peer's third argument ("multi-process", "sqlite"), none when empty.
  Peer(const std::string& databasePath, const std::string& identifier, const std::string& mode = "") {
    int toChild[2], fromChild[2];
    EXPECT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      execl(ZORVEL_CROSS_PROCESS_PEER, ZORVEL_CROSS_PROCESS_PEER, databasePath.c_str(), identifier.c_str(),
            mode.empty() ? static_cast<char*>(nullptr) : mode.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    reader_ = std::thread([this] {
      std::string line;
      char c;
      while (read(out_, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        platform::MutexLock lock(mutex_);
        lines_.push_back(line);
        line.clear();
      }
    });
  }
  ~Peer() {
    send("quit");
    close(in_);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    reader_.join();
    close(out_);
  }

  void send(const std::string& command) {
    std::string line = command + "\n";
    EXPECT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Runs this process's main loop until the peer has said `line` (taking it), or 10 seconds passed.
  bool await(const std::string& line) {
    return platform::runMainLoopUntil([&] { return take(line); }, 10);
  }
  // Runs the main loop for `seconds`; answers how often the peer said `line` meanwhile (taking them).
  int countAfter(double seconds, const std::string& line) {
    platform::RunLoop::main().runFor(seconds);
    int n = 0;
    while (take(line)) ++n;
    return n;
  }

 private:
  bool take(const std::string& line) {
    platform::MutexLock lock(mutex_);
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (*it == line) {
        lines_.erase(it);
        return true;
      }
    }
    return false;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  platform::Mutex mutex_;
  std::deque<std::string> lines_;
};

class CrossProcessNotification : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(runtime.path().c_str(), 0700), 0);
    database = DizEvozidiz::create(path);
    ASSERT_TRUE(database);
    connection = database->newConnection();
    extension = DizEvozidizCrossProcessNotification::make("shared");
    ASSERT_TRUE(database->registerExtension(extension, "crossProcess", connection));
    ASSERT_TRUE(extension->isListening());
    observer = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(DizEvozidizModifiedExternallyNotification), nullptr, nullptr,
        [this](const platform::NotificationPtr& n) {
          ++heard;
          if (n->object() == database) ++heardAboutOurDatabase;
        });
  }
  void TearDown() override {
    platform::NotificationCenter::defaultCenter()->removeObserver(observer);
    connection.reset();
    extension.reset();
    zorvel::test::closeDatabase(database);
  }
  void write(const std::string& key) {
    ASSERT_TRUE(connection->readWriteWithBlock(
        [&](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("here"), key, "main"); }));
  }

  zorvel::test::TempDir runtime{"zorvel-runtime"};
  zorvel::test::ScopedEnvironment runtimeVariable{"XDG_RUNTIME_DIR", runtime.path().c_str()};
  zorvel::test::TempDir dir;
  std::string path = dir.file("shared.sqlite");
  DizEvozidiz::Ptr database;
  DizEvozidizConnection::Ptr connection;
  DizEvozidizCrossProcessNotificationPtr extension;
  platform::NotificationCenter::ObserverToken observer;
  std::atomic<int> heard{0};
  std::atomic<int> heardAboutOurDatabase{0};
};

TEST_F(CrossProcessNotification, ACommitInEitherProcessIsAnnouncedInTheOtherOnly) {
  Peer peer(path, "shared");
  ASSERT_TRUE(peer.await("ready"));

  // The peer's commit reaches us, about our database object.
  peer.send("write a");
  ASSERT_TRUE(peer.await("wrote"));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return heard.load() == 1; }, 10));
  EXPECT_EQ(heardAboutOurDatabase.load(), 1);
  // Its own commit was not announced to the peer.
  EXPECT_EQ(peer.countAfter(0.2, "external"), 0);

  // Ours reaches the peer, and is not announced here.
  write("b");
  EXPECT_TRUE(peer.await("external"));
  EXPECT_EQ(heard.load(), 1);

  // The row the peer wrote is in the shared file.
  platform::Value stored;
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) { stored = t.objectForKey("a", "peer"); });
  EXPECT_EQ(stored, platform::Value("v"));
}

TEST_F(CrossProcessNotification, TransactionsThatKeepNoChangeAnnounceNothing) {
  Peer peer(path, "shared");
  ASSERT_TRUE(peer.await("ready"));
  struct Case {
    const char* label;
    const char* command;
    const char* answer;
  } cases[] = {
      {"rolled back after a write", "rollback x", "rolledback"},
      {"read-write without a change", "nochange", "nochange"},
  };
  for (const auto& c : cases) {
    peer.send(c.command);
    ASSERT_TRUE(peer.await(c.answer)) << c.label;
  }
  // A real commit after them: once it is heard, anything they had posted would have been heard first
  // (the peer posts in order and we read its channel file names in order).
  peer.send("write marker");
  ASSERT_TRUE(peer.await("wrote"));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return heard.load() >= 1; }, 10));
  platform::RunLoop::main().runFor(0.1);
  EXPECT_EQ(heard.load(), 1);
}

TEST_F(CrossProcessNotification, ProcessesWithDifferentIdentifiersDoNotHearEachOther) {
  Peer stranger(path, "other");
  ASSERT_TRUE(stranger.await("ready"));
  stranger.send("write s");
  ASSERT_TRUE(stranger.await("wrote"));
  write("t");
  EXPECT_EQ(stranger.countAfter(0.3, "external"), 0);
  EXPECT_EQ(heard.load(), 0);

  // The same file with the shared identifier is heard (so the silence above was the identifier's).
  Peer friendly(path, "shared");
  ASSERT_TRUE(friendly.await("ready"));
  friendly.send("write f");
  ASSERT_TRUE(friendly.await("wrote"));
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return heard.load() == 1; }, 10));
}

TEST_F(CrossProcessNotification, StoppedListenersHearNothingAndStartAgain) {
  Peer peer(path, "shared");
  ASSERT_TRUE(peer.await("ready"));
  extension->stop();
  EXPECT_FALSE(extension->isListening());
  peer.send("write while-stopped");
  ASSERT_TRUE(peer.await("wrote"));
  platform::RunLoop::main().runFor(0.2);
  EXPECT_EQ(heard.load(), 0);

  ASSERT_TRUE(extension->start());
  peer.send("write after-start");
  ASSERT_TRUE(peer.await("wrote"));
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return heard.load() == 1; }, 10));
}

TEST_F(CrossProcessNotification, ACommitThatCouldNotBeAnnouncedSaysSoAndStands) {
  diztest::LogCapture log;
  extension->stop();
  write("unannounced");
  EXPECT_TRUE(log->contains("Not posting: the channel org.zorvel.DizEvozidiz.DizEvozidizModifiedExternally.shared"));
  EXPECT_TRUE(log->contains("Other processes were not told of this commit"));
  bool kept = false;
  connection->readWithBlock(
      [&](DizEvozidizReadTransaction& t) { kept = !t.objectForKey("unannounced", "main").isNil(); });
  EXPECT_TRUE(kept);
}

// Watches the channel folder as another process would, and counts this process's posts.
class PostCounter {
 public:
  explicit PostCounter(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE), 0);
  }
  ~PostCounter() { close(fd_); }
  // The posts of this process since the last call (they are made before the commit returns).
  int take() {
    const std::string own = std::to_string(DizEvozidizCrossProcessNotification::processIdentifier());
    alignas(inotify_event) char buffer[4096];
    int posts = 0;
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len > 0 && own == event->name) ++posts;
      }
    }
    return posts;
  }

 private:
  int fd_;
};

TEST_F(CrossProcessNotification, EveryKindOfChangePostsOnceAfterItsCommitAndNothingElsePosts) {
  using Block = std::function<void(DizEvozidizReadWriteTransaction&)>;
  const Block none = [](DizEvozidizReadWriteTransaction&) {};
  const Block twoRows = [](DizEvozidizReadWriteTransaction& t) {
    t.setObject(platform::Value("1"), "a", "c", platform::Value("m"));
    t.setObject(platform::Value("2"), "b", "c", platform::Value("m"));
  };
  struct Case {
    const char* label;
    Block before;  // committed before the counting starts
    Block change;
    int posts;
  } cases[] = {
      {"insert", none, [](auto& t) { t.setObject(platform::Value("1"), "new", "c"); }, 1},
      {"update", twoRows, [](auto& t) { t.setObject(platform::Value("3"), "a", "c"); }, 1},
      {"replace object", twoRows, [](auto& t) { t.replaceObject(platform::Value("3"), "a", "c"); }, 1},
      {"replace metadata", twoRows, [](auto& t) { t.replaceMetadata(platform::Value("n"), "a", "c"); }, 1},
      {"touch object", twoRows, [](auto& t) { t.touchObjectForKey("a", "c"); }, 1},
      {"touch metadata", twoRows, [](auto& t) { t.touchMetadataForKey("a", "c"); }, 1},
      {"touch row", twoRows, [](auto& t) { t.touchRowForKey("a", "c"); }, 1},
      {"remove one row", twoRows, [](auto& t) { t.removeObjectForKey("a", "c"); }, 1},
      {"remove several rows", twoRows,
       [](auto& t) {
         t.removeObjectsForKeys({"a", "b"}, "c");
       },
       1},
      {"remove a collection", twoRows, [](auto& t) { t.removeAllObjectsInCollection("c"); }, 1},
      {"remove everything", twoRows, [](auto& t) { t.removeAllObjectsInAllCollections(); }, 1},
      {"many changes in one transaction", none, twoRows, 1},
      {"no change", twoRows, none, 0},
      {"a change rolled back", twoRows,
       [](auto& t) {
         t.setObject(platform::Value("3"), "a", "c");
         t.rollback();
       },
       0},
  };
  PostCounter counter(DizEvozidizCrossProcessNotification::channelFolder(extension->channel()));
  for (const auto& c : cases) {
    ASSERT_TRUE(connection->readWriteWithBlock([](auto& t) { t.removeAllObjectsInAllCollections(); }));
    ASSERT_TRUE(connection->readWriteWithBlock(c.before));
    counter.take();
    [[maybe_unused]] bool committed = connection->readWriteWithBlock(c.change);
    EXPECT_EQ(counter.take(), c.posts) << c.label;
  }
  // A read transaction posts nothing.
  connection->readWithBlock([](DizEvozidizReadTransaction& t) { t.objectForKey("a", "c"); });
  EXPECT_EQ(counter.take(), 0) << "read";
}

// The inode of each file beside the store's (0: none there).
std::map<std::string, ino_t> inodesBeside(const std::string& path) {
  std::map<std::string, ino_t> inodes;
  for (const char* suffix : {"", "-wal", "-shm", "-walbase"}) {
    struct stat info = {};
    inodes[suffix] = stat((path + suffix).c_str(), &info) == 0 ? info.st_ino : 0;
  }
  return inodes;
}

std::vector<std::string> filesSetAside(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".corrupt") != std::string::npos || name.find(".anew") != std::string::npos) names.push_back(name);
  }
  return names;
}

// The folders of a table row's processes: a runtime folder of its own for the channel (the peer
// inherits $XDG_RUNTIME_DIR) and a folder for the shared file.
struct SharedFolder {
  zorvel::test::TempDir runtime{"zorvel-runtime"};
  zorvel::test::ScopedEnvironment runtimeVariable{"XDG_RUNTIME_DIR", runtime.path().c_str()};
  zorvel::test::TempDir dir;
  std::string path = dir.file("shared.sqlite");
  bool ready() const { return chmod(runtime.path().c_str(), 0700) == 0; }
};

// A host application and its helper process on one file, as each opens it: the first commits, the
// second opens the file, commits a row and ends. The second never takes the first's WAL, shared
// memory or record for another copy's, and neither does the first afterwards: every file stays
// where it is (the same inodes), nothing is set aside, and the first reads both rows.
TEST(CrossProcessSharedFile, ASecondProcessLeavesTheFirstOnesFilesAsTheyAre) {
  const struct {
    const char* label;
    bool multiProcess;
  } cases[] = {
      {"without multi-process support", false},
      {"with multi-process support", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SharedFolder folder;
    ASSERT_TRUE(folder.ready());
    const std::string& path = folder.path;
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = c.multiProcess;
    auto database = DizEvozidiz::create(path, options);
    ASSERT_TRUE(database);
    auto connection = database->newConnection();
    auto extension = DizEvozidizCrossProcessNotification::make("shared");
    ASSERT_TRUE(database->registerExtension(extension, "crossProcess", connection));
    std::atomic<int> heard{0};
    auto observer = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(DizEvozidizModifiedExternallyNotification), nullptr, nullptr,
        [&](const platform::NotificationPtr&) { ++heard; });
    ASSERT_TRUE(connection->readWriteWithBlock(
        [](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("first"), "first", "rows"); }));
    const auto before = inodesBeside(path);
    ASSERT_NE(before.at("-wal"), 0u);
    ASSERT_NE(before.at("-shm"), 0u);
    {
      Peer peer(path, "shared", c.multiProcess ? "multi-process" : "");
      ASSERT_TRUE(peer.await("ready"));
      peer.send("write second");
      ASSERT_TRUE(peer.await("wrote"));
    }  // the peer ends
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return heard.load() >= 1; }, 10));
    // The first goes on: it reads both rows and commits again; its folder watch has its turn.
    std::set<std::string> keys;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      for (const std::string& key : t.allKeysInCollection("rows")) keys.insert(key);
    });
    EXPECT_EQ(keys, (std::set<std::string>{"first"})) << "rows of the first process";
    platform::Value second;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) { second = t.objectForKey("second", "peer"); });
    EXPECT_EQ(second, platform::Value("v"));
    EXPECT_TRUE(connection->readWriteWithBlock(
        [](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("third"), "third", "rows"); }));
    platform::RunLoop::main().runFor(0.5);
    EXPECT_TRUE(connection->readWriteWithBlock(
        [](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("fourth"), "fourth", "rows"); }));
    const auto after = inodesBeside(path);
    EXPECT_EQ(after.at(""), before.at("")) << "the database file was put anew";
    EXPECT_EQ(after.at("-wal"), before.at("-wal")) << "the WAL was removed or replaced";
    EXPECT_EQ(after.at("-shm"), before.at("-shm")) << "the shared memory was removed or replaced";
    if (before.at("-walbase") != 0)
      EXPECT_EQ(after.at("-walbase"), before.at("-walbase")) << "the WAL's record was removed or replaced";
    EXPECT_EQ(filesSetAside(folder.dir.path().string()), std::vector<std::string>());
    platform::NotificationCenter::defaultCenter()->removeObserver(observer);
    connection.reset();
    extension.reset();
    zorvel::test::closeDatabase(database);
    // Every row is in the file once both have closed.
    auto reopened = DizEvozidiz::create(path, options);
    ASSERT_TRUE(reopened);
    auto reader = reopened->newConnection();
    keys.clear();
    reader->readWithBlock([&](DizEvozidizReadTransaction& t) {
      for (const std::string& key : t.allKeysInCollection("rows")) keys.insert(key);
      if (!t.objectForKey("second", "peer").isNil()) keys.insert("second");
    });
    EXPECT_EQ(keys, (std::set<std::string>{"first", "second", "third", "fourth"}));
    EXPECT_EQ(filesSetAside(folder.dir.path().string()), std::vector<std::string>());
    reader.reset();
    zorvel::test::closeDatabase(reopened);
  }
}

// With multi-process support, the first commit after another process's says that commits it has no
// changesets for came before it ("modifiedExternally" in its notification), also where the
// committing connection had already passed them in a read: its listeners (a view's mappings moved
// commit by commit) otherwise met a gap in the snapshots they were given, and the application's
// list ended on an exception at the next save.
TEST(CrossProcessSharedFile, TheFirstCommitAfterAnotherProcessesTellsItsListenersSo) {
  const struct {
    const char* label;
    bool readFirst;
  } cases[] = {
      {"the writer passes the other process's commit at its write", false},
      {"a read of the writer's passed it before", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SharedFolder folder;
    ASSERT_TRUE(folder.ready());
    const std::string& path = folder.path;
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = true;
    auto database = DizEvozidiz::create(path, options);
    ASSERT_TRUE(database);
    auto writer = database->newConnection();
    auto listener = database->newConnection();
    ASSERT_TRUE(writer->readWriteWithBlock(
        [](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("first"), "first", "rows"); }));
    static_cast<void>(listener->beginLongLivedReadTransaction());
    const std::uint64_t before = listener->snapshot();
    {
      Peer peer(path, "shared", "multi-process");
      ASSERT_TRUE(peer.await("ready"));
      peer.send("write second");
      ASSERT_TRUE(peer.await("wrote"));
    }
    if (c.readFirst) {
      platform::Value second;
      writer->readWithBlock([&](DizEvozidizReadTransaction& t) { second = t.objectForKey("second", "peer"); });
      ASSERT_EQ(second, platform::Value("v")) << "the writer's read did not see the other process's row";
    }
    for (const char* key : {"third", "fourth"})
      ASSERT_TRUE(writer->readWriteWithBlock(
          [&](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value(key), key, "rows"); }));
    const std::vector<platform::NotificationPtr> notifications = listener->beginLongLivedReadTransaction();
    ASSERT_EQ(notifications.size(), 2u);
    const platform::Value& first = notifications.front()->userInfo();
    EXPECT_GT(first["snapshot"].asUInt64(), before + 1) << "the other process's commit was not counted";
    EXPECT_TRUE(first["modifiedExternally"].isBool() && first["modifiedExternally"].asBool())
        << "the first commit after the other process's did not say so";
    EXPECT_TRUE(DizEvozidizConnection::didClearAllCollectionsInNotifications(notifications));
    const platform::Value& next = notifications.back()->userInfo();
    EXPECT_EQ(next["snapshot"].asUInt64(), first["snapshot"].asUInt64() + 1);
    EXPECT_FALSE(next["modifiedExternally"].isBool() && next["modifiedExternally"].asBool())
        << "a commit after the gap was told says it again";
    static_cast<void>(listener->endLongLivedReadTransaction());
    writer.reset();
    listener.reset();
    zorvel::test::closeDatabase(database);
  }
}

// A second process's opening that finds what it would set aside (a record that an earlier session
// found the file damaged, a file it cannot read) while another process has the file open leaves
// all of it to that process: nothing is set aside or renamed, and the record stays for an opening
// alone on the file.
TEST(CrossProcessSharedFile, AnOpeningBesideAnotherProcessSetsNothingOfItsAside) {
  const struct {
    const char* label;
    const char* peer;  // the other process: a store (with multi-process support or not), or SQLite alone
    bool unreadable;   // else: a record of damage beside the file
    bool multiProcess;
  } cases[] = {
      {"a record of damage, without multi-process support", "", false, false},
      {"a record of damage, with multi-process support", "multi-process", false, true},
      {"a file SQLite cannot read, without multi-process support", "sqlite", true, false},
      {"a file SQLite cannot read, with multi-process support", "sqlite", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SharedFolder folder;
    ASSERT_TRUE(folder.ready());
    const std::string& path = folder.path;
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = c.multiProcess;
    {
      auto made = DizEvozidiz::create(path, options);
      ASSERT_TRUE(made);
      ASSERT_TRUE(made->newConnection()->readWriteWithBlock(
          [](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("v"), "first", "rows"); }));
      zorvel::test::closeDatabase(made);
    }
    Peer peer(path, "shared", c.peer);
    ASSERT_TRUE(peer.await("ready"));
    const std::string marker = path + ".damage-found";
    if (c.unreadable) {
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.write("not a database..", 16);
    } else {
      std::ofstream(marker) << "found\n";
    }
    const auto before = inodesBeside(path);
    auto database = DizEvozidiz::create(path, options);
    EXPECT_EQ(database != nullptr, !c.unreadable);
    if (database) zorvel::test::closeDatabase(database);
    EXPECT_EQ(filesSetAside(folder.dir.path().string()), std::vector<std::string>());
    const auto after = inodesBeside(path);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(after.at(suffix), before.at(suffix)) << suffix;
    if (!c.unreadable) EXPECT_TRUE(std::filesystem::exists(marker)) << "the record of damage went";
  }
}

TEST(CrossProcessChannel, FolderNamesEscapeTheIdentifierAndRefuseUnsafeFolders) {
  zorvel::test::TempDir runtime{"zorvel-runtime"};
  ASSERT_EQ(chmod(runtime.path().c_str(), 0700), 0);
  zorvel::test::ScopedEnvironment variable("XDG_RUNTIME_DIR", runtime.path().c_str());

  auto named = DizEvozidizCrossProcessNotification::make("a/b c");
  EXPECT_EQ(named->channel(), "org.zorvel.DizEvozidiz.DizEvozidizModifiedExternally.a/b c");
  EXPECT_EQ(DizEvozidizCrossProcessNotification::channelFolder(named->channel()),
            runtime.file("org.zorvel.DizEvozidiz.DizEvozidizModifiedExternally.a%2Fb%20c"));
  // Too long for a file name: no folder, so no channel.
  EXPECT_EQ(DizEvozidizCrossProcessNotification::channelFolder(std::string(300, 'x')), "");
  auto tooLong = DizEvozidizCrossProcessNotification::make(std::string(300, 'x'));
  EXPECT_FALSE(tooLong->start());
  EXPECT_FALSE(tooLong->notifyChanged());

  // A channel folder that others may write to would let them forge posts: refused.
  auto open = DizEvozidizCrossProcessNotification::make("open");
  std::string folder = DizEvozidizCrossProcessNotification::channelFolder(open->channel());
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  EXPECT_FALSE(open->start());
  EXPECT_FALSE(open->isListening());
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  EXPECT_TRUE(open->start());
  EXPECT_TRUE(open->isListening());
  // A post leaves this process's file in the channel folder, holding its identifier.
  EXPECT_TRUE(open->notifyChanged());
  const std::string own = folder + "/" + std::to_string(DizEvozidizCrossProcessNotification::processIdentifier());
  EXPECT_TRUE(std::filesystem::exists(own));
  // Stopping takes it away again.
  open->stop();
  EXPECT_FALSE(open->isListening());
  EXPECT_FALSE(std::filesystem::exists(own));
}

}  // namespace
