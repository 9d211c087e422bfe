#pragma once

// The application in a benchmark's own process, as the launch runs it: a data folder with stored
// events, the application delegate launched on it (the delayed start made immediate, no cloud, no
// status-item host on the bus, so the panel opens as the centred window), and shut down again.
//
// Failure: every step throws std::runtime_error saying what did not happen.
// Threads: the program's main thread, with GTK started on a display (display.h).

#include <gtk/gtk.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "app/database/ZRVDatabaseManager.h"
#include "app/model/ZRVEvent.h"
#include "app/shell/ZRVAppDelegate.h"
#include "platform/dispatch/run_loop.h"
#include "tests/support/database_closing.h"
#include "tests/support/temp_dir.h"

namespace zorvel::bench {

// Lets go of the database of `path` through `release` and waits on the main run loop until it has
// closed.
inline void waitUntilClosed(const std::string& path, const std::function<void()>& release) {
  if (!zorvel::test::releaseUntilClosed(path, release, 30)) throw std::runtime_error("the database did not close");
}

// A data folder holding `events` stored events, the i-th in the state stateOf(i), dated within 200
// days of now.
struct AppStore {
  zorvel::test::TempDir dir{"zorvel-bench-app"};
  ZRVDatabaseManagerSetup setup;
  std::string path;

  AppStore(int events, const std::function<ZRVEventState(int)>& stateOf) {
    setup.directory = dir.file("data");
    ZRVDatabaseManager::Ptr manager = ZRVDatabaseManager::create(setup);
    if (!manager) throw std::runtime_error("the database could not be made");
    path = manager->database()->databasePath();
    const bool filled =
        manager->backgroundDatabaseConnection()->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
          const platform::Date start = platform::Date::now();
          for (int i = 0; i < events; ++i) {
            auto event = platform::make<ZRVEvent>();
            event->setState(stateOf(i));
            event->setName("Event " + std::to_string(i));
            event->setDate(start.addingTimeInterval(double((i * 7919) % (400 * 86400)) - 200 * 86400));
            t.setObject(platform::Value(event), *event->uuid(), ZRVEventsCollection);
          }
        });
    if (!filled) throw std::runtime_error("the events could not be stored");
    waitUntilClosed(path, [&] { manager.reset(); });
  }
};

// The application started on a store: the delegate (with its panel shown and painted) and the
// manager.
struct StartedApp {
  ZRVDatabaseManager::Ptr manager;
  ZRVAppDelegatePtr delegate;
};

inline StartedApp startApp(AppStore& store) {
  StartedApp started;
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

inline void stopApp(AppStore& store, StartedApp& started) {
  started.delegate->applicationWillTerminate();
  started.delegate = nullptr;
  waitUntilClosed(store.path, [&] { started.manager.reset(); });
}

// The process's resident memory now, in MiB.
inline double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;  // kB
  throw std::runtime_error("no VmRSS in /proc/self/status");
}

}  // namespace zorvel::bench
