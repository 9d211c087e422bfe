// The application's start-up: from opening the store (1,000 stored events, or none for the
// baseline) through the launch sequence to the first painted frame of the panel, on the cairo
// renderer (the delayed start made immediate, no status-item host on the bus: the panel opens as
// the centred window). Goal: 500 ms at the median. The counter "stop_ms" is how long each stop took,
// from applicationWillTerminate until the store had closed.
//
// Opt-in (ZORVEL_BENCH_OPT_IN=1, a minute long): the resident memory of the process after the
// panel has been open for 60 seconds, reported as the counter "rss_MiB".
//
// Needs a display: without one the program runs itself again through the tests' script that
// starts a private Xvfb and session bus.

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bench/support/app_session.h"
#include "bench/support/compare.h"
#include "bench/support/display.h"

namespace {

using zorvel::bench::AppStore;
using zorvel::bench::StartedApp;

// 70 % active, 20 % complete, 10 % archived.
ZRVEventState mixedState(int i) {
  const int draw = i % 10;
  return draw < 7 ? ZRVEventStateActive : draw < 9 ? ZRVEventStateComplete : ZRVEventStateArchived;
}

void runStartup(benchmark::State& state, int events) {
  zorvel::bench::runGuarded(state, [&] {
    AppStore store(events, mixedState);
    double stopping = 0;
    for (auto _ : state) {
      const auto begin = std::chrono::steady_clock::now();
      StartedApp started = zorvel::bench::startApp(store);
      const auto startedAt = std::chrono::steady_clock::now();
      state.SetIterationTime(std::chrono::duration<double>(startedAt - begin).count());
      zorvel::bench::stopApp(store, started);
      stopping += std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    }
    state.SetItemsProcessed(state.iterations());
    // From applicationWillTerminate until the store has closed, on average.
    state.counters["stop_ms"] = state.iterations() ? stopping * 1000 / double(state.iterations()) : 0;
  });
}

// Subject: 1,000 stored events.
void BM_StartupToPanelFrame(benchmark::State& state) { runStartup(state, 1000); }
// Baseline: an empty store.
void BM_EmptyStartupToPanelFrame(benchmark::State& state) { runStartup(state, 0); }
BENCHMARK(BM_StartupToPanelFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyStartupToPanelFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Opt-in: the panel (1,000 events) open for a minute, ticking every second.
void BM_PanelResidentMemoryAfter60s(benchmark::State& state) {
  zorvel::bench::runGuarded(state, [&] {
    AppStore store(1000, mixedState);
    for (auto _ : state) {
      StartedApp started = zorvel::bench::startApp(store);
      platform::RunLoop::main().runFor(60);
      if (!started.delegate->popover()) throw std::runtime_error("the panel closed");
      state.counters["rss_MiB"] = zorvel::bench::residentMiB();
      zorvel::bench::stopApp(store, started);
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
