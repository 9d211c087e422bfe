// The open panel draws its frames on while the notifications change, however late the user's
// systemd manager answers: the real panel over a real store, the notifications kept as the
// application keeps them, and their timers handed to a stand-in of systemd's manager interface on
// the test's bus that answers every call two seconds late.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/database/database_test_support.h"
#include "app/model/ZRVOption.h"
#include "app/notifications/ZRVUserNotificationManager.h"
#include "app/notifications/ZRVUserNotificationTransportFreedesktop.h"
#include "app/ui/ZRVMainView.h"
#include "app/ui/ZRVMainViewController.h"
#include "app/ui/ZRVResizablePopover.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/user_defaults.h"
#include "reactive/RFScheduler.h"
#include "support/context_thread.h"
#include "support/interface/test_window.h"
#include "support/notification_server.h"
#include "support/systemd_user_manager.h"

namespace {

using namespace zorvel::test;

constexpr double kDay = 86400;
// How late the manager answers each call.
constexpr double kManagerDelay = 2;

// The monotonic times of the frames a window's frame clock drew.
struct FrameTimes {
  std::vector<std::int64_t> times;

  static gboolean tick(GtkWidget*, GdkFrameClock*, gpointer data) {
    static_cast<FrameTimes*>(data)->times.push_back(g_get_monotonic_time());
    return G_SOURCE_CONTINUE;
  }
  // The longest time between two frames, or from `from` to the first or from the last to `to`, in
  // seconds.
  double longestGap(std::int64_t from, std::int64_t to) const {
    std::int64_t previous = from;
    std::int64_t longest = 0;
    for (std::int64_t t : times) {
      if (t < from || t > to) continue;
      longest = std::max(longest, t - previous);
      previous = t;
    }
    return static_cast<double>(std::max(longest, to - previous)) / 1e6;
  }
};

class PanelFrames : public DatabaseTest {
 protected:
  void SetUp() override {
    ZORVEL_ASSERT_DISPLAY();
    ASSERT_TRUE(systemd.ownsName());
    manager = open(writeBundle(
        dir.path(), Value(ValueArray{collectionEntry("C1", "Nature", {skinEntry("S1", "forest")})}), Value()));
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->syncSkins());
    GError* error = nullptr;
    connection = connectToBus(bus.address(), &error);
    ASSERT_TRUE(connection) << (error ? error->message : "");
    ZRVUserNotificationTransportFreedesktop::Options options;
    options.connection = connection;
    options.checkEverySecond = false;
    options.stateFolder = dir / "data";
    options.notifier = "/bin/true";  // written into the timers, never run here
    options.unitFolder = systemd.unitFolder();
    options.stampFolder = home / "data" / "systemd" / "timers";
    transport = ZRVUserNotificationTransportFreedesktop::create(options);
    ASSERT_TRUE(transport);
    notifications = ZRVUserNotificationManager::create(transport, manager);
    notifications->syncNotifications();

    panel = ZRVResizablePopover::make(platform::UserDefaults::withFile(dir.file("Preferences.plist")),
                                      [] { return 1000.0; });
    controller = ZRVMainViewController::create(manager, notifications, nullptr, RFTestScheduler::create(), panel);
    ASSERT_TRUE(controller);
    mainView = ZRVMainView::make();
    mainView->setContent(controller->view());
    panel->setContentView(mainView->view());
    panel->setContentSize({375, 700});
    gtk_window_present(GTK_WINDOW(panel->window()));
    ASSERT_TRUE(nextFrame(panel->window()));
  }
  void TearDown() override {
    controller = nullptr;
    mainView = nullptr;
    panel = nullptr;
    notifications = nullptr;
    transport = nullptr;
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (manager) close(manager);
  }

  PrivateBus bus;
  TempDir home{"zorvel-home"};
  SystemdUserManager systemd{bus.address(), {home / "config", home / "data"}, [] { return ZRVClock::now(); }};
  ZRVDatabaseManager::Ptr manager;
  GDBusConnection* connection = nullptr;
  std::shared_ptr<ZRVUserNotificationTransportFreedesktop> transport;
  std::shared_ptr<ZRVUserNotificationManager> notifications;
  ZRVResizablePopoverPtr panel;
  ZRVMainViewPtr mainView;
  ZRVMainViewControllerPtr controller;
};

// The calls to the manager used to run on the main thread at every change of the notifications,
// so the panel drew nothing until the manager had answered all of them.
TEST_F(PanelFrames, GoOnWhileTheUsersSystemdManagerAnswersLate) {
  storeObjects(manager, ZRVOptionsCollection,
               {ZRVOptionTrigger::triggerWithUnit(platform::CalendarUnitDay, 1, ZRVOptionTriggerTypeUser, true)});
  ASSERT_TRUE(flushMainQueue());
  transport->flushChanges();
  ASSERT_TRUE(transport->waitForSessionTimers(30));

  systemd.setAnswerDelay(kManagerDelay);
  FrameTimes frames;
  const guint ticking = gtk_widget_add_tick_callback(panel->window(), &FrameTimes::tick, &frames, nullptr);
  const std::int64_t began = g_get_monotonic_time();
  auto event = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(30 * kDay), "Holiday");
  event->setSkinId("S1");
  ASSERT_TRUE(manager->saveEvent(event));
  // The event reaches the list, its notification the manager (list, enable, reload, start: four
  // calls, each answered late).
  const bool started = platform::runMainLoopUntil([&] { return !systemd.timers().empty(); }, 60);
  const std::int64_t ended = g_get_monotonic_time();
  gtk_widget_remove_tick_callback(panel->window(), ticking);
  ASSERT_TRUE(started) << "the manager never got the timer";
  std::size_t listed = 0;
  for (std::size_t s = 0; s < controller->list()->numberOfSections(); ++s)
    listed += controller->list()->numberOfItemsInSection(s);
  EXPECT_EQ(listed, 1u);

  EXPECT_GE(static_cast<double>(ended - began) / 1e6, 2 * kManagerDelay) << "the manager answered late";
  EXPECT_LT(frames.longestGap(began, ended), kManagerDelay / 4)
      << "the panel stood still for a while: " << frames.times.size() << " frames in "
      << static_cast<double>(ended - began) / 1e6 << " s";
}

}  // namespace
