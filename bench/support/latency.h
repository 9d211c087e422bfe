#pragma once

// Latency figures for benchmarks that time one piece of work per iteration (manual time): the
// samples' median and 99th percentile, in milliseconds, as the counters "median_ms" and "p99_ms".
// Used by one benchmark thread at a time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

namespace zorvel::bench {

// Adds the samples' median and 99th percentile (milliseconds) as counters; nothing without samples.
inline void reportLatency(benchmark::State& state, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * (samples.size() - 1) + 0.5))];
  };
  state.counters["median_ms"] = at(0.5) * 1e3;
  state.counters["p99_ms"] = at(0.99) * 1e3;
}

// Times `work` once per iteration (manual time), then reports the samples' median and p99. `work`
// answers false when it failed (having said so through the state): the loop stops there.
template <class F>
void timeEach(benchmark::State& state, F&& work) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!work()) break;
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    samples.push_back(s);
    state.SetIterationTime(s);
  }
  reportLatency(state, std::move(samples));
}

}  // namespace zorvel::bench
