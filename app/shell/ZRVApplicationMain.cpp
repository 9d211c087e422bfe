#include "app/shell/ZRVApplicationMain.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "app/ZRVBundle.h"
#include "app/ZRVClock.h"
#include "app/shell/ZRVAppDelegate.h"
#include "app/shell/ZRVDisplayLoss.h"
#include "app/shell/ZRVRendererChoice.h"
#include "app/ui/ZRVMainEditEventController.h"
#include "platform/services/bundle.h"
#include "platform/system/date.h"
#include "platform/system/locale.h"

// ZORVEL_TEST_HOOKS is defined only where this file is compiled into zorvel-test-hooks, the
// program the tests drive (app/shell/CMakeLists.txt); the program that is installed is compiled
// without it and holds none of the code below that reads the environment for the tests.
#ifdef ZORVEL_TEST_HOOKS
#include "app/shell/ZRVDebugInterface.h"
#endif

namespace {

struct Application {
  ZRVAppDelegatePtr delegate;
#ifdef ZORVEL_TEST_HOOKS
  std::unique_ptr<ZRVDebugInterface> debugInterface;
#endif
};

#ifdef ZORVEL_TEST_HOOKS
// The test program starts the application's clock at ZORVEL_TEST_CLOCK_START (seconds since
// 1970) and lets it run from there, so that a test can put an event a few seconds ahead.
void applyTestHooks() {
  const char* start = std::getenv("ZORVEL_TEST_CLOCK_START");
  if (!start || !*start) return;
  char* end = nullptr;
  const double seconds = std::strtod(start, &end);
  if (end == start) return;
  ZRVClock::setClock(ZRVClock::startingAt(platform::Date::fromTimeIntervalSince1970(seconds)));
}

// The test program keeps the editor's draft ZORVEL_TEST_DRAFT_DELAY seconds after a change, so that
// a test can end it with a change not kept yet.
void applyDraftDelayHook() {
  const char* delay = std::getenv("ZORVEL_TEST_DRAFT_DELAY");
  if (!delay || !*delay) return;
  char* end = nullptr;
  const double seconds = std::strtod(delay, &end);
  if (end != delay) ZRVMainEditEventController::setDraftDelay(seconds);
}
#endif

}  // namespace

int ZRVApplicationMain(int argc, char** argv, ZRVAppDelegateEnvironment environment) {
  // The desktop's locale but for numbers, first and once, while no other thread reads the locale.
  // GTK would set every category from the desktop, LC_NUMERIC too: on a German or French desktop
  // printf and strtod would then write and read "1,5", in the files, style sheets, unit files and
  // protocols the program and its libraries write as text. What the user sees is the same either
  // way: texts, dates and the time follow the desktop, and the numbers shown are whole numbers or
  // go through the number and date formatters (ICU, which takes the language from LC_MESSAGES).
  if (!platform::useDesktopLocaleWithCNumbers())
    g_warning("Locale not supported by C library.\n\tUsing the fallback 'C' locale.");
  gtk_disable_setlocale();
#ifdef ZORVEL_TEST_HOOKS
  applyTestHooks();
  applyDraftDelayHook();
#endif
  // Before GTK draws: the cairo renderer where GL would run on a software rasteriser.
  ZRVChooseRenderer();
  const std::string identifier =
      platform::Bundle::main()->bundleIdentifier().value_or(std::string(ZRVBundleIdentifier));
  GtkApplication* application = gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  Application state;
  state.delegate = ZRVAppDelegate::make(std::move(environment));

  g_signal_connect(application, "startup", G_CALLBACK(+[](GtkApplication* app, gpointer data) {
                     auto* state = static_cast<Application*>(data);
                     // Resident without windows: the status item and the notifications need it.
                     g_application_hold(G_APPLICATION(app));
#ifdef ZORVEL_TEST_HOOKS
                     if (ZRVDebugInterface::isRequested())
                       state->debugInterface = ZRVDebugInterface::exportOn(
                           g_application_get_dbus_connection(G_APPLICATION(app)), state->delegate);
#endif
                     state->delegate->applicationDidFinishLaunching(app);
                     // The display gone (the X server ended, xkill): GDK ends the process at once,
                     // and an open editor's draft is kept on the way.
                     std::weak_ptr<ZRVAppDelegate> weak = state->delegate;
                     ZRVWatchDisplayLoss(gdk_display_get_default(), [weak] {
                       if (auto delegate = weak.lock()) delegate->applicationWillLoseDisplay();
                     });
                   }),
                   &state);
  g_signal_connect(application, "activate", G_CALLBACK(+[](GtkApplication*, gpointer data) {
                     static_cast<Application*>(data)->delegate->applicationDidActivate();
                   }),
                   &state);
  g_signal_connect(application, "shutdown", G_CALLBACK(+[](GtkApplication*, gpointer data) {
                     auto* state = static_cast<Application*>(data);
                     state->delegate->applicationWillTerminate();
#ifdef ZORVEL_TEST_HOOKS
                     state->debugInterface = nullptr;
#endif
                   }),
                   &state);
  // The session's end (SIGTERM, and SIGHUP, which systemd sends beside it when it stops the
  // session's scope and which would otherwise end the process at once) and an interrupt from a
  // terminal end the application the way Quit does: its shutdown runs (an open editor's draft is
  // kept, the kits hear of it, the delegate lets go of the store) before the process ends, which
  // does not wait for the store to close (every commit is in the file already).
  for (int signal : {SIGTERM, SIGHUP, SIGINT})
    g_unix_signal_add(signal, G_SOURCE_FUNC(+[](gpointer data) -> gboolean {
                        g_application_quit(G_APPLICATION(data));
                        return G_SOURCE_CONTINUE;
                      }),
                      application);
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  // A launch that could not go on told the user why and quit: the program failed.
  if (status == 0 && state.delegate->launchFailed()) status = 1;
  return status;
}
