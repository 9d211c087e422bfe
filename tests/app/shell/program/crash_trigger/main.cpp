// The program the crash tests run: zorvel itself (ZRVApplicationMain) with two things the real
// program never has, a crash trigger and trust in the report service stand-in's test root.
//
//   ZORVEL_TEST_CRASH             "segv" (a write through a null pointer) or "abort" (abort()):
//                                 crashes on the main thread once the crash kit has started and
//                                 the launch has gone on for a second (the launch marker is gone
//                                 by then: the next launch is not urgent);
//   ZORVEL_TEST_CRASH_AFTER_SETTINGS "1": waits also for the SDK host's settings
//                                 (HBRSettingsAvailableNotification), so that the next launch has
//                                 them from the start;
//   ZORVEL_TEST_SERVICE_ROOT      a PEM file: the kits trust only the roots in it.
// Without ZORVEL_TEST_CRASH it runs like zorvel. A crash kit that has not started ten seconds
// after the launch ends the program with status 3.
//
// Threads: the main thread (the trigger is a GLib timeout on the main context).

#include <glib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "app/shell/ZRVApplicationMain.h"
#include "crashreporting/Blackbox.h"
#include "platform/services/notification_center.h"
#include "sdkhost/HBRSettingsOnboardingManager.h"

// The crash itself: a function of the program's own with external linkage, so that the report's
// crashed thread names it (the program exports its symbols). The sanitizers let the fault happen.
[[noreturn]] __attribute__((noinline, no_sanitize("undefined"))) void zorvelCrashTriggerFire(const std::string& kind) {
  if (kind == "abort") std::abort();
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
  std::abort();  // not reached
}

namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::atomic<bool> gSettingsAvailable{false};

struct Trigger {
  std::string kind;
  bool waitForSettings = false;
  gint64 launched = 0;
};

gboolean checkTrigger(gpointer data) {
  const auto* trigger = static_cast<const Trigger*>(data);
  const double elapsed = double(g_get_monotonic_time() - trigger->launched) / 1e6;
  const bool started = Blackbox::sharedInstance()->isStarted();
  if (!started && elapsed > 10) std::_Exit(3);
  if (started && elapsed >= 1 && (!trigger->waitForSettings || gSettingsAvailable))
    zorvelCrashTriggerFire(trigger->kind);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  ZRVAppDelegateEnvironment environment;
  if (const std::string rootFile = environmentValue("ZORVEL_TEST_SERVICE_ROOT"); !rootFile.empty()) {
    std::ifstream in(rootFile);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    environment.kitServiceRoots = platform::Certificate::certificatesFromPEM(pem);
  }
  static Trigger trigger;
  trigger.kind = environmentValue("ZORVEL_TEST_CRASH");
  if (!trigger.kind.empty()) {
    trigger.waitForSettings = environmentValue("ZORVEL_TEST_CRASH_AFTER_SETTINGS") == "1";
    trigger.launched = g_get_monotonic_time();
    static const auto observer = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(HBRSettingsAvailableNotification), nullptr, nullptr,
        [](const platform::NotificationPtr&) { gSettingsAvailable = true; });
    g_timeout_add(100, checkTrigger, &trigger);
  }
  return ZRVApplicationMain(argc, argv, std::move(environment));
}
