// How soon another process sharing the database hears of a commit: this program commits one row,
// an echo process (this program again, started with --echo-peer) hears the announcement and commits
// a row of its own, and the iteration ends when that commit is announced here. One iteration is a
// round trip of two commits and two crossings, counted as two items; the goal is at most 100 ms per
// crossing. The baseline is the same commit without waiting for anyone. An iteration whose echo does
// not come within 5 seconds fails the benchmark.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/CrossProcessNotification/DizEvozidizCrossProcessNotification.h"
#include "bench/support/compare.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/notification_center.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kIdentifier = "cross-process-bench";

// The echo: commits a row each time another process's commit is announced; runs until killed.
int runEchoPeer(const char* path) {
  auto database = DizEvozidiz::create(path);
  if (!database) return 3;
  auto connection = database->newConnection();
  if (!database->registerExtension(DizEvozidizCrossProcessNotification::make(kIdentifier), "crossProcess")) return 4;
  long echoes = 0;
  platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(DizEvozidizModifiedExternallyNotification), database, nullptr, [&](const platform::NotificationPtr&) {
        if (!connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
              t.setObject(platform::Value(std::to_string(++echoes)), "echo", "bench");
            }))
          std::exit(5);
      });
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  platform::runMainLoopUntil([] { return false; }, 3600);
  return 0;
}

// A database with the extension registered, in a folder (and runtime folder) of its own.
struct Shared {
  zorvel::test::TempDir dir{"zorvel-cross-process-bench"};
  std::string path = dir.file("shared.sqlite");
  DizEvozidiz::Ptr database;
  DizEvozidizConnection::Ptr connection;

  bool open() {
    std::string runtime = dir.file("runtime");
    if (mkdir(runtime.c_str(), 0700) != 0) return false;
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    database = DizEvozidiz::create(path);
    connection = database ? database->newConnection() : nullptr;
    return connection && database->registerExtension(DizEvozidizCrossProcessNotification::make(kIdentifier),
                                                     "crossProcess", connection);
  }
  bool commit(long n, const char* key) {
    return connection->readWriteWithBlock(
        [&](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value(std::to_string(n)), key, "bench"); });
  }
};

void BM_CommitHere(benchmark::State& state) {
  Shared shared;
  if (!shared.open()) {
    state.SkipWithError("the database or the extension could not be set up");
    return;
  }
  long sent = 0;
  for (auto _ : state) {
    if (!shared.commit(++sent, "ping")) {
      state.SkipWithError("a commit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitHere)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CommitAnnouncedToAnotherProcessAndBack(benchmark::State& state) {
  Shared shared;
  if (!shared.open()) {
    state.SkipWithError("the database or the extension could not be set up");
    return;
  }
  std::atomic<long> heard{0};
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(DizEvozidizModifiedExternallyNotification), shared.database, nullptr,
      [&](const platform::NotificationPtr&) { ++heard; });

  int fromPeer[2];
  if (pipe2(fromPeer, O_CLOEXEC) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  pid_t peer = fork();
  if (peer == 0) {
    dup2(fromPeer[1], 1);
    execl("/proc/self/exe", "cross_process_bench", "--echo-peer", shared.path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fromPeer[1]);
  char ready[6] = {};
  const bool started = read(fromPeer[0], ready, 6) == 6 && std::string(ready, 5) == "ready";
  close(fromPeer[0]);

  long sent = 0;
  bool failed = !started;
  if (failed) state.SkipWithError("the echo process did not start");
  for (auto _ : state) {
    if (failed) break;
    ++sent;
    if (!shared.commit(sent, "ping") || !platform::runMainLoopUntil([&] { return heard.load() >= sent; }, 5)) {
      state.SkipWithError("a commit's echo did not come back within 5 seconds");
      failed = true;
    }
  }
  kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_CommitAnnouncedToAnotherProcessAndBack)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--echo-peer") return runEchoPeer(argv[2]);
  // Goal: another process hears of a commit within 100 ms.
  return zorvel::bench::runAndCompare(
      argc, argv, {{"BM_CommitAnnouncedToAnotherProcessAndBack/real_time", "BM_CommitHere/real_time", 0, 100e6}});
}
