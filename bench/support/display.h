#pragma once

// GTK for the benchmarks that draw: a program started without a display runs itself again through
// the tests' script that starts a private Xvfb (ZORVEL_RUN_WITH_DISPLAY, defined by
// bench/CMakeLists.txt for the programs that use it), then GTK starts with the cairo renderer and
// without animations, as in the tests (a change is measured to its first painted frame).
//
// Failure: initGtkOnDisplay() says on standard error why GTK could not start and answers false.
// Threads: the program's main thread, before anything else runs.

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef ZORVEL_RUN_WITH_DISPLAY
#error "ZORVEL_RUN_WITH_DISPLAY names the display script (see bench/CMakeLists.txt)"
#endif

namespace zorvel::bench {

// Starts GTK on a display, with `program` naming the benchmark in messages. Without a display it
// replaces the process with the display script running this program again, and answers only
// when that cannot be done (false).
[[nodiscard]] inline bool initGtkOnDisplay(int argc, char** argv, const char* program) {
  if (!std::getenv("DISPLAY") && !std::getenv("ZORVEL_BENCH_DISPLAY_STARTED")) {
    setenv("ZORVEL_BENCH_DISPLAY_STARTED", "1", 1);
    std::string script = ZORVEL_RUN_WITH_DISPLAY;
    std::vector<char> self(4096);
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) {
      std::perror((std::string(program) + ": cannot find the program's own file").c_str());
      return false;
    }
    std::vector<char*> args;
    args.push_back(script.data());
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(script.c_str(), args.data());
    std::perror((std::string(program) + ": cannot start run_with_display.sh").c_str());
    return false;
  }
  setenv("GSK_RENDERER", "cairo", 0);
  if (!gtk_init_check()) {
    std::fprintf(stderr, "%s: no display\n", program);
    return false;
  }
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  return true;
}

}  // namespace zorvel::bench
