// The application's start-up: from opening the store (1,000 stored events, or none for the
// baseline) through the launch sequence to the first painted frame of the panel, on the cairo
// renderer (the delayed start made immediate, no status-item host on the bus: the panel opens as
// the centred window). Goal: 500 ms at the median.
//
// Opt-in (ZORVEL_BENCH_OPT_IN=1, a minute long): the resident memory of the process after the
// panel has been open for 60 seconds, reported as the counter "rss_MiB".
//
// Needs a display: without one the program runs itself again through the tests' script that
// starts a private Xvfb and session bus.

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "app/database/ZRVDatabaseManager.h"
#include "app/model/ZRVEvent.h"
#include "app/shell/ZRVAppDelegate.h"
#include "bench/support/compare.h"
#include "bench/support/display.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/notification_center.h"
#include "tests/support/database_closing.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::Value;

// Lets go of the database of `path` through `release` and waits on the main run loop until it has closed.
void waitUntilClosed(const std::string& path, const std::function<void()>& release) {
  if (!zorvel::test::releaseUntilClosed(path, release, 30)) throw std::runtime_error("the database did not close");
}

// A data folder holding `events` stored events (70 % active, 20 % complete, 10 % archived).
struct Store {
  zorvel::test::TempDir dir{"zorvel-startup-bench"};
  ZRVDatabaseManagerSetup setup;
  std::string path;

  explicit Store(int events) {
    setup.directory = dir.file("data");
    ZRVDatabaseManager::Ptr manager = ZRVDatabaseManager::create(setup);
    if (!manager) throw std::runtime_error("the database could not be made");
    path = manager->database()->databasePath();
    const bool filled =
        manager->backgroundDatabaseConnection()->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
          const platform::Date start = platform::Date::now();
          for (int i = 0; i < events; ++i) {
            auto event = platform::make<ZRVEvent>();
            const int draw = i % 10;
            event->setState(draw < 7 ? ZRVEventStateActive : draw < 9 ? ZRVEventStateComplete : ZRVEventStateArchived);
            event->setName("Event " + std::to_string(i));
            event->setDate(start.addingTimeInterval(double((i * 7919) % (400 * 86400)) - 200 * 86400));
            t.setObject(Value(event), *event->uuid(), ZRVEventsCollection);
          }
        });
    if (!filled) throw std::runtime_error("the events could not be stored");
    waitUntilClosed(path, [&] { manager.reset(); });
  }
};

// One start: the store opened, the delegate launched, until the panel's first frame. Answers the
// delegate (with its panel shown) and the manager.
struct Started {
  ZRVDatabaseManager::Ptr manager;
  ZRVAppDelegatePtr delegate;
};
Started startUp(Store& store) {
  Started started;
  started.manager = ZRVDatabaseManager::create(store.setup);
  if (!started.manager) throw std::runtime_error("the database could not be opened");
  ZRVAppDelegateEnvironment environment;
  environment.databaseManager = started.manager;
  environment.startCloud = false;
  environment.statusItemDelay = 0;
  environment.defaults = platform::UserDefaults::withFile(store.dir.file("Preferences.plist"));
  started.delegate = ZRVAppDelegate::make(environment);
  started.delegate->applicationDidFinishLaunching(nullptr);
  if (!platform::runMainLoopUntil([&] { return started.delegate->popover() != nullptr; }, 10))
    throw std::runtime_error("the panel did not open");
  GdkFrameClock* clock = gtk_widget_get_frame_clock(started.delegate->popover()->window());
  if (!clock) throw std::runtime_error("the panel has no frame clock");
  bool painted = false;
  const gulong handler =
      g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](bool* flag) { *flag = true; }), &painted);
  const bool done = platform::runMainLoopUntil([&] { return painted; }, 10);
  g_signal_handler_disconnect(clock, handler);
  if (!done) throw std::runtime_error("the panel was not painted");
  if (!started.delegate->mainViewController()) throw std::runtime_error("the panel has no content");
  return started;
}
void shutDown(Store& store, Started& started) {
  started.delegate->applicationWillTerminate();
  started.delegate = nullptr;
  waitUntilClosed(store.path, [&] { started.manager.reset(); });
}

void runStartup(benchmark::State& state, int events) {
  zorvel::bench::runGuarded(state, [&] {
    Store store(events);
    for (auto _ : state) {
      const auto begin = std::chrono::steady_clock::now();
      Started started = startUp(store);
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
      shutDown(store, started);
    }
    state.SetItemsProcessed(state.iterations());
  });
}

// Subject: 1,000 stored events.
void BM_StartupToPanelFrame(benchmark::State& state) { runStartup(state, 1000); }
// Baseline: an empty store.
void BM_EmptyStartupToPanelFrame(benchmark::State& state) { runStartup(state, 0); }
BENCHMARK(BM_StartupToPanelFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyStartupToPanelFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;  // kB
  throw std::runtime_error("no VmRSS in /proc/self/status");
}

// Opt-in: the panel (1,000 events) open for a minute, ticking every second.
void BM_PanelResidentMemoryAfter60s(benchmark::State& state) {
  zorvel::bench::runGuarded(state, [&] {
    Store store(1000);
    for (auto _ : state) {
      Started started = startUp(store);
      platform::RunLoop::main().runFor(60);
      if (!started.delegate->popover()) throw std::runtime_error("the panel closed");
      state.counters["rss_MiB"] = residentMiB();
      shutDown(store, started);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (!zorvel::bench::initGtkOnDisplay(argc, argv, "app_startup_bench")) return 1;
  if (const char* optIn = std::getenv("ZORVEL_BENCH_OPT_IN"); optIn && std::string(optIn) == "1")
    benchmark::RegisterBenchmark("BM_PanelResidentMemoryAfter60s", BM_PanelResidentMemoryAfter60s)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
  return zorvel::bench::runAndCompare(argc, argv,
                                      {{"BM_StartupToPanelFrame/iterations:5/manual_time",
                                        "BM_EmptyStartupToPanelFrame/iterations:5/manual_time", 0, 500e6}});
}
