// Two application instances (two data folders, one account) on a throwaway local cluster: how long
// an edit stored on instance A takes to be in instance B's store (upload, push, fetch, apply),
// beside the record service's own save-to-push latency on the same cluster. Latencies are
// reported per sample (median and 99th percentile).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "app/cloud/ZRVCloudKitManager.h"
#include "app/model/ZRVEvent.h"
#include "platform/cloud/cloud_operations.h"
#include "platform/dispatch/run_loop.h"
#include "support/compare.h"
#include "support/latency.h"
#include "tests/app/reachability/test_network_monitor.h"
#include "tests/support/temp_dir.h"

namespace {

using zorvel::bench::timeEach;

struct Instance {
  ZRVDatabaseManager::Ptr database;
  zorvel::test::TestMonitor monitor;
  std::shared_ptr<ZRVReachabilityManager> reachability;
  platform::CloudContainerPtr container;
  ZRVCloudKitManager::Ptr manager;
};

struct Environment {
  std::optional<zorvel::test::TempDir> folder;
  std::string info;
  std::string userConnection;
  std::unique_ptr<Instance> a, b;
  std::string uuid;  // the event both instances edit
  platform::CloudDatabasePtr writer;
  platform::CloudContainerPtr listener;
  std::atomic<int> pushes{0};
  int next = 0;  // main thread only
};
Environment* env = nullptr;

std::map<std::string, std::string> readInfo(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line))
    if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  return values;
}

std::shared_ptr<ZRVEvent> storedEvent(Instance& instance, const std::string& uuid) {
  std::shared_ptr<ZRVEvent> event;
  instance.database->backgroundDatabaseConnection()->readWithBlock(
      [&](DizEvozidizReadTransaction& t) { event = t.objectForKey(uuid, ZRVEventsCollection).as<ZRVEvent>(); });
  return event;
}

std::unique_ptr<Instance> makeInstance(const std::string& name) {
  auto instance = std::make_unique<Instance>();
  ZRVDatabaseManagerSetup setup;
  setup.directory = env->folder->path() / name;
  setup.cloudKitExtension = &ZRVCloudKitManager::extension;
  instance->database = ZRVDatabaseManager::create(std::move(setup));
  if (!instance->database) return nullptr;
  instance->reachability = ZRVReachabilityManager::create("example.com", instance->monitor.get());
  instance->monitor.change(true);
  instance->container = platform::CloudContainer::createWithConnectionString("bench", env->userConnection);
  instance->manager =
      platform::make<ZRVCloudKitManager>(instance->database, instance->reachability, instance->container);
  instance->manager->start();
  return instance;
}

bool configured(Instance& instance) {
  return platform::runMainLoopUntil(
      [&] {
        return instance.manager->flags().configured() && instance.manager->cloudKitExtension()->suspendCount() == 0 &&
               instance.container->isListeningForPushes();
      },
      30);
}

// An edit of the event's name on A until B's store holds that name.
void BM_EditOnAToStoreOfB(benchmark::State& state) {
  timeEach(state, [&] {
    const std::string name = "edit " + std::to_string(env->next++);
    auto stored = storedEvent(*env->a, env->uuid);
    if (!stored) {
      state.SkipWithError("the event is missing on A");
      return false;
    }
    auto copy = std::static_pointer_cast<ZRVEvent>(stored->copy());
    copy->setName(name);
    if (!env->a->database->saveEvent(copy)) {
      state.SkipWithError("the edit did not commit on A");
      return false;
    }
    if (!platform::runMainLoopUntil(
            [&] {
              auto seen = storedEvent(*env->b, env->uuid);
              return seen && seen->name() == std::optional<std::string>(name);
            },
            10)) {
      state.SkipWithError("the edit did not reach B within 10 s");
      return false;
    }
    return true;
  });
}
BENCHMARK(BM_EditOnAToStoreOfB)->Iterations(200)->UseManualTime();

// The record service alone: a save of a record of another type in the same zone until the push
// reaches a listening client.
void BM_RecordServiceSaveToPush(benchmark::State& state) {
  timeEach(state, [&] {
    const int before = env->pushes.load();
    auto record = platform::CloudRecord::make(
        "Bench",
        platform::CloudRecordID::make("bench-" + std::to_string(env->next++), platform::CloudZoneID("Events")));
    record->setObject(platform::Value("x"), "name");
    platform::ErrorPtr error;
    auto op = platform::CloudModifyRecordsOperation::make({record}, {});
    op->setModifyRecordsCompletionBlock([&](auto&, auto&, const platform::ErrorPtr& e) { error = e; });
    env->writer->addOperation(op);
    if (!platform::runMainLoopUntil([&] { return env->pushes.load() > before; }, 10)) {
      state.SkipWithError("no push arrived within 10 s");
      return false;
    }
    op->waitUntilFinished();
    if (error) state.SkipWithError(error->description().c_str());
    return !error;
  });
}
BENCHMARK(BM_RecordServiceSaveToPush)->Iterations(200)->UseManualTime();

bool setUp(bool& skipped) {
  skipped = false;
  env = new Environment;
  env->folder.emplace("zorvel-cloud-sync-bench");
  env->info = env->folder->file("cluster.info");
  std::string command = "bash '" ZORVEL_CLOUD_CLUSTER_SCRIPT "' start '" + env->info + "' >&2";
  int status = std::system(command.c_str());
  if (status != 0) {
    skipped = WIFEXITED(status) && WEXITSTATUS(status) == 77;
    if (skipped) std::printf("cloud_sync_bench: skipped, PostgreSQL is not installed\n");
    return false;
  }
  auto info = readInfo(env->info);
  std::string base = "host=" + info["host"] + " port=" + info["port"] + " dbname=postgres";
  PGconn* admin = PQconnectdb((base + " user=" + info["admin_user"] + " password=" + info["admin_password"]).c_str());
  PGresult* r = PQexec(admin, "SELECT zorvel_cloud.add_user('bench', 'bench-password')");
  const bool added = PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  PQfinish(admin);
  if (!added) return false;
  env->userConnection = base + " user=bench password=bench-password";

  env->a = makeInstance("a");
  if (!env->a || !configured(*env->a)) return false;
  env->b = makeInstance("b");
  if (!env->b || !configured(*env->b)) return false;
  auto event = platform::make<ZRVEvent>();
  event->setState(ZRVEventStateActive);
  event->setName(std::string("bench"));
  if (!env->a->database->saveEvent(event)) return false;
  env->uuid = *event->uuid();
  if (!platform::runMainLoopUntil([&] { return storedEvent(*env->b, env->uuid) != nullptr; }, 30)) return false;

  env->writer =
      platform::CloudContainer::createWithConnectionString("bench", env->userConnection)->privateCloudDatabase();
  env->listener = platform::CloudContainer::createWithConnectionString("bench", env->userConnection);
  env->listener->setPushHandler([](const platform::CloudPushNotification&) { ++env->pushes; });
  return platform::runMainLoopUntil([] { return env->listener->isListeningForPushes(); }, 30);
}

}  // namespace

int main(int argc, char** argv) {
  int result = 0;
  bool skipped = false;
  if (!setUp(skipped)) {
    if (!skipped) {
      std::fprintf(stderr, "cloud_sync_bench: FAILED: the benchmarks' setup did not complete\n");
      result = 1;
    }
  } else {
    result = zorvel::bench::runAndCompare(argc, argv,
                                          {{"BM_EditOnAToStoreOfB/iterations:200/manual_time",
                                            "BM_RecordServiceSaveToPush/iterations:200/manual_time", 0}});
  }
  std::fflush(stdout);
  if (env && !env->info.empty()) {
    for (auto* instance : {env->a.get(), env->b.get()})
      if (instance) instance->manager->stop();
    std::string command = "bash '" ZORVEL_CLOUD_CLUSTER_SCRIPT "' stop '" + env->info + "' >&2";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cloud_sync_bench: the cluster did not stop cleanly\n");
  }
  std::error_code ignored;
  if (env && env->folder) std::filesystem::remove_all(env->folder->path(), ignored);
  // The instances' stores and queues are let go with the process.
  std::_Exit(result);
}
