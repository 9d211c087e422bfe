// Two application instances (two data folders, one account) on a throwaway local cluster: how long
// an edit stored on instance A takes to be in instance B's store (upload, push, fetch, apply),
// beside the record service's own save-to-push latency on the same cluster. Latencies are
// reported per sample (median and 99th percentile).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "app/cloud/ZRVCloudKitManager.h"
#include "app/model/ZRVEvent.h"
#include "platform/cloud/cloud_operations.h"
#include "platform/dispatch/run_loop.h"
#include "support/cloud_cluster.h"
#include "support/compare.h"
#include "support/latency.h"
#include "tests/app/reachability/test_network_monitor.h"

namespace {

using zorvel::bench::timeEach;

// One application instance: its own store, a test monitor that drives its reachability, its own
// container and the sync manager built over all three.
struct Instance {
  ZRVDatabaseManager::Ptr database;
  zorvel::test::TestMonitor monitor;
  std::shared_ptr<ZRVReachabilityManager> reachability;
  platform::CloudContainerPtr container;
  ZRVCloudKitManager::Ptr manager;
};

// Shared by both benchmarks and by setUp; `next` keeps names and record IDs distinct across every
// sample of either benchmark.
struct Environment {
  zorvel::bench::ThrowawayCluster cluster{"cloud_sync_bench", "zorvel-cloud-sync-bench"};
  std::unique_ptr<Instance> a, b;
  std::string uuid;  // the event both instances edit
  platform::CloudDatabasePtr writer;
  platform::CloudContainerPtr listener;
  std::atomic<int> pushes{0};
  int next = 0;  // main thread only
};
Environment* env = nullptr;

// Reads the event under `uuid` in one read transaction on the instance's background connection;
// used both to get A's current copy and to poll B.
std::shared_ptr<ZRVEvent> storedEvent(Instance& instance, const std::string& uuid) {
  std::shared_ptr<ZRVEvent> event;
  instance.database->backgroundDatabaseConnection()->readWithBlock(
      [&](DizEvozidizReadTransaction& t) { event = t.objectForKey(uuid, ZRVEventsCollection).as<ZRVEvent>(); });
  return event;
}

// Each instance gets its own folder under the cluster's folder, but both use the "bench" container
// on the same user connection, so they sync as one account. Returns null only when the store
// cannot be created.
std::unique_ptr<Instance> makeInstance(const std::string& name) {
  auto instance = std::make_unique<Instance>();
  ZRVDatabaseManagerSetup setup;
  setup.directory = env->cluster.folder() / name;
  setup.cloudKitExtension = &ZRVCloudKitManager::extension;
  instance->database = ZRVDatabaseManager::create(std::move(setup));
  if (!instance->database) return nullptr;
  instance->reachability = ZRVReachabilityManager::create("example.com", instance->monitor.get());
  // The monitor reports the network as reachable before the manager starts.
  instance->monitor.change(true);
  instance->container = platform::CloudContainer::createWithConnectionString("bench", env->cluster.userConnection());
  instance->manager =
      platform::make<ZRVCloudKitManager>(instance->database, instance->reachability, instance->container);
  instance->manager->start();
  return instance;
}

// Waits up to 30 s until the manager is configured, its sync extension is no longer suspended and
// the container listens for pushes; edits made earlier could not yet travel.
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
    // A fresh name per sample: a name used before would already match in B's store, and the wait
    // would end at once.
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
    // The timed span covers the commit on A, then the upload, the push, the fetch and the apply on
    // B, until B's stored name equals this sample's name.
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
    // Taken before the save is added, so only a push arriving after it ends the wait; any push to
    // the listener counts, not just this record's.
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
    // The completion block writes `error`; waiting for the operation to finish makes it safe to
    // read here.
    op->waitUntilFinished();
    if (error) state.SkipWithError(error->description().c_str());
    return !error;
  });
}
BENCHMARK(BM_RecordServiceSaveToPush)->Iterations(200)->UseManualTime();

// A is made and configured before B; the shared event is then saved on A and awaited in B's store,
// so the edit benchmark starts with the event present on both.
bool setUp(bool& skipped) {
  skipped = false;
  env = new Environment;
  if (!env->cluster.start(skipped)) return false;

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

  // The writer and listener are separate containers from both instances, so the service-only
  // benchmark bypasses the app's sync managers.
  env->writer = platform::CloudContainer::createWithConnectionString("bench", env->cluster.userConnection())
                    ->privateCloudDatabase();
  env->listener = platform::CloudContainer::createWithConnectionString("bench", env->cluster.userConnection());
  env->listener->setPushHandler([](const platform::CloudPushNotification&) { ++env->pushes; });
  return platform::runMainLoopUntil([] { return env->listener->isListeningForPushes(); }, 30);
}

}  // namespace

int main(int argc, char** argv) {
  const int result =
      zorvel::bench::runAfterClusterSetUp(argc, argv, "cloud_sync_bench", setUp,
                                          {{"BM_EditOnAToStoreOfB/iterations:200/manual_time",
                                            "BM_RecordServiceSaveToPush/iterations:200/manual_time", 0}});
  // `_Exit` does not flush stdio buffers, so the benchmark report is flushed first.
  std::fflush(stdout);
  if (env) {
    // The managers stop before the cluster does.
    for (auto* instance : {env->a.get(), env->b.get()})
      if (instance) instance->manager->stop();
    env->cluster.stop();
  }
  // The instances' stores and queues are let go with the process.
  std::_Exit(result);
}
