// The crash kit's stack walk through call-frame information beside glibc's backtrace(), on the same
// 64-frame stack: both yield every return address of it (checked once after the timed walks: the
// same frames as backtrace() from the same place). The walk reads the stack only through the
// checked read (with its cache) and finds each frame's rules through .eh_frame_hdr; glibc's goes
// through libgcc's unwinder with its object cache. The walk runs as a crash would run it, writing
// its debug messages to "sdk.log".

#include <execinfo.h>

#include <string>

#include "bench/support/compare.h"
#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXUnwind.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kDepth = 64;

// Calls `bottom` `depth` frames down; each frame does work after the call, so none is a tail call.
template <class Bottom>
__attribute__((noinline)) int descend(int depth, Bottom& bottom) {
  if (depth == 0) {
    bottom();
    return 0;
  }
  const int result = descend(depth - 1, bottom);
  asm volatile("" ::: "memory");
  return result + 1;
}

bool contextReady() {
  static const bool ready = [] {
    static zorvel::test::TempDir folder("bbx-unwind-bench");  // goes at exit
    zorvel::test::TempDir* dir = &folder;
    static const std::string report = dir->path().string();
    BBXContextInitData init;
    init.reportPath = report.c_str();
    return BBXContextInitialize(&init);
  }();
  return ready;
}

// The walk's frames and backtrace()'s, taken here; frame 0 is each one's own call site.
__attribute__((noinline)) bool walkMatchesBacktrace(std::string* why) {
  BBXMachineContext registers{};
  BBXCaptureCurrentRegisters(&registers);
  void* addresses[256];
  const int count = backtrace(addresses, 256);
  BBXUnwindContext cursor;
  if (!BBXUnwindInit(&cursor, &registers, true)) return false;
  int frames = 0;
  bool same = true;
  while (BBXUnwindNextFrame(&cursor)) {
    if (frames > 0 && frames < count)
      same = same && BBXUnwindGetPC(&cursor) == reinterpret_cast<std::uintptr_t>(addresses[frames]);
    ++frames;
  }
  asm volatile("" ::: "memory");
  if (frames == count && same) return true;
  *why = "the walk gave " + std::to_string(frames) + " frames, backtrace() " + std::to_string(count) +
         (same ? "" : ", and other return addresses");
  return false;
}

void BM_UnwindCallFrameInformation(benchmark::State& state) {
  if (!contextReady()) {
    state.SkipWithError("the crash context could not be set up");
    return;
  }
  std::size_t frames = 0;
  bool matches = false;
  std::string why;
  auto bottom = [&] {
    for (auto _ : state) {
      BBXMachineContext registers{};
      BBXCaptureCurrentRegisters(&registers);
      BBXUnwindContext cursor;
      if (!BBXUnwindInit(&cursor, &registers, true)) break;
      frames = 0;
      while (BBXUnwindNextFrame(&cursor)) ++frames;
      benchmark::DoNotOptimize(frames);
    }
    matches = walkMatchesBacktrace(&why);
  };
  descend(kDepth, bottom);
  if (frames < kDepth) {
    state.SkipWithError(("the walk stopped after " + std::to_string(frames) + " frames").c_str());
  } else if (!matches) {
    state.SkipWithError(why.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GlibcBacktrace(benchmark::State& state) {
  int frames = 0;
  auto bottom = [&] {
    void* addresses[256];
    for (auto _ : state) {
      frames = backtrace(addresses, 256);
      benchmark::DoNotOptimize(addresses);
    }
  };
  descend(kDepth, bottom);
  if (frames < kDepth) state.SkipWithError("backtrace() returned too few frames");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_UnwindCallFrameInformation);
BENCHMARK(BM_GlibcBacktrace);

}  // namespace

ZORVEL_BENCH_MAIN({{"BM_UnwindCallFrameInformation", "BM_GlibcBacktrace", 0.5}})
