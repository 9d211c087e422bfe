// The panel open on two completed events, their stars playing: the process's CPU time over ten
// seconds (all its threads, the renderer's included) as a share of one core, and its resident
// memory at the end, on a display without hardware GL (as on a machine without a GPU; software GL
// is Mesa's llvmpipe):
//   default: GSK_RENDERER unset, so the renderer is the one the program chooses there (it asks for
//            the cairo renderer where GTK's GL renderer would run on software GL, see
//            app/shell/ZRVRendererChoice.h);
//   gl:      GTK's GL renderer, chosen by the user (GSK_RENDERER=gl), on software GL;
//   cairo:   the cairo renderer, chosen by the user (GSK_RENDERER=cairo).
// Goals: at most 5 % of a core and 150 MiB each.
//
// GTK picks its renderer once per process, so each measurement runs in a child process of this
// program (ZORVEL_PANEL_STARS_CHILD names the configuration), which starts the application as its
// launch does, checks that the stars play, waits a second for the start to settle and then
// measures. The figures are counters of the benchmark (cpu_percent, rss_MiB, frames per second);
// a "GOAL" line per configuration follows the run. Baseline: the same panel on an empty store (no
// stars), which shows what the running program costs without them (its one-second timer, its
// services).
//
// Needs a display: without one the program runs itself again through the tests' script that
// starts a private Xvfb and session bus.

#include <gtk/gtk.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "app/shell/ZRVRendererChoice.h"
#include "app/ui/ZRVMainCompletedCollectionViewItem.h"
#include "app/ui/ZRVMainViewController.h"
#include "app/ui/ZRVParticlesStarsImageView.h"
#include "bench/support/app_session.h"
#include "bench/support/compare.h"
#include "bench/support/display.h"

namespace {

constexpr const char* kChildVariable = "ZORVEL_PANEL_STARS_CHILD";
constexpr const char* kEventsVariable = "ZORVEL_PANEL_STARS_EVENTS";
constexpr double kSeconds = 10;
constexpr double kGoalPercent = 5;
constexpr double kGoalMiB = 150;

struct Figures {
  double cpuPercent = 0;
  double residentMiB = 0;
  double framesPerSecond = 0;
};
std::map<std::string, Figures> gMeasured;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The child: the application with its panel on `events` completed events (0 or 2), measured, in
// the configuration (see above). Prints one line, "renderer=<type> cpu_percent=<x> rss_MiB=<y>
// fps=<z>"; answers the exit status.
int measureInChild(const std::string& configuration, int events) {
  const std::string chosen = ZRVChooseRenderer();  // as the program does before GTK draws
  if (!gtk_init_check()) {
    std::fprintf(stderr, "panel_stars_bench: no display\n");
    return 1;
  }
  try {
    zorvel::bench::AppStore store(events, [](int) { return ZRVEventStateComplete; });
    zorvel::bench::StartedApp app = zorvel::bench::startApp(store);
    GtkWidget* window = app.delegate->popover()->window();
    const char* used = G_OBJECT_TYPE_NAME(gtk_native_get_renderer(GTK_NATIVE(window)));
    const std::string expected = configuration == "gl" || (configuration == "default" && chosen != "cairo")
                                     ? "GskGLRenderer"
                                     : "GskCairoRenderer";
    if (expected != used) throw std::runtime_error(std::string("the panel is drawn by ") + used + ", not " + expected);
    const auto& list = app.delegate->mainViewController()->list();
    if (list->numberOfItemsInSection(0) != std::size_t(events))
      throw std::runtime_error("the panel does not show the completed events");
    auto playing = [&] {
      int count = 0;
      for (const auto& shown : list->visibleItems()) {
        auto item = std::dynamic_pointer_cast<ZRVMainCompletedCollectionViewItem>(shown);
        auto* stars = item ? ZRVParticlesStarsImageView::fromWidget(item->outlet("animatedSkinImageView")) : nullptr;
        if (stars && stars->emitter()) ++count;
      }
      return count;
    };
    if (events > 0 && !platform::runMainLoopUntil([&] { return playing() > 0; }, 10))
      throw std::runtime_error("no stars play on the panel");
    platform::RunLoop::main().runFor(1);
    int frames = 0;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    const gulong handler = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](int* n) { ++*n; }), &frames);
    const double before = cpuSeconds();
    platform::RunLoop::main().runFor(kSeconds);
    const double used_cpu = cpuSeconds() - before;
    g_signal_handler_disconnect(clock, handler);
    if (!app.delegate->popover()) throw std::runtime_error("the panel closed");
    const double resident = zorvel::bench::residentMiB();
    std::printf("renderer=%s cpu_percent=%.2f rss_MiB=%.1f fps=%.1f\n", used, 100 * used_cpu / kSeconds, resident,
                frames / kSeconds);
    std::fflush(stdout);
    zorvel::bench::stopApp(store, app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "panel_stars_bench (%s): %s\n", configuration.c_str(), e.what());
    return 1;
  }
  return 0;
}

// Runs the measurement in a child process in the configuration; throws when it failed.
Figures measure(const std::string& configuration, int events) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) throw std::runtime_error("cannot find the program");
  char* argv[] = {self, nullptr};
  char** envp = g_get_environ();
  envp = g_environ_setenv(envp, kChildVariable, configuration.c_str(), TRUE);
  envp = g_environ_setenv(envp, kEventsVariable, std::to_string(events).c_str(), TRUE);
  if (configuration == "default")
    envp = g_environ_unsetenv(envp, "GSK_RENDERER");
  else
    envp = g_environ_setenv(envp, "GSK_RENDERER", configuration.c_str(), TRUE);
  // Software GL, as on a machine without a GPU.
  envp = g_environ_setenv(envp, "LIBGL_ALWAYS_SOFTWARE", "1", TRUE);
  char* out = nullptr;
  char* err = nullptr;
  int status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, argv, envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error);
  g_strfreev(envp);
  const std::string output = out ? out : "";
  const std::string errors = err ? err : "";
  g_free(out);
  g_free(err);
  if (!ran) {
    const std::string why = error ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error("the child did not start: " + why);
  }
  if (!g_spawn_check_wait_status(status, nullptr)) throw std::runtime_error("the child failed: " + errors);
  Figures figures;
  char used[64] = {};
  if (std::sscanf(output.c_str(), "renderer=%63s cpu_percent=%lf rss_MiB=%lf fps=%lf", used, &figures.cpuPercent,
                  &figures.residentMiB, &figures.framesPerSecond) != 4)
    throw std::runtime_error("the child said nothing measured: " + output + errors);
  return figures;
}

void runPanel(benchmark::State& state, const char* renderer, int events) {
  zorvel::bench::runGuarded(state, [&] {
    for (auto _ : state) {
      const Figures figures = measure(renderer, events);
      state.SetIterationTime(kSeconds);
      state.counters["cpu_percent"] = figures.cpuPercent;
      state.counters["rss_MiB"] = figures.residentMiB;
      state.counters["fps"] = figures.framesPerSecond;
      if (events > 0) gMeasured[renderer] = figures;
    }
  });
}
// Subject: two completed events, their stars playing.
void BM_PanelWithStars(benchmark::State& state, const char* renderer) { runPanel(state, renderer, 2); }
// Baseline: no events.
void BM_PanelEmpty(benchmark::State& state, const char* renderer) { runPanel(state, renderer, 0); }
BENCHMARK_CAPTURE(BM_PanelWithStars, default, "default")->UseManualTime()->Iterations(1)->Repetitions(1);
BENCHMARK_CAPTURE(BM_PanelWithStars, gl, "gl")->UseManualTime()->Iterations(1)->Repetitions(1);
BENCHMARK_CAPTURE(BM_PanelWithStars, cairo, "cairo")->UseManualTime()->Iterations(1)->Repetitions(1);
BENCHMARK_CAPTURE(BM_PanelEmpty, default, "default")->UseManualTime()->Iterations(1)->Repetitions(1);
BENCHMARK_CAPTURE(BM_PanelEmpty, gl, "gl")->UseManualTime()->Iterations(1)->Repetitions(1);
BENCHMARK_CAPTURE(BM_PanelEmpty, cairo, "cairo")->UseManualTime()->Iterations(1)->Repetitions(1);

}  // namespace

int main(int argc, char** argv) {
  if (const char* child = std::getenv(kChildVariable)) {
    const char* events = std::getenv(kEventsVariable);
    return measureInChild(child, events ? std::atoi(events) : 2);
  }
  if (!zorvel::bench::initGtkOnDisplay(argc, argv, "panel_stars_bench")) return 1;
  int status = zorvel::bench::runAndCompare(argc, argv, {});
  for (const char* renderer : {"default", "gl", "cairo"}) {
    auto found = gMeasured.find(renderer);
    if (found == gMeasured.end()) {
      std::printf("GOAL panel with stars, %s: not measured\n", renderer);
      if (!zorvel::bench::hasFlag(argc, argv, "--benchmark_filter")) status = 1;
      continue;
    }
    const Figures& f = found->second;
    std::printf(
        "GOAL panel with stars, %s: %.1f %% of a core (goal <= %.0f %%: %s), %.0f MiB (goal <= %.0f "
        "MiB: %s), %.0f frames per second\n",
        renderer, f.cpuPercent, kGoalPercent, f.cpuPercent <= kGoalPercent ? "met" : "not met", f.residentMiB, kGoalMiB,
        f.residentMiB <= kGoalMiB ? "met" : "not met", f.framesPerSecond);
  }
  return status;
}
