// The whole program, end to end: zorvel started as a process on the test's display and session bus
// beside a stand-in status-item host and a stand-in notification service (or the desktop's own:
// xfce4-panel and dunst), driven with real input (xdotool) and by the host, and looked at through
// its debug interface.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.h"
#include "app/shell/program/program_support.h"
#include "platform/cloud/cloud_test_support.h"
#include "support/german_locale.h"
#include "support/notification_server.h"
#include "support/status_item_host.h"

namespace {

using nlohmann::json;
using namespace zorvel::test;

// The program's environment for one instance: folders of its own under `root`.
std::map<std::string, std::string> instanceEnvironment(const std::filesystem::path& root,
                                                       const std::string& account = {}) {
  for (const char* sub : {"data", "config", "cache"}) std::filesystem::create_directories(root / sub);
  return {{"ZORVEL_DEBUG_INTERFACE", "1"},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()},
          {"ZORVEL_CLOUD_DATABASE", account}};
}

// The panel window's frame on the screen once it has been laid out.
std::optional<json> panelFrame(const json& t) {
  auto panel = zorvel::test::findNode(t["windows"], [](const json& n) { return n.value("id", "") == "panel"; });
  if (!panel || !panel->contains("geometry") || (*panel)["geometry"].value("width", 0) <= 0) return std::nullopt;
  return (*panel)["geometry"];
}
bool panelShown(const json& t) {
  auto button = nodeWithId(t, "addButton");
  return t.value("panel", false) && panelFrame(t) && button && (*button)["geometry"].value("width", 0) > 0;
}

class ZorvelProgram : public ProgramTest {
 protected:
  // xfce4-panel along the top of the screen holding only its status tray (the configuration in
  // xfce/ beside this file), with its settings daemon, on the test's bus; returns once the tray has
  // taken the watcher's name.
  void startXfcePanel() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config, nullptr);
    const std::filesystem::path channels = std::filesystem::path(config) / "xfce4/xfconf/xfce-perchannel-xml";
    std::filesystem::create_directories(channels);
    std::filesystem::copy_file(ZORVEL_XFCE_PANEL_CONFIG, channels / "xfce4-panel.xml",
                               std::filesystem::copy_options::overwrite_existing);
    xfconfd.emplace(std::vector<std::string>{ZORVEL_XFCONFD}, log("xfconfd"));
    ASSERT_TRUE(pollUntil([] { return nameHasOwner("org.xfce.Xfconf"); }, 10)) << "xfconfd did not start";
    restartXfcePanel("xfce4-panel");
  }
  // Starts xfce4-panel (again, after a change of its settings), logging to `logName`.
  void restartXfcePanel(const std::string& logName) {
    xfcePanel.reset();
    xfcePanel.emplace(std::vector<std::string>{"xfce4-panel", "--disable-wm-check"}, log(logName));
    ASSERT_TRUE(pollUntil([] { return nameHasOwner("org.kde.StatusNotifierWatcher"); }, 15))
        << "xfce4-panel's tray did not take the watcher's name";
  }
  static bool nameHasOwner(const std::string& name) {
    return zorvel::test::runCommand({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                     "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetNameOwner", name}) ==
           0;
  }
  // Whether an item of ours is registered with the tray.
  static bool trayHoldsAnItem() {
    return zorvel::test::runCommand({"sh", "-c",
                                     "gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path "
                                     "/StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get "
                                     "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems | grep -q "
                                     "StatusNotifierItem-"}) == 0;
  }

  // Adds an event named `name` through the editor: the add button, the name typed, the time set to
  // hour:minute, accepted with Return.
  static void addEventThroughEditor(const DebugClient& client, const std::string& name, int hour, int minute) {
    json t = client.waitForSettled(panelShown, {"panel", "addButton"});
    ASSERT_FALSE(t.is_null()) << "the panel is not shown";
    ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
    // The editor's row slides in: its fields are clicked where they come to rest.
    t = client.waitForSettled([](const json& t) { return nodeWithId(t, "eventNameTextField").has_value(); },
                              {"panel", "eventNameTextField", "eventTimeHourSpinButton", "eventTimeMinuteSpinButton"});
    ASSERT_FALSE(t.is_null()) << "the editor did not open";
    ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")));
    ASSERT_TRUE(typeText(name));
    for (const auto& [id, value] :
         {std::pair{"eventTimeHourSpinButton", hour}, {"eventTimeMinuteSpinButton", minute}}) {
      auto spin = nodeWithId(t, id);
      ASSERT_TRUE(spin) << id;
      // The text part of the spin button is at its left.
      const auto& g = (*spin)["geometry"];
      ASSERT_TRUE(clickAt(g["x"].get<double>() + 8, g["y"].get<double>() + g["height"].get<double>() / 2));
      ASSERT_TRUE(pressKeys("ctrl+a"));
      ASSERT_TRUE(typeText(std::to_string(value)));
      ASSERT_TRUE(pressKeys("Tab"));
    }
    t = client.waitFor([&](const json& t) {
      auto accept = nodeWithId(t, "acceptButton");
      auto field = nodeWithId(t, "eventNameTextField");
      return accept && (*accept).value("sensitive", false) && field && (*field).value("text", "") == name;
    });
    ASSERT_FALSE(t.is_null()) << "the editor does not accept " << name << " at " << hour << ":" << minute << " "
                              << zorvel::test::saveScreen("editor-" + name) << "\n"
                              << client.tree().dump();
    // Return accepts (the accept button may lie below the panel's first, smallest size).
    ASSERT_TRUE(pressKeys("Return"));
    ASSERT_FALSE(client
                     .waitFor([&](const json& t) {
                       return !nodeWithId(t, "eventNameTextField") && nodeWithText(t, name, "GtkLabel");
                     })
                     .is_null())
        << "the event is not in the list";
  }

  // Every pop-up of the program and each way out of it, on xfce4-panel in its light or dark look.
  void everyPopUpAndEachWayOut(bool darkPanel);

  // Declared after the folder their logs are in, so that they end first.
  std::optional<zorvel::test::BackgroundProcess> xfconfd;
  std::optional<zorvel::test::BackgroundProcess> xfcePanel;
};

// Launch, the item, the panel, an event added and counting down, its notification, a second launch
// and quitting from the item's menu.
TEST_F(ZorvelProgram, LaunchItemPanelEventNotificationSecondLaunchAndQuit) {
  NotificationServer notifications(sessionBus());
  StatusItemHost host(sessionBus());
  ASSERT_TRUE(notifications.ownsName());
  ASSERT_TRUE(host.ownsName());

  // The program's clock starts 30 s before 10:01 on a day of its own: the event set for the next
  // whole minute at least 15 s ahead (10:01 unless the machine is slow) comes due while the test
  // watches.
  const platform::Date start = localDate(2031, 3, 12, 10, 0, 30);
  auto environment = instanceEnvironment(dir.path() / "one");
  environment["ZORVEL_TEST_CLOCK_START"] = std::to_string(start.timeIntervalSince1970());
  const auto spawned = std::chrono::steady_clock::now();
  ZorvelProcess zorvel(environment, log("one"));
  auto programNow = [&] {
    return start.timeIntervalSince1970() +
           std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count();
  };
  DebugClient client(sessionBus());

  // The launch window first, the item registered and the panel open about 2 s later.
  json t = client.waitFor([](const json& t) { return t.value("launchWindow", false); }, 10);
  ASSERT_FALSE(t.is_null()) << "no launch window";
  EXPECT_FALSE(t.value("panel", true));
  EXPECT_TRUE(nodeWithText(t, "v. 1.0 (1)")) << t.dump();
  const auto launched = std::chrono::steady_clock::now();
  ASSERT_TRUE(pollUntil([&] { return host.registrations() > 0; }, 10)) << "the item did not register";
  const double registeredAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count();
  EXPECT_GT(registeredAfter, 1.0) << "the item waits for the delayed start";
  ASSERT_TRUE(pollUntil([&] { return host.lastItem() && host.lastItem()->menuRead; }, 5));
  EXPECT_EQ(host.lastItem()->title, "Zorvel");
  ASSERT_EQ(host.lastItem()->menu.size(), 2u);
  EXPECT_EQ(host.lastItem()->menu[0].label, "Open/Close");
  EXPECT_EQ(host.lastItem()->menu[1].label, "Quit");
  t = client.waitFor(panelShown);
  ASSERT_FALSE(t.is_null()) << "the delayed start did not open the panel";
  EXPECT_FALSE(t.value("launchWindow", true));
  EXPECT_FALSE(t.value("fallbackWindow", true));

  // Activating the item toggles the panel; opened, it is placed next to the point.
  host.activate(300, 0);
  ASSERT_FALSE(client.waitFor([](const json& t) { return !t.value("panel", true); }).is_null());
  host.activate(300, 0);
  t = client.waitFor(panelShown);
  ASSERT_FALSE(t.is_null());
  auto panel = panelFrame(t);
  ASSERT_TRUE(panel);
  const json frame = *panel;
  EXPECT_NEAR(frame["x"].get<double>() + frame["width"].get<double>() / 2, 300, 2);
  EXPECT_EQ(frame["y"].get<int>(), 4) << "just below the point";

  // An event through the editor; its countdown ticks.
  const double due = std::ceil((programNow() + 15) / 60) * 60;
  const int minutesAfterTen = int(std::lround((due - localDate(2031, 3, 12, 10, 0, 0).timeIntervalSince1970()) / 60));
  addEventThroughEditor(client, "Birthday", 10, minutesAfterTen);
  auto seconds = [&] {
    auto label = nodeWithId(client.tree(), "secondsCounterLabel");
    return label ? (*label).value("text", "") : std::string();
  };
  const std::string first = seconds();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(pollUntil([&] { return seconds() != first && !seconds().empty(); }, 3)) << "the countdown stands still";

  // Closed; at its time the event completes and its notification is sent; activating the
  // notification opens the panel again, with the event among the completed ones. (The pointer
  // goes to the item first, as a user's would.)
  ASSERT_EQ(zorvel::test::runCommand({"xdotool", "mousemove", "300", "0"}), 0);
  host.activate(300, 0);
  ASSERT_FALSE(client.waitFor([](const json& t) { return !t.value("panel", true); }).is_null());
  ASSERT_TRUE(pollUntil(
      [&] {
        for (const auto& call : notifications.notifyCalls())
          if (call.summary == "Birthday") return true;
        return false;
      },
      due - programNow() + 15))
      << "no notification of the event";
  std::uint32_t id = 0;
  for (const auto& call : notifications.notifyCalls())
    if (call.summary == "Birthday") id = call.id;
  // The launcher entry is installed under this name (org.zorvel.Zorvel.desktop).
  EXPECT_EQ(notifications.notifyCalls().back().hints["desktop-entry"], "org.zorvel.Zorvel");
  notifications.invokeAction(id, "default");
  t = client.waitFor(panelShown);
  ASSERT_FALSE(t.is_null()) << "activating the notification did not open the panel";
  auto completed = nodeWithId(t, "completeValueLabel");
  ASSERT_TRUE(completed);
  EXPECT_EQ((*completed).value("text", ""), "1") << "the event completed";

  // A second launch toggles the running instance's panel and ends at once.
  {
    ZorvelProcess second(environment, log("second"));
    ASSERT_TRUE(second.waitForExit(10));
    EXPECT_EQ(second.exitStatus(), 0);
  }
  ASSERT_FALSE(client.waitFor([](const json& t) { return !t.value("panel", true); }).is_null());

  // Quit from the item's menu.
  ASSERT_TRUE(host.clickMenu("Quit"));
  ASSERT_TRUE(zorvel.waitForExit(10)) << "Quit did not end the program";
  EXPECT_EQ(zorvel.exitStatus(), 0);
}

// The item clicked while an event is being added: the unsaved-data alert. Cancel (Escape, or
// Return: the default) keeps the panel and the event; Ok drops the event and closes the panel.
TEST_F(ZorvelProgram, TheItemClickedWhileAddingAnEventAsksAboutTheUnsavedData) {
  NotificationServer notifications(sessionBus());
  StatusItemHost host(sessionBus());
  ASSERT_TRUE(host.ownsName());
  ZorvelProcess zorvel(instanceEnvironment(dir.path() / "one"), log("one"));
  DebugClient client(sessionBus());
  ASSERT_TRUE(pollUntil([&] { return host.registrations() > 0; }, 10)) << "the item did not register";
  json t = client.waitForSettled(panelShown, {"panel", "addButton"});
  ASSERT_FALSE(t.is_null()) << "the delayed start did not open the panel";
  ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
  ASSERT_FALSE(client.waitFor([](const json& t) { return nodeWithId(t, "eventNameTextField").has_value(); }).is_null())
      << "the add button did not open the editor " << zorvel::test::saveScreen("no-editor");
  host.activate(300, 0);
  t = client.waitFor([](const json& t) {
    return t.value("alert", false) && nodeWithText(t, "Unsaved data warning") && nodeWithText(t, "Cancel");
  });
  ASSERT_FALSE(t.is_null()) << "no alert " << zorvel::test::saveScreen("no-alert") << "\n" << client.tree().dump();
  EXPECT_TRUE(
      nodeWithText(t, "All changes to the edited event will be lost. Are you sure you want to close the window?"));
  // (Keys go to the window under the pointer: there is no window manager.)
  auto overAlert = [&](const json& t) {
    auto label = nodeWithText(t, "Unsaved data warning");
    const auto& g = (*label)["geometry"];
    return zorvel::test::runCommand({"xdotool", "mousemove", std::to_string(g["x"].get<int>() + 5),
                                     std::to_string(g["y"].get<int>() + 5)}) == 0;
  };
  ASSERT_TRUE(overAlert(t));
  ASSERT_TRUE(pressKeys("Escape"));
  t = client.waitFor([](const json& t) { return !t.value("alert", true); });
  ASSERT_FALSE(t.is_null()) << "Escape (Cancel) did not close the alert";
  EXPECT_TRUE(t.value("panel", false));
  EXPECT_TRUE(nodeWithId(t, "eventNameTextField")) << "the new event stays";
  // Return answers with the default, the safe Cancel...
  host.activate(300, 0);
  t = client.waitFor([](const json& t) { return t.value("alert", false) && nodeWithText(t, "Ok").has_value(); });
  ASSERT_FALSE(t.is_null());
  ASSERT_TRUE(overAlert(t));
  ASSERT_TRUE(pressKeys("Return"));
  t = client.waitFor([](const json& t) { return !t.value("alert", true); });
  ASSERT_FALSE(t.is_null()) << "Return (Cancel) did not close the alert";
  EXPECT_TRUE(t.value("panel", false));
  EXPECT_TRUE(nodeWithId(t, "eventNameTextField")) << "the new event stays";
  // ... Ok (Shift+Tab from Cancel to it, Space) drops the event and closes the panel. (A click at
  // once on a dialog that replaced another at the same place was now and then seen by GTK 4.8 at
  // the dialog's corner.)
  host.activate(300, 0);
  t = client.waitFor([](const json& t) { return t.value("alert", false) && nodeWithText(t, "Ok").has_value(); });
  ASSERT_FALSE(t.is_null());
  ASSERT_TRUE(overAlert(t));
  ASSERT_TRUE(pressKeys("shift+Tab"));
  ASSERT_TRUE(pressKeys("space"));
  ASSERT_FALSE(
      client.waitFor([](const json& t) { return !t.value("panel", true) && !t.value("alert", true); }).is_null());
  host.activate(300, 0);
  t = client.waitFor(panelShown);
  ASSERT_FALSE(t.is_null());
  EXPECT_FALSE(nodeWithId(t, "eventNameTextField")) << "the unsaved event is gone";
}

// The widget with the focus in a dump: the ids on the way to it (outermost first), how opaque it
// is drawn (its own and its ancestors' opacities), and its node.
struct Focused {
  std::vector<std::string> ids;
  double opacity = 1;
  json node;
  bool under(const std::string& id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
};
std::optional<Focused> focusIn(const json& node, Focused path = {}) {
  if (!node.is_object()) return std::nullopt;
  if (node.contains("id")) path.ids.push_back(node["id"]);
  path.opacity *= node.value("opacity", 1.0);
  if (node.value("focus", false)) {
    path.node = node;
    return path;
  }
  if (node.contains("children"))
    for (const auto& child : node["children"])
      if (auto found = focusIn(child, path)) return found;
  return std::nullopt;
}
std::optional<Focused> focusIn(const json& t, const std::string& windowId) {
  for (const auto& window : t["windows"])
    if (window.value("id", "") == windowId) return focusIn(window);
  return std::nullopt;
}
// Whether the window `windowId` has the keys.
bool windowActive(const json& t, const std::string& windowId) {
  for (const auto& window : t["windows"])
    if (window.value("id", "") == windowId) return window.value("active", false);
  return false;
}
bool insideFrame(const json& g, const json& frame) {
  return g["x"].get<int>() >= frame["x"].get<int>() && g["y"].get<int>() >= frame["y"].get<int>() &&
         g["x"].get<int>() + g["width"].get<int>() <= frame["x"].get<int>() + frame["width"].get<int>() &&
         g["y"].get<int>() + g["height"].get<int>() <= frame["y"].get<int>() + frame["height"].get<int>();
}
bool calendarShown(const json& t) {
  auto picker = nodeWithId(t, "eventDatePicker");
  return picker && findNode((*picker)["children"], [](const json& n) { return n.value("type", "") == "GtkPopover"; });
}

// The panel driven from the keyboard alone, with real key presses: Tab visits only what is shown,
// the date field opens its calendar on Down and not on Tab, Shift+Tab leaves it, and Escape closes
// the calendar, then the editor (asking first, Cancel the default), then the panel. Once the alert
// is answered the panel has the keys again wherever the pointer is.
TEST_F(ZorvelProgram, TheKeyboardDrivesThePanelTheEditorAndItsCalendar) {
  NotificationServer notifications(sessionBus());
  StatusItemHost host(sessionBus());
  ASSERT_TRUE(host.ownsName());
  const platform::Date start = localDate(2031, 3, 12, 10, 0, 0);
  auto environment = instanceEnvironment(dir.path() / "one");
  environment["ZORVEL_TEST_CLOCK_START"] = std::to_string(start.timeIntervalSince1970());
  ZorvelProcess zorvel(environment, log("one"));
  DebugClient client(sessionBus());
  ASSERT_TRUE(pollUntil([&] { return host.registrations() > 0; }, 10)) << "the item did not register";
  addEventThroughEditor(client, "Trip", 23, 59);
  json t = client.waitForSettled(panelShown, {"panel", "addButton"});
  ASSERT_FALSE(t.is_null());
  const json panel = *panelFrame(t);
  // Keys go to the window under the pointer (there is no window manager): the pointer rests on the
  // toolbar, away from the items.
  auto overPanel = [&] {
    return runCommand({"xdotool", "mousemove", std::to_string(panel["x"].get<int>() + panel["width"].get<int>() / 2),
                       std::to_string(panel["y"].get<int>() + 20)}) == 0;
  };
  ASSERT_TRUE(overPanel());
  // Where the focus goes after the keys, once the dump shows a focus that `accept` takes.
  auto focusAfter = [&](const std::string& keys, const std::function<bool(const Focused&)>& accept) {
    EXPECT_TRUE(pressKeys(keys));
    std::optional<Focused> focused;
    t = client.waitFor([&](const json& dump) {
      focused = focusIn(dump, "panel");
      return focused && accept(*focused);
    });
    return focused;
  };

  // Round the panel with Tab: every stop is drawn, inside the panel and inside the list's view.
  std::vector<std::string> visited;
  for (int i = 0; i < 6; ++i) {
    auto focused = focusAfter("Tab", [](const Focused&) { return true; });
    ASSERT_TRUE(focused) << "no focus after Tab " << i;
    const std::string id = focused->ids.empty() ? "" : focused->ids.back();
    SCOPED_TRACE(id);
    visited.push_back(id);
    EXPECT_NEAR(focused->opacity, 1, 0.01) << "a stop that is not seen";
    ASSERT_TRUE(focused->node.contains("geometry"));
    EXPECT_TRUE(insideFrame(focused->node["geometry"], panel)) << focused->node.dump();
    if (focused->under("scrollView"))
      EXPECT_TRUE(insideFrame(focused->node["geometry"], (*nodeWithId(t, "scrollView"))["geometry"]));
  }
  EXPECT_NE(std::find(visited.begin(), visited.end(), "actionButton"), visited.end()) << "the item's buttons";

  // The editor of a new event: Tab into the date field opens no calendar; Shift+Tab leaves it.
  ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
  ASSERT_TRUE(focusAfter("P", [](const Focused& f) { return f.under("eventNameTextField"); }));
  ASSERT_TRUE(typeText("arty"));
  ASSERT_TRUE(focusAfter("Tab", [](const Focused& f) { return f.under("linkTextField"); }));
  ASSERT_TRUE(focusAfter("Tab", [](const Focused& f) { return f.under("eventDatePicker"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(calendarShown(client.tree())) << "Tab opened the calendar";
  ASSERT_TRUE(focusAfter("shift+Tab", [](const Focused& f) { return f.under("linkTextField"); }))
      << "Shift+Tab stayed in the date field";
  ASSERT_TRUE(focusAfter("Tab", [](const Focused& f) { return f.under("eventDatePicker"); }));
  // Down opens the calendar with the focus in it; Escape closes it alone.
  ASSERT_TRUE(focusAfter("Down", [](const Focused& f) { return f.node.value("type", "") == "GtkCalendar"; }));
  EXPECT_TRUE(calendarShown(t));
  ASSERT_TRUE(pressKeys("Escape"));
  t = client.waitFor([](const json& t) { return !calendarShown(t); });
  ASSERT_FALSE(t.is_null()) << "Escape did not close the calendar";
  EXPECT_TRUE(nodeWithId(t, "eventNameTextField")) << "the editor stays";

  // Escape with a name typed asks first; Return answers with the default, Cancel.
  ASSERT_TRUE(pressKeys("Escape"));
  t = client.waitFor([](const json& t) {
    return t.value("alert", false) &&
           nodeWithText(t, "All changes to the edited event will be lost. Are you sure you want to close the editor?");
  });
  ASSERT_FALSE(t.is_null()) << "Escape did not ask " << zorvel::test::saveScreen("no-editor-alert");
  auto label = nodeWithText(t, "Unsaved data warning");
  ASSERT_TRUE(label);
  ASSERT_EQ(runCommand({"xdotool", "mousemove", std::to_string((*label)["geometry"]["x"].get<int>() + 5),
                        std::to_string((*label)["geometry"]["y"].get<int>() + 5)}),
            0);
  ASSERT_TRUE(pressKeys("Return"));
  t = client.waitFor([](const json& t) { return !t.value("alert", true); });
  ASSERT_FALSE(t.is_null()) << "Return did not answer the alert";
  auto name = nodeWithId(t, "eventNameTextField");
  ASSERT_TRUE(name) << "Cancel closed the editor";
  EXPECT_EQ((*name).value("text", ""), "Party");
  // The panel has the keys again, on the control that had them, with the pointer where the alert
  // was: Shift+Tab goes on from the date field. (From here on the pointer stays off the panel.)
  EXPECT_FALSE(client
                   .waitFor([](const json& t) {
                     auto focused = focusIn(t, "panel");
                     return focused && focused->under("eventDatePicker");
                   })
                   .is_null())
      << "the focus did not come back to the date field";
  auto back = focusAfter("shift+Tab", [](const Focused& f) { return f.under("linkTextField"); });
  ASSERT_TRUE(back && back->under("linkTextField"))
      << "keys do not reach the panel after the alert " << zorvel::test::saveScreen("keys-after-alert");
  // Asked again, Ok drops the new event; a last Escape closes the panel.
  ASSERT_TRUE(pressKeys("Escape"));
  t = client.waitFor([](const json& t) { return t.value("alert", false) && nodeWithText(t, "Ok", "GtkButton"); });
  ASSERT_FALSE(t.is_null());
  // From the keyboard too: Shift+Tab from Cancel to Ok, Space. (A click at once on a dialog that
  // replaced another at the same place was now and then seen by GTK 4.8 at the dialog's corner.)
  label = nodeWithText(t, "Unsaved data warning");
  ASSERT_TRUE(label);
  ASSERT_EQ(runCommand({"xdotool", "mousemove", std::to_string((*label)["geometry"]["x"].get<int>() + 5),
                        std::to_string((*label)["geometry"]["y"].get<int>() + 5)}),
            0);
  ASSERT_TRUE(pressKeys("shift+Tab"));
  ASSERT_TRUE(pressKeys("space"));
  t = client.waitFor([](const json& t) { return !t.value("alert", true) && !nodeWithId(t, "eventNameTextField"); });
  ASSERT_FALSE(t.is_null()) << "Ok did not close the editor " << zorvel::test::saveScreen("ok-editor") << "\n"
                            << client.tree().dump();
  EXPECT_TRUE(t.value("panel", false));
  // The date field went with the editor: "+" has the keys.
  EXPECT_FALSE(client
                   .waitFor([](const json& t) {
                     auto focused = focusIn(t, "panel");
                     return focused && focused->under("addButton");
                   })
                   .is_null())
      << "the focus did not go to \"+\"";
  ASSERT_TRUE(pressKeys("Escape"));
  EXPECT_FALSE(client.waitFor([](const json& t) { return !t.value("panel", true); }).is_null())
      << "Escape did not close the panel";
}

// ---- Every pop-up, and each way out of it ----

// Whether the tray's menu (xfce4-panel's own, a window below the 30-pixel panel) is on the screen.
bool trayMenuShown() {
  return runCommand({"sh", "-c",
                     "for w in $(xdotool search --onlyvisible --class Wrapper-2.0 2>/dev/null); do "
                     "eval $(xdotool getwindowgeometry --shell $w); [ \"$Y\" -ge 29 ] && exit 0; done; exit 1"}) == 0;
}

// The Preferences window (by its Apply button) and the question, as dumped.
std::optional<json> preferencesWindow(const json& t) {
  for (const auto& window : t["windows"])
    if (findNode(window, [](const json& n) { return n.value("id", "") == "applyButton" && n.value("visible", false); }))
      return window;
  return std::nullopt;
}
std::optional<json> questionWindow(const json& t) {
  for (const auto& window : t["windows"])
    if (window.value("type", "") == "GtkMessageDialog") return window;
  return std::nullopt;
}
// The focused node of a window (its type, and its text for a button).
std::optional<json> focusedNode(const std::optional<json>& window) {
  auto focused = window ? focusIn(*window) : std::nullopt;
  return focused ? std::optional<json>(focused->node) : std::nullopt;
}
// Whether a shown popover menu (the options menu, a field's context menu) hangs under `id`.
bool menuShownUnder(const json& t, const std::string& id) {
  auto owner = nodeWithId(t, id);
  return owner && findNode(*owner, [](const json& n) {
           return n.value("type", "") == "GtkPopoverMenu" && n.value("visible", false);
         });
}
bool aboutShown(const json& t) {
  auto anchor = nodeWithId(t, "aboutPopoverReferenceView");
  return anchor && findNode(*anchor, [](const json& n) { return n.value("id", "") == "socialButtonsView"; });
}
bool listShown(const json& t) {
  auto dropDown = nodeWithId(t, "skinCollectionPopUp");
  return dropDown && findNode(*dropDown, [](const json& n) {
           return n.value("id", "") == "popup" && n.value("visible", false) && n.contains("geometry");
         });
}
bool pickerShown(const json& t) { return nodeWithText(t, "Copy", "GtkButton").has_value(); }
// Whether the panel's focus is on (or inside) the node with `id`, and, with `type`, on a node of it.
bool keysIn(const json& t, const std::string& id, const std::string& type = {}) {
  auto focused = focusIn(t, "panel");
  return focused && focused->under(id) && (type.empty() || focused->node.value("type", "") == type);
}
// The text a field shows (an entry's, or the date field's inside its picker).
std::string fieldText(const json& t, const std::string& id) {
  auto node = nodeWithId(t, id);
  auto text = node ? findNode(*node, [](const json& n) { return n.contains("text"); }) : std::nullopt;
  return text ? text->value("text", "") : std::string();
}

void ZorvelProgram::everyPopUpAndEachWayOut(bool darkPanel) {
  startXfcePanel();
  ASSERT_FALSE(HasFatalFailure());
  if (darkPanel) {
    ASSERT_EQ(
        runCommand({"xfconf-query", "-c", "xfce4-panel", "-p", "/panels/dark-mode", "-n", "-t", "bool", "-s", "true"}),
        0);
    restartXfcePanel("xfce4-panel-dark");
    ASSERT_FALSE(HasFatalFailure());
  }
  // A window manager, as on a desktop: the keys go to the window it makes active.
  zorvel::test::BackgroundProcess openbox({"openbox"}, log("openbox"));
  NotificationServer notifications(sessionBus());
  auto environment = instanceEnvironment(dir.path() / "one");
  environment["ZORVEL_TEST_CLOCK_START"] = std::to_string(localDate(2031, 3, 12, 10, 0, 0).timeIntervalSince1970());
  ZorvelProcess zorvel(environment, log("one"));
  DebugClient client(sessionBus());
  ASSERT_TRUE(pollUntil(trayHoldsAnItem, 15)) << "the item did not register with xfce4-panel's tray";
  ASSERT_FALSE(
      client.waitFor([](const json& t) { return panelShown(t) && t.value("statusItemRegistered", false); }).is_null());
  // An event in the list, to share.
  addEventThroughEditor(client, "Shared", 21, 0);
  ASSERT_FALSE(HasFatalFailure());
  // A new event's editor.
  json t = client.waitForSettled(panelShown, {"panel", "addButton"});
  ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
  t = client.waitForSettled(
      [](const json& t) { return nodeWithId(t, "eventNameTextField").has_value() && !t.value("listAnimating", true); },
      {"panel", "eventNameTextField", "eventDatePicker", "skinCollectionPopUp"});
  ASSERT_FALSE(t.is_null()) << "the editor did not open";
  const std::string shownDate = fieldText(t, "eventDatePicker");
  const std::string look = darkPanel ? "dark" : "light";

  auto waitFor = [&](const std::function<bool(const json&)>& condition) {
    return !client.waitFor(condition).is_null();
  };
  // A click (`button` 3: the right one) on a node, `dx` points right of its left edge (-1: its middle).
  auto clickOn = [&](const std::string& id, int dx = -1, int button = 1) {
    auto node = nodeWithId(client.tree(), id);
    if (!node) return false;
    const json& g = (*node)["geometry"];
    const int x = g["x"].get<int>() + (dx < 0 ? g["width"].get<int>() / 2 : dx);
    const int y = g["y"].get<int>() + g["height"].get<int>() / 2;
    return runCommand(
               {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)}) == 0;
  };
  // Where a click lands on nothing that takes the keys (the panel's toolbar between "+" and the
  // options), and on no window at all (the desktop).
  // The point of the toolbar is one that no pop-up covers (a calendar or list that opens upwards
  // hangs over it where the panel sits low on the screen) and no button of it takes.
  auto clickToolbar = [&] {
    const json tree = client.tree();
    auto toolbar = nodeWithId(tree, "toolbarView");
    if (!toolbar) return false;
    std::vector<json> covers;
    const std::function<void(const json&)> gather = [&](const json& node) {
      if (node.is_array()) {
        for (const auto& child : node) gather(child);
        return;
      }
      if (!node.is_object() || !node.value("visible", false)) return;
      const std::string type = node.value("type", "");
      const std::string id = node.value("id", "");
      if (node.contains("geometry") && (type == "GtkPopover" || type == "GtkPopoverMenu" || id == "addButton" ||
                                        id == "optionsButton" || id == "aboutPopoverReferenceView"))
        covers.push_back(node["geometry"]);
      if (node.contains("children")) gather(node["children"]);
    };
    gather(tree["windows"]);
    const json& g = (*toolbar)["geometry"];
    const int left = g["x"].get<int>(), width = g["width"].get<int>();
    const int y = g["y"].get<int>() + g["height"].get<int>() / 2;
    for (int x = left + 4; x < left + width - 4; x += 4) {
      const bool covered = std::any_of(covers.begin(), covers.end(), [&](const json& c) {
        return x >= c["x"].get<int>() - 2 && x <= c["x"].get<int>() + c["width"].get<int>() + 2 &&
               y >= c["y"].get<int>() - 2 && y <= c["y"].get<int>() + c["height"].get<int>() + 2;
      });
      if (!covered) return clickAt(x, y);
    }
    ADD_FAILURE() << "every point of the toolbar is covered";
    return false;
  };
  auto clickDesktop = [] { return clickAt(1100, 900); };
  // The editor as every row finds it: "Plain A B" in the name field, which has the keys with the
  // caret after "Plain A".
  auto nameWithKeys = [&] {
    if (!clickOn("eventNameTextField") || !waitFor([](const json& t) { return keysIn(t, "eventNameTextField"); }))
      return false;
    if (fieldText(client.tree(), "eventNameTextField") != "Plain A B" &&
        !(pressKeys("ctrl+a") && typeText("Plain A B") &&
          waitFor([](const json& t) { return fieldText(t, "eventNameTextField") == "Plain A B"; })))
      return false;
    return runCommand({"xdotool", "key", "End", "Left", "Left"}) == 0;
  };
  auto editorFields = [](const json& t) {
    std::vector<std::string> texts;
    for (const char* id : {"eventNameTextField", "linkTextField", "eventDatePicker", "eventTimeHourSpinButton",
                           "eventTimeMinuteSpinButton"})
      texts.push_back(fieldText(t, id));
    return texts;
  };

  struct Row {
    const char* popUp;
    const char* way;
    std::function<bool()> open;  // from the editor as every row finds it; true once it is up
    std::function<bool()> out;   // the way out (or not)
    const char* keys;            // where the keys land, as `landed` tells from the dump
    std::function<bool(const json&)> landed;
    // The next letter and what it does: the field it goes into and that field's text then; no field
    // when it goes into none (checked once `after`, which shows in the dump, is done).
    const char* letter;
    const char* field;
    const char* text;
    std::function<bool()> after;  // puts away what is still up (then, waits until it is)
  };
  const auto nothing = [] { return true; };
  const auto key = [](const char* keys) { return [keys] { return pressKeys(keys); }; };
  const auto nameAtCaret = [](const json& t) { return keysIn(t, "eventNameTextField"); };

  // The calendar, opened by a click into the date field.
  const auto calendarOpen = [&] {
    return clickOn("eventDatePicker", 8) &&
           waitFor([](const json& t) { return calendarShown(t) && keysIn(t, "eventDatePicker"); });
  };
  const auto inDateField = [](const json& t) { return !calendarShown(t) && keysIn(t, "eventDatePicker"); };
  // The calendar entered from the field by Down, the keys in it.
  const auto calendarEntered = [&] {
    return calendarOpen() && pressKeys("Escape") && waitFor(inDateField) && pressKeys("Down") &&
           waitFor([](const json& t) { return calendarShown(t) && keysIn(t, "eventDatePicker", "GtkCalendar"); });
  };
  // However the calendar closes with the keys in the field, nothing of it is selected: the next
  // letter goes after the date.
  const std::string dateAndY = shownDate + "y";
  const auto dateBack = [&] {
    return pressKeys("ctrl+a") && typeText(shownDate) &&
           waitFor([&](const json& t) { return fieldText(t, "eventDatePicker") == shownDate; });
  };
  // The skin drop-down's list.
  const auto listOpen = [&] {
    return clickOn("skinCollectionPopUp") && waitFor([](const json& t) { return listShown(t) && keysIn(t, "popup"); });
  };
  const auto onDropDown = [](const json& t) { return !listShown(t) && keysIn(t, "skinCollectionPopUp"); };
  const auto listClosed = [&] { return pressKeys("Escape") && waitFor(onDropDown); };
  // The options menu, and the items it opens.
  const auto menuOpen = [&] {
    return clickOn("optionsButton") &&
           waitFor([](const json& t) { return keysIn(t, "optionsButton", "GtkModelButton"); });
  };
  const auto onOptionsButton = [](const json& t) {
    return !menuShownUnder(t, "optionsButton") && keysIn(t, "optionsButton", "ZRVHoverButton");
  };
  const auto chosen = [&](const char* item) {
    if (!menuOpen()) return false;
    auto entry = nodeWithText(client.tree(), item, "GtkLabel");
    return entry && clickNode(*entry);
  };
  const auto aboutOpen = [&] {
    return chosen("About Zorvel") &&
           waitFor([](const json& t) { return aboutShown(t) && keysIn(t, "aboutPopoverReferenceView"); });
  };
  const auto aboutClosed = [&] { return pressKeys("Escape") && waitFor([](const json& t) { return !aboutShown(t); }); };
  const auto preferencesOpen = [&] {
    return chosen("Preferences…") &&
           waitFor([](const json& t) { return focusedNode(preferencesWindow(t)).has_value(); }) &&
           pollUntil(
               [] {
                 return runCommand(
                            {"sh", "-c", "xdotool getactivewindow getwindowname | grep -qx 'Zorvel Preferences'"}) == 0;
               },
               10);
  };
  const auto preferencesClosed = [](const json& t) { return !preferencesWindow(t) && keysIn(t, "eventNameTextField"); };
  // The name field's context menu, opened by a right click on its text.
  // (On a busy machine the menu a right click opens has been seen to go again by itself before it
  // took the keys: where no menu is up then, the click is made again. A menu up without the keys
  // still fails the row.)
  const auto contextMenuOpen = [&] {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!clickOn("eventNameTextField", 30, 3)) return false;
      if (waitFor([](const json& t) { return keysIn(t, "eventNameTextField", "GtkModelButton"); })) return true;
      if (menuShownUnder(client.tree(), "eventNameTextField")) return false;
    }
    return false;
  };
  const auto contextMenuClosed = [&] {
    return pressKeys("Escape") && waitFor([](const json& t) { return !menuShownUnder(t, "eventNameTextField"); });
  };
  // xfce4-panel's menu of the item, opened by a right click on the tray's icon.
  const auto trayOpen = [] {
    return runCommand({"xdotool", "mousemove", "14", "15", "click", "3"}) == 0 && pollUntil(trayMenuShown, 10);
  };
  const auto trayClosed = [] { return pressKeys("Escape") && pollUntil([] { return !trayMenuShown(); }, 10); };
  // The question Escape asks before dropping the new event (its name was typed).
  const auto questionOpen = [&] {
    return pressKeys("Escape") && waitFor([](const json& t) {
             auto focused = focusedNode(questionWindow(t));
             return focused && focused->value("text", "") == "Cancel";
           });
  };
  const auto questionKeysOn = [](const char* button) {
    return [button](const json& t) {
      auto focused = focusedNode(questionWindow(t));
      return focused && focused->value("text", "") == button;
    };
  };
  // Back in the name once the panel has the keys from the window manager, not only once GTK shows
  // the name's focus: a window manager that kept them on the answered question, or on no window
  // once it went, lost every key typed next.
  const auto answered = [&](const json& t) {
    return !questionWindow(t) && keysIn(t, "eventNameTextField") && windowActive(t, "panel");
  };

  const std::vector<Row> rows = {
      {"the calendar", "Tab", calendarOpen, key("Tab"), "the hour",
       [](const json& t) { return !calendarShown(t) && keysIn(t, "eventTimeHourSpinButton"); }, "9",
       "eventTimeHourSpinButton", "9", nothing},
      {"the calendar", "Shift+Tab", calendarOpen, key("shift+Tab"), "the link",
       [](const json& t) { return !calendarShown(t) && keysIn(t, "linkTextField"); }, "y", "linkTextField", "y",
       nothing},
      {"the calendar entered by Down", "Tab", calendarEntered, key("Tab"), "the hour",
       [](const json& t) { return !calendarShown(t) && keysIn(t, "eventTimeHourSpinButton"); }, "9",
       "eventTimeHourSpinButton", "9", nothing},
      {"the calendar entered by Down", "Shift+Tab", calendarEntered, key("shift+Tab"), "the link",
       [](const json& t) { return !calendarShown(t) && keysIn(t, "linkTextField"); }, "y", "linkTextField", "y",
       nothing},
      {"the calendar", "Return", calendarOpen, key("Return"), "the date field", inDateField, "y", "eventDatePicker",
       dateAndY.c_str(), dateBack},
      {"the calendar", "Escape", calendarOpen, key("Escape"), "the date field", inDateField, "y", "eventDatePicker",
       dateAndY.c_str(), dateBack},
      {"the calendar", "a click on the toolbar", calendarOpen, clickToolbar, "the date field", inDateField, "y",
       "eventDatePicker", dateAndY.c_str(), dateBack},

      {"the skin drop-down", "Tab", listOpen, key("Tab"), "its list, still open",
       [](const json& t) { return listShown(t) && keysIn(t, "popup"); }, "y", nullptr, "", listClosed},
      {"the skin drop-down", "Return", listOpen, key("Return"), "the drop-down", onDropDown, "y", nullptr, "", nothing},
      {"the skin drop-down", "Escape", listOpen, key("Escape"), "the drop-down", onDropDown, "y", nullptr, "", nothing},
      {"the skin drop-down", "a click on the toolbar", listOpen, clickToolbar, "the drop-down", onDropDown, "y",
       nullptr, "", nothing},

      {"the options menu", "Tab", menuOpen, key("Tab"), "the menu, still open",
       [](const json& t) { return keysIn(t, "optionsButton", "GtkModelButton"); }, "y", nullptr, "",
       [&] { return pressKeys("Escape") && waitFor(onOptionsButton); }},
      {"the options menu", "Return", menuOpen, key("Return"), "About, its first item",
       [](const json& t) { return aboutShown(t) && keysIn(t, "aboutPopoverReferenceView"); }, "y", nullptr, "",
       aboutClosed},
      {"the options menu", "Escape", menuOpen, key("Escape"), "its button", onOptionsButton, "y", nullptr, "", nothing},
      {"the options menu", "a click on the toolbar", menuOpen, clickToolbar, "its button", onOptionsButton, "y",
       nullptr, "", nothing},

      // (Return in About opens the web page of the link button that has the keys: no way out.)
      {"About", "Tab", aboutOpen, key("Tab"), "About, still open",
       [](const json& t) { return aboutShown(t) && keysIn(t, "aboutPopoverReferenceView"); }, "y", nullptr, "",
       aboutClosed},
      {"About", "Escape", aboutOpen, key("Escape"), "the name, at its caret",
       [&](const json& t) { return !aboutShown(t) && nameAtCaret(t); }, "y", "eventNameTextField", "Plain Ay B",
       nothing},
      {"About", "a click on the date field", aboutOpen, [&] { return clickOn("eventDatePicker", 8); },
       "the name, at its caret", [&](const json& t) { return !aboutShown(t) && nameAtCaret(t); }, "y",
       "eventNameTextField", "Plain Ay B", nothing},

      {"Preferences", "Tab", preferencesOpen, key("Tab"), "Preferences' next control",
       [](const json& t) {
         auto focused = focusedNode(preferencesWindow(t));
         return focused && focused->value("type", "") == "GtkCheckButton";
       },
       "y", nullptr, "", [&] { return pressKeys("Escape") && waitFor(preferencesClosed); }},
      {"Preferences", "Return", preferencesOpen, key("Return"), "Preferences' row, which takes it",
       [](const json& t) { return preferencesWindow(t).has_value(); }, "y", nullptr, "",
       [&] { return pressKeys("Escape") && waitFor(preferencesClosed); }},
      {"Preferences", "Escape", preferencesOpen, key("Escape"), "the name, at its caret", preferencesClosed, "y",
       "eventNameTextField", "Plain Ay B", nothing},
      {"Preferences", "a click on the desktop", preferencesOpen, clickDesktop, "the desktop (Preferences stays open)",
       [](const json& t) { return preferencesWindow(t).has_value(); }, "y", nullptr, "",
       [&] {
         auto cancel = findNode(*preferencesWindow(client.tree()),
                                [](const json& n) { return n.value("id", "") == "cancelButton"; });
         return cancel && clickNode(*cancel) && waitFor(preferencesClosed);
       }},

      {"the name field's context menu", "Tab", contextMenuOpen, key("Tab"), "the menu, still open",
       [](const json& t) { return keysIn(t, "eventNameTextField", "GtkModelButton"); }, "y", nullptr, "",
       contextMenuClosed},
      // (Nothing is selected and nothing copied: Select All is the first item that runs.)
      {"the name field's context menu", "Return", contextMenuOpen, key("Return"),
       "the name, all selected by the menu's Select All",
       [](const json& t) { return !menuShownUnder(t, "eventNameTextField") && keysIn(t, "eventNameTextField"); }, "y",
       "eventNameTextField", "y", nothing},
      {"the name field's context menu", "Escape", contextMenuOpen, key("Escape"), "the name, at its caret",
       [](const json& t) { return !menuShownUnder(t, "eventNameTextField") && keysIn(t, "eventNameTextField"); }, "y",
       "eventNameTextField", "Plain Ay B", nothing},
      {"the name field's context menu", "a click on the toolbar", contextMenuOpen, clickToolbar,
       "the name, at its caret",
       [](const json& t) { return !menuShownUnder(t, "eventNameTextField") && keysIn(t, "eventNameTextField"); }, "y",
       "eventNameTextField", "Plain Ay B", nothing},

      // xfce4-panel's menu holds the keys while it is up; nothing in it has them at first.
      {"the tray menu", "Tab", trayOpen, key("Tab"), "the menu, still open",
       [](const json&) { return trayMenuShown(); }, "y", nullptr, "", trayClosed},
      {"the tray menu", "Return", trayOpen, key("Return"), "the menu, still open (no item had the keys)",
       [](const json&) { return trayMenuShown(); }, "y", nullptr, "", trayClosed},
      {"the tray menu", "Escape", trayOpen, key("Escape"), "the name, at its caret",
       [&](const json& t) { return !trayMenuShown() && nameAtCaret(t); }, "y", "eventNameTextField", "Plain Ay B",
       nothing},
      {"the tray menu", "a click on the desktop", trayOpen, clickDesktop, "the name, at its caret",
       [&](const json& t) { return !trayMenuShown() && nameAtCaret(t); }, "y", "eventNameTextField", "Plain Ay B",
       nothing},

      {"the unsaved-data question", "Tab", questionOpen, key("Tab"), "the question's Ok", questionKeysOn("Ok"), "y",
       nullptr, "", [&] { return pressKeys("Escape") && waitFor(answered); }},
      {"the unsaved-data question", "Return", questionOpen, key("Return"), "the name, at its caret (Cancel)", answered,
       "y", "eventNameTextField", "Plain Ay B", nothing},
      {"the unsaved-data question", "Escape", questionOpen, key("Escape"), "the name, at its caret", answered, "y",
       "eventNameTextField", "Plain Ay B", nothing},
      {"the unsaved-data question", "a click on the panel", questionOpen, clickToolbar,
       "the question, still up (Return then answers it)", questionKeysOn("Cancel"), "y", nullptr, "",
       // (The letter went into the question, typed by someone not reading it: Return answers once
       // the typing has stopped.)
       [&] {
         std::this_thread::sleep_for(std::chrono::seconds(1));
         return pressKeys("Return") && waitFor(answered);
       }},
  };
  for (const Row& row : rows) {
    const std::string label = std::string(row.popUp) + ", " + row.way;
    SCOPED_TRACE(label + " (" + look + " panel)");
    if (!nameWithKeys()) {
      ADD_FAILURE() << "the name field did not take the keys " << saveScreen("popups-" + look + "-lost");
      break;
    }
    const std::vector<std::string> before = editorFields(client.tree());
    if (!row.open()) {
      ADD_FAILURE() << "it did not open " << saveScreen("popups-" + look + "-not-open") << "\n" << client.tree().dump();
      break;
    }
    ASSERT_TRUE(row.out());
    const json landed = client.waitFor(row.landed);
    if (landed.is_null()) {
      const json now = client.tree();
      auto focused = focusIn(now, "panel");
      ADD_FAILURE() << "the keys are not in " << row.keys << " but in "
                    << (focused ? focused->node.dump() : std::string("nothing of the panel")) << " "
                    << saveScreen("popups-" + look + "-keys") << "\n"
                    << now.dump();
      break;
    }
    ASSERT_TRUE(typeText(row.letter));
    if (row.field) {
      EXPECT_FALSE(client.waitFor([&](const json& t) { return fieldText(t, row.field) == row.text; }).is_null())
          << "\"" << row.letter << "\" did not make " << row.field << " \"" << row.text << "\" but \""
          << fieldText(client.tree(), row.field) << "\" " << saveScreen("popups-" + look + "-letter");
      ASSERT_TRUE(row.after());
    } else {
      // What `after` does, and then a click into the name field, show in the dump once the letter
      // went before them: it changed no field.
      ASSERT_TRUE(row.after()) << "what was up did not go " << saveScreen("popups-" + look + "-after");
      ASSERT_TRUE(clickOn("eventNameTextField") &&
                  waitFor([](const json& t) { return keysIn(t, "eventNameTextField"); }));
      EXPECT_EQ(editorFields(client.tree()), before) << "\"" << row.letter << "\" went into a field";
    }
  }

  // The share picker, at an event of the list (the editor dropped).
  ASSERT_TRUE(pressKeys("Escape"));
  ASSERT_FALSE(client.waitFor(questionKeysOn("Cancel")).is_null()) << "Escape did not ask";
  // Ok, from the keys.
  ASSERT_TRUE(pressKeys("shift+Tab"));
  ASSERT_FALSE(client.waitFor(questionKeysOn("Ok")).is_null());
  ASSERT_TRUE(pressKeys("space"));
  ASSERT_FALSE(client
                   .waitForSettled(
                       [](const json& t) {
                         return !questionWindow(t) && !nodeWithId(t, "eventNameTextField") &&
                                !t.value("listAnimating", true) && nodeWithText(t, "Shared", "GtkLabel");
                       },
                       {"panel", "toolbarView"})
                   .is_null())
      << "the editor did not go " << saveScreen("popups-" + look + "-editor-stays") << "\n"
      << client.tree().dump();
  const auto pickerOpen = [&] {
    auto name = nodeWithText(client.tree(), "Shared", "GtkLabel");
    if (!name || !clickAt((*name)["geometry"]["x"].get<int>() + 5, (*name)["geometry"]["y"].get<int>() + 5))
      return false;
    json shown = client.waitFor([](const json& t) {
      auto share = nodeWithId(t, "shareButton");
      return share && !share->contains("opacity");
    });
    return !shown.is_null() && clickNode(*nodeWithId(shown, "shareButton")) &&
           waitFor([](const json& t) { return pickerShown(t) && keysIn(t, "Copy"); });
  };
  const auto onShareButton = [](const json& t) { return !pickerShown(t) && keysIn(t, "shareButton"); };
  struct PickerRow {
    const char* way;
    std::function<bool()> out;
    const char* keys;
    std::function<bool(const json&)> landed;
    std::function<bool()> after;
  };
  const PickerRow pickerRows[] = {
      {"Tab", key("Tab"), "the picker's next service",
       [](const json& t) { return pickerShown(t) && keysIn(t, "Email"); },
       [&] { return pressKeys("Escape") && waitFor(onShareButton); }},
      {"Return", key("Return"), "the share button (Copy ran)", onShareButton, nothing},
      {"Escape", key("Escape"), "the share button", onShareButton, nothing},
      {"a click on the toolbar", clickToolbar, "the share button", onShareButton, nothing},
  };
  for (const PickerRow& row : pickerRows) {
    SCOPED_TRACE(std::string("the share picker, ") + row.way + " (" + look + " panel)");
    if (!pickerOpen()) {
      ADD_FAILURE() << "it did not open " << saveScreen("popups-" + look + "-no-picker") << "\n"
                    << client.tree().dump();
      break;
    }
    ASSERT_TRUE(row.out());
    if (client.waitFor(row.landed).is_null()) {
      auto focused = focusIn(client.tree(), "panel");
      ADD_FAILURE() << "the keys are not on " << row.keys << " but on "
                    << (focused ? focused->node.dump() : std::string("nothing of the panel")) << " "
                    << saveScreen("popups-" + look + "-picker-keys");
      break;
    }
    // A letter on a button does nothing: the panel stays as it is.
    ASSERT_TRUE(typeText("y"));
    ASSERT_TRUE(row.after());
    t = client.tree();
    EXPECT_TRUE(panelShown(t) && !nodeWithId(t, "eventNameTextField")) << "the letter changed the panel";
  }
  saveScreen("popups-" + look + "-end");
}

// Every pop-up of the program (the calendar, the skin drop-down, the options menu, About,
// Preferences, a field's context menu, the tray's menu, the unsaved-data question, the share picker)
// and each way out of it (Tab, Return, Escape, a click elsewhere), with real keys and clicks on a
// desktop with a window manager: where the keys land, and what the next letter does. A letter
// typed after a dialog or pop-up closed by Escape or a click lands in the field that had the keys,
// at its caret; Tab inside a menu or a dialog moves within it; a menu button's menu dismissed leaves
// the keys on its button. One start per look of xfce4-panel, light and dark.
TEST_F(ZorvelProgram, EveryPopUpLeavesTheKeysWhereAPersonExpectsOnTheLightPanel) { everyPopUpAndEachWayOut(false); }
TEST_F(ZorvelProgram, EveryPopUpLeavesTheKeysWhereAPersonExpectsOnTheDarkPanel) { everyPopUpAndEachWayOut(true); }

// The workspace the window manager shows (xdotool's answer; -1 when it gives none).
int currentDesktop() {
  gchar* out = nullptr;
  gint status = 0;
  if (!g_spawn_command_line_sync("xdotool get_desktop", &out, nullptr, &status, nullptr) || status != 0) {
    g_free(out);
    return -1;
  }
  const int desktop = std::atoi(out);
  g_free(out);
  return desktop;
}

// The item clicked on another workspace than the one the panel was left open on, an editor in it
// holding what was typed: the panel comes to this workspace as it was, with the keys in the name,
// and nothing is asked (the question about closing it came up over the panel out of sight, and the
// next key answered it unseen). The item's next click then asks, as on the panel's own workspace.
TEST_F(ZorvelProgram, TheItemClickedOnAnotherWorkspaceBringsThePanelAsItWas) {
  zorvel::test::BackgroundProcess openbox({"openbox"}, log("openbox"));
  NotificationServer notifications(sessionBus());
  StatusItemHost host(sessionBus());
  ASSERT_TRUE(host.ownsName());
  ZorvelProcess zorvel(instanceEnvironment(dir.path() / "one"), log("one"));
  DebugClient client(sessionBus());
  ASSERT_TRUE(pollUntil([&] { return host.registrations() > 0; }, 10)) << "the item did not register";
  json t = client.waitForSettled(panelShown, {"panel", "addButton"});
  ASSERT_FALSE(t.is_null()) << "the delayed start did not open the panel";
  ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
  t = client.waitForSettled(
      [](const json& t) { return nodeWithId(t, "eventNameTextField").has_value() && !t.value("listAnimating", true); },
      {"panel", "eventNameTextField"});
  ASSERT_FALSE(t.is_null()) << "the add button did not open the editor " << zorvel::test::saveScreen("ws-no-editor");
  ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && typeText("Trip"));
  const auto nameIs = [](const std::string& name) {
    return [name](const json& t) { return fieldText(t, "eventNameTextField") == name; };
  };
  ASSERT_FALSE(client.waitFor(nameIs("Trip")).is_null())
      << "the name is \"" << fieldText(client.tree(), "eventNameTextField") << "\"";
  const int panelDesktop = currentDesktop();
  ASSERT_GE(panelDesktop, 0) << "the window manager keeps no workspaces";
  ASSERT_EQ(runCommand({"xdotool", "set_desktop", std::to_string(panelDesktop + 1)}), 0);
  ASSERT_TRUE(pollUntil([&] { return currentDesktop() == panelDesktop + 1; }, 5)) << "the workspace did not change";

  host.activate(300, 0);
  t = client.waitFor([](const json& t) {
    auto focused = focusIn(t, "panel");
    return t.value("alert", false) || (windowActive(t, "panel") && focused && focused->under("eventNameTextField"));
  });
  ASSERT_FALSE(t.is_null()) << "the panel did not come with the keys " << zorvel::test::saveScreen("ws-not-brought")
                            << "\n"
                            << client.tree().dump();
  EXPECT_FALSE(t.value("alert", true)) << "a question came up over the panel out of sight "
                                       << zorvel::test::saveScreen("ws-asked");
  EXPECT_EQ(fieldText(t, "eventNameTextField"), "Trip");
  ASSERT_TRUE(typeText("s"));
  EXPECT_FALSE(client.waitFor(nameIs("Trips")).is_null())
      << "the name is \"" << fieldText(client.tree(), "eventNameTextField") << "\" "
      << zorvel::test::saveScreen("ws-letter");
  zorvel::test::saveScreen("ws-brought");
  // Here now, the panel is asked about as always.
  host.activate(300, 0);
  EXPECT_FALSE(client.waitFor([](const json& t) { return t.value("alert", false); }).is_null())
      << "the next click did not ask " << zorvel::test::saveScreen("ws-next-click");
}

// The panel's workspace left and shown again, the person's way (openbox's keys) or a program's: the
// window manager gave the keys back to no window (it passes over a panel kept out of the taskbar),
// and the letters typed next went nowhere. The panel takes them back, into the name as it was, but
// never from another program's window that had them on that workspace.
TEST_F(ZorvelProgram, ThePanelsWorkspaceShownAgainGivesItTheKeysUnlessAnotherWindowHadThem) {
  zorvel::test::BackgroundProcess openbox({"openbox"}, log("openbox"));
  NotificationServer notifications(sessionBus());
  StatusItemHost host(sessionBus());
  ASSERT_TRUE(host.ownsName());
  ZorvelProcess zorvel(instanceEnvironment(dir.path() / "one"), log("one"));
  DebugClient client(sessionBus());
  ASSERT_TRUE(pollUntil([&] { return host.registrations() > 0; }, 10)) << "the item did not register";
  json t = client.waitForSettled(panelShown, {"panel", "addButton"});
  ASSERT_FALSE(t.is_null()) << "the delayed start did not open the panel";
  ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
  t = client.waitForSettled(
      [](const json& t) { return nodeWithId(t, "eventNameTextField").has_value() && !t.value("listAnimating", true); },
      {"panel", "eventNameTextField"});
  ASSERT_FALSE(t.is_null()) << "the add button did not open the editor " << zorvel::test::saveScreen("back-no-editor");
  ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && typeText("Trip"));
  std::string name = "Trip";
  const auto nameIs = [&](const json& t) { return fieldText(t, "eventNameTextField") == name; };
  ASSERT_FALSE(client.waitFor(nameIs).is_null());
  const int panelDesktop = currentDesktop();
  ASSERT_GE(panelDesktop, 0) << "the window manager keeps no workspaces";
  const auto showDesktop = [](int desktop) {
    return runCommand({"xdotool", "set_desktop", std::to_string(desktop)}) == 0 &&
           pollUntil([&] { return currentDesktop() == desktop; }, 5);
  };
  const auto nameHasTheKeys = [](const json& t) {
    auto focused = focusIn(t, "panel");
    return windowActive(t, "panel") && focused && focused->under("eventNameTextField");
  };

  // The ways to the next workspace and back.
  const auto byProgram = [&](int desktop) { return [&, desktop] { return showDesktop(desktop); }; };
  const auto byKeys = [&](const char* keys, int desktop) {
    return [&, keys, desktop] { return pressKeys(keys) && pollUntil([&] { return currentDesktop() == desktop; }, 5); };
  };
  struct Row {
    const char* way;
    std::function<bool()> leave;
    std::function<bool()> back;
  };
  const std::vector<Row> rows = {
      {"left by a program's request, back with openbox's Ctrl+Alt+Left", byProgram(panelDesktop + 1),
       byKeys("ctrl+alt+Left", panelDesktop)},
      {"left and back by a program's request", byProgram(panelDesktop + 1), byProgram(panelDesktop)},
      {"left with Ctrl+Alt+Right, back by a program's request", byKeys("ctrl+alt+Right", panelDesktop + 1),
       byProgram(panelDesktop)},
      {"left and back with openbox's keys", byKeys("ctrl+alt+Right", panelDesktop + 1),
       byKeys("ctrl+alt+Left", panelDesktop)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.way);
    ASSERT_TRUE(row.leave()) << "the workspace did not change";
    ASSERT_TRUE(row.back()) << "the panel's workspace was not shown again";
    EXPECT_FALSE(client.waitFor(nameHasTheKeys).is_null())
        << "the keys did not come back to the name " << zorvel::test::saveScreen("back-no-keys");
    ASSERT_TRUE(typeText("s"));
    name += "s";
    EXPECT_FALSE(client.waitFor(nameIs).is_null())
        << "the letter was lost: the name is \"" << fieldText(client.tree(), "eventNameTextField") << "\" "
        << zorvel::test::saveScreen("back-letter-lost");
  }

  // Another program's window, made active on the panel's workspace, keeps the keys there.
  zorvel::test::BackgroundProcess other({"xmessage", "-title", "otherProgram", "Another program"}, log("xmessage"));
  const auto otherActive = [] {
    return runCommand({"sh", "-c", "xdotool getactivewindow getwindowname | grep -qx otherProgram"}) == 0;
  };
  ASSERT_TRUE(pollUntil(
      [] {
        return runCommand({"sh", "-c", "xdotool search --limit 1 --name '^otherProgram$' windowactivate"}) == 0;
      },
      10));
  ASSERT_TRUE(pollUntil(otherActive, 5)) << "the other program's window did not become active";
  // (A moment on it, as a person reads what it shows, before leaving.)
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(showDesktop(panelDesktop + 1));
  ASSERT_TRUE(showDesktop(panelDesktop));
  ASSERT_TRUE(pollUntil(otherActive, 5)) << "the other program's window did not get the keys back";
  // Well past the moment the panel would take them.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(otherActive()) << "the panel took the keys from another program's window "
                             << zorvel::test::saveScreen("back-keys-taken");
  EXPECT_FALSE(windowActive(client.tree(), "panel"));
}

// A pop-up of the panel open (the options menu, About, the skin list of the editor) as another
// program shows another workspace: the pop-up, which the window manager does not keep, stayed over
// the workspace shown with the pointer held, so the click on the item only closed it (and the panel
// with it, as a click outside) and the panel never came. The pop-up now closes as its panel is left
// behind, and the item's click brings the panel as it was, the editor's name as typed.
TEST_F(ZorvelProgram, APopUpOfAPanelLeftOnAnotherWorkspaceLetsTheItemBringIt) {
  // xfce4-panel's tray, which stands on every workspace: its item is clicked as a person clicks it.
  startXfcePanel();
  ASSERT_FALSE(HasFatalFailure());
  zorvel::test::BackgroundProcess openbox({"openbox"}, log("openbox"));
  NotificationServer notifications(sessionBus());
  ZorvelProcess zorvel(instanceEnvironment(dir.path() / "one"), log("one"));
  DebugClient client(sessionBus());
  ASSERT_TRUE(pollUntil(trayHoldsAnItem, 15)) << "the item did not register with xfce4-panel's tray";
  json t = client.waitForSettled([](const json& t) { return panelShown(t) && t.value("statusItemRegistered", false); },
                                 {"panel", "addButton"});
  ASSERT_FALSE(t.is_null()) << "the delayed start did not open the panel";
  ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
  t = client.waitForSettled(
      [](const json& t) { return nodeWithId(t, "eventNameTextField").has_value() && !t.value("listAnimating", true); },
      {"panel", "eventNameTextField", "skinCollectionPopUp", "optionsButton"});
  ASSERT_FALSE(t.is_null()) << "the add button did not open the editor "
                            << zorvel::test::saveScreen("ws-pop-no-editor");
  ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && typeText("Trip"));
  ASSERT_FALSE(client.waitFor([](const json& t) { return fieldText(t, "eventNameTextField") == "Trip"; }).is_null());
  ASSERT_GE(currentDesktop(), 0) << "the window manager keeps no workspaces";

  const auto clickOn = [&](const char* id) {
    json now = client.waitForSettled(panelShown, {"panel", id});
    auto node = now.is_null() ? std::nullopt : nodeWithId(now, id);
    return node && clickNode(*node);
  };
  const auto menuOpen = [&] {
    return clickOn("optionsButton") &&
           !client.waitFor([](const json& t) { return menuShownUnder(t, "optionsButton"); }).is_null();
  };
  struct Row {
    const char* popUp;
    std::function<bool()> open;
    std::function<bool(const json&)> shown;
  };
  const std::vector<Row> rows = {
      {"the options menu", menuOpen, [](const json& t) { return menuShownUnder(t, "optionsButton"); }},
      {"About",
       [&] {
         if (!menuOpen()) return false;
         auto item = nodeWithText(client.tree(), "About Zorvel", "GtkLabel");
         return item && clickNode(*item) && !client.waitFor(aboutShown).is_null();
       },
       aboutShown},
      {"the skin list", [&] { return clickOn("skinCollectionPopUp") && !client.waitFor(listShown).is_null(); },
       listShown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.popUp);
    ASSERT_TRUE(row.open()) << row.popUp << " did not open " << zorvel::test::saveScreen("ws-pop-not-open");
    const int left = currentDesktop();
    const int shown = (left + 1) % 4;
    ASSERT_EQ(runCommand({"xdotool", "set_desktop", std::to_string(shown)}), 0);
    ASSERT_TRUE(pollUntil([&] { return currentDesktop() == shown; }, 5)) << "the workspace did not change";
    EXPECT_FALSE(client.waitFor([&](const json& t) { return !row.shown(t); }).is_null())
        << row.popUp << " stayed open over the workspace shown " << zorvel::test::saveScreen("ws-pop-stayed");
    ASSERT_EQ(runCommand({"xdotool", "mousemove", "14", "15", "click", "1"}), 0);
    t = client.waitFor([](const json& t) { return t.value("alert", false) || windowActive(t, "panel"); });
    ASSERT_FALSE(t.is_null()) << "the panel did not come " << zorvel::test::saveScreen("ws-pop-not-brought") << "\n"
                              << client.tree().dump();
    EXPECT_FALSE(t.value("alert", true)) << "a question came up " << zorvel::test::saveScreen("ws-pop-asked");
    EXPECT_EQ(fieldText(t, "eventNameTextField"), "Trip");
    EXPECT_FALSE(row.shown(t)) << row.popUp << " came back with the panel";
  }
}

// Without any status-item host the panel is a window centred on the screen, and a second launch
// brings it back.
TEST_F(ZorvelProgram, WithoutAHostThePanelIsACentredWindowThatASecondLaunchBringsBack) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  auto environment = instanceEnvironment(dir.path() / "one");
  ZorvelProcess zorvel(environment, log("one"));
  DebugClient client(sessionBus());
  json t = client.waitFor([](const json& t) { return panelShown(t) && t.value("fallbackWindow", false); });
  ASSERT_FALSE(t.is_null()) << "no fallback window";
  EXPECT_FALSE(t.value("statusItemRegistered", true));
  auto panel = panelFrame(t);
  ASSERT_TRUE(panel);
  const json g = *panel;
  EXPECT_NEAR(g["x"].get<double>() + g["width"].get<double>() / 2, 640, 2);
  EXPECT_NEAR(g["y"].get<double>() + g["height"].get<double>() / 2, 512, 2);

  for (bool shown : {false, true}) {
    ZorvelProcess again(environment, log("again"));
    ASSERT_TRUE(again.waitForExit(10));
    EXPECT_FALSE(client.waitFor([&](const json& t) { return t.value("panel", !shown) == shown; }).is_null())
        << (shown ? "not brought back" : "not closed");
  }
}

// The session's end (SIGTERM) ends the program at once, whether the delayed start is still to come
// (the launch window up) or the panel is open: nothing on the way out waits for the store, which
// other work could hold for seconds. The data file stays usable: the next start opens it.
TEST_F(ZorvelProgram, TheSessionsEndQuitsAtOnceWithoutWaitingForTheStore) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  auto environment = instanceEnvironment(dir.path() / "one");
  struct Case {
    const char* label;
    const char* logName;
    bool (*reached)(const json&);
  };
  const Case cases[] = {
      {"the launch window up", "launch-window", [](const json& t) { return t.value("launchWindow", false); }},
      {"the panel open", "panel", [](const json& t) { return panelShown(t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZorvelProcess zorvel(environment, log(c.logName));
    DebugClient client(sessionBus());
    ASSERT_FALSE(client.waitFor(c.reached, 10).is_null()) << "not reached";
    const auto asked = std::chrono::steady_clock::now();
    zorvel.terminate();
    ASSERT_TRUE(zorvel.waitForExit(10)) << "SIGTERM did not end the program";
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 3.0) << "the end waited";
    EXPECT_EQ(zorvel.exitStatus(), 0);
  }
}

// How the item's icon reads on the xfce panel in a screenshot: the panel's colour (the most
// frequent one along its 30-pixel strip at the top) and how many pixels at the strip's left end,
// where the tray holds the item, stand out from it at a contrast of 3:1 or more.
struct TrayLook {
  double backgroundLuminance = -1;
  int pixelsAtThreeToOne = 0;
  double bestContrast = 0;  // of the strip's left end against the panel
};
TrayLook trayLook(const std::string& png) {
  TrayLook look;
  constexpr int kWidth = 400, kHeight = 30;
  // The strip's pixels, 8-bit RGB, through ImageMagick (which took the screenshot).
  const std::string raw = png + ".strip.rgb";
  if (png.empty() ||
      zorvel::test::runCommand({"convert", png, "-crop", "400x30+0+0", "+repage", "-depth", "8", "rgb:" + raw}) != 0)
    return look;
  std::ifstream in(raw, std::ios::binary);
  std::vector<unsigned char> pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pixels.size() != std::size_t(kWidth) * kHeight * 3) return look;
  auto at = [&](int x, int y) { return &pixels[(std::size_t(y) * kWidth + x) * 3]; };
  auto luminance = [](const unsigned char* p) {
    auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(p[0] / 255.0) + 0.7152 * linear(p[1] / 255.0) + 0.0722 * linear(p[2] / 255.0);
  };
  std::map<std::uint32_t, int> counts;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const unsigned char* p = at(x, y);
      ++counts[(std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]];
    }
  const std::uint32_t panel =
      std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  const unsigned char background[3] = {static_cast<unsigned char>(panel >> 16), static_cast<unsigned char>(panel >> 8),
                                       static_cast<unsigned char>(panel)};
  look.backgroundLuminance = luminance(background);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < 40; ++x) {
      const double l = luminance(at(x, y));
      const double contrast =
          (std::max(l, look.backgroundLuminance) + 0.05) / (std::min(l, look.backgroundLuminance) + 0.05);
      if (contrast >= 3) ++look.pixelsAtThreeToOne;
      look.bestContrast = std::max(look.bestContrast, contrast);
    }
  return look;
}

// The desktop's own services from Debian: xfce4-panel's status tray hosts the item, dunst serves
// the notifications. The item shows in the panel and reads there in the panel's light and dark
// modes; clicking it there toggles Zorvel's panel.
TEST_F(ZorvelProgram, XfcePanelHostsTheItemAndItsClickTogglesThePanel) {
  startXfcePanel();
  ASSERT_FALSE(HasFatalFailure());
  zorvel::test::BackgroundProcess dunst({"dunst"}, log("dunst"));

  ZorvelProcess zorvel(instanceEnvironment(dir.path() / "one"), log("one"));
  DebugClient client(sessionBus());
  ASSERT_TRUE(pollUntil(trayHoldsAnItem, 15)) << "the item did not register with xfce4-panel's tray";
  json t = client.waitFor([](const json& t) { return panelShown(t) && t.value("statusItemRegistered", false); });
  ASSERT_FALSE(t.is_null());
  EXPECT_FALSE(t.value("fallbackWindow", true));

  // The icon reads on the light panel, and on the dark one: the panel started again in its dark
  // mode (xfce's tray draws an item's icon when the item comes; the item registers with the new
  // tray), once painted (the tray paints it a moment after the item registers), at 3:1 or more
  // over the clock's ring and hands.
  constexpr int kIconPixels = 40;
  std::string shown;
  TrayLook light;
  EXPECT_TRUE(pollUntil(
      [&] {
        shown = zorvel::test::saveScreen("xfce-panel-with-item");
        light = trayLook(shown);
        return light.backgroundLuminance > 0.5 && light.pixelsAtThreeToOne >= kIconPixels;
      },
      15))
      << "the item does not read on the light panel (" << light.pixelsAtThreeToOne << " pixels at 3:1, the panel's "
      << "luminance " << light.backgroundLuminance << ") " << shown;
  ASSERT_EQ(zorvel::test::runCommand(
                {"xfconf-query", "-c", "xfce4-panel", "-p", "/panels/dark-mode", "-n", "-t", "bool", "-s", "true"}),
            0);
  restartXfcePanel("xfce4-panel-dark");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(pollUntil(trayHoldsAnItem, 15)) << "the item did not register with the dark panel's tray";
  std::string darkShot;
  TrayLook dark;
  ASSERT_TRUE(pollUntil(
      [&] {
        darkShot = zorvel::test::saveScreen("xfce-panel-dark-with-item");
        dark = trayLook(darkShot);
        return dark.backgroundLuminance >= 0 && dark.backgroundLuminance < 0.1 &&
               dark.pixelsAtThreeToOne >= kIconPixels;
      },
      15))
      << "the item does not read on the dark panel (" << dark.pixelsAtThreeToOne << " pixels at 3:1, the panel's "
      << "luminance " << dark.backgroundLuminance << ") " << darkShot;
  ASSERT_FALSE(client.waitFor([](const json& t) { return t.value("statusItemRegistered", false); }).is_null());

  // The tray holds only Zorvel's item, at the left end of the 30-pixel panel along the top.
  ASSERT_TRUE(clickAt(14, 15));
  ASSERT_FALSE(client.waitFor([](const json& t) { return !t.value("panel", true); }).is_null())
      << "a click on the item did not close the panel " << shown;
  // After the half second in which the same click cannot toggle twice.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(clickAt(14, 15));
  t = client.waitFor(panelShown);
  ASSERT_FALSE(t.is_null()) << "a click on the item did not open the panel "
                            << zorvel::test::saveScreen("xfce-after-click");
  auto frame = panelFrame(t);
  ASSERT_TRUE(frame);
  EXPECT_LT((*frame)["y"].get<int>(), 60) << "placed next to the item, under the panel";
}

// A pop-up hangs below the panel when the control it belongs to sits near the panel's bottom edge:
// at the panel's first size, the share button of the second row as soon as the row shows. Its
// items, clicked with real input where they lie outside the panel, are clicks on Zorvel: each one
// runs its service and the panel stays (Email says there is no mail program: the test's session
// has none, and no portal); then the panel still takes clicks, keys and the wheel.
TEST_F(ZorvelProgram, PickerItemsClickedBelowThePanelRunAndLeaveInputWorking) {
  startXfcePanel();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(zorvel::test::runCommand({"sh", "-c", "gio mime x-scheme-handler/mailto | grep -q '\\.desktop'"}), 0)
      << "this machine has a mail program: the case of none cannot be shown";
  NotificationServer notifications(sessionBus());
  auto environment = instanceEnvironment(dir.path() / "one");
  environment["ZORVEL_TEST_CLOCK_START"] = std::to_string(localDate(2031, 3, 12, 10, 0, 0).timeIntervalSince1970());
  ZorvelProcess zorvel(environment, log("one"));
  DebugClient client(sessionBus());
  ASSERT_TRUE(pollUntil(trayHoldsAnItem, 15)) << "the item did not register with xfce4-panel's tray";
  ASSERT_FALSE(
      client.waitFor([](const json& t) { return panelShown(t) && t.value("statusItemRegistered", false); }).is_null());
  addEventThroughEditor(client, "First", 21, 0);
  addEventThroughEditor(client, "Second", 22, 0);
  // Opened again from the item, at its first size, under the tray at the screen's top.
  ASSERT_TRUE(clickAt(14, 15));
  ASSERT_FALSE(client.waitFor([](const json& t) { return !t.value("panel", true); }).is_null());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(clickAt(14, 15));
  json t = client.waitForSettled(panelShown, {"panel", "addButton", "scrollView"});
  ASSERT_FALSE(t.is_null()) << "the item did not open the panel";
  const json panel = *panelFrame(t);
  ASSERT_LT(panel["y"].get<int>(), 60) << "not under the tray";
  const int panelBottom = panel["y"].get<int>() + panel["height"].get<int>();
  const json list = (*nodeWithId(t, "scrollView"))["geometry"];
  const int listBottom = list["y"].get<int>() + list["height"].get<int>();
  const std::string overList = std::to_string(list["x"].get<int>() + list["width"].get<int>() / 2) + " " +
                               std::to_string(list["y"].get<int>() + list["height"].get<int>() / 2);
  auto lowestShareButton = [&](const json& t) {
    std::optional<json> lowest;
    findNode(t["windows"], [&](const json& n) {
      if (n.value("id", "") != "shareButton" || !n.contains("geometry")) return false;
      const json& g = n["geometry"];
      if (g["y"].get<int>() >= list["y"].get<int>() && g["y"].get<int>() + g["height"].get<int>() <= listBottom &&
          (!lowest || g["y"].get<int>() > (*lowest)["y"].get<int>()))
        lowest = g;
      return false;
    });
    return lowest;
  };

  struct Case {
    const char* label;
    const char* item;
    // What shows once the service ran, and the point the pointer rests on to close it with Escape.
    std::function<std::optional<json>(const json&)> shown;
  };
  const Case cases[] = {
      {"Email, with no mail program", "Email",
       [](const json& t) {
         return nodeWithText(t, "No mail program is set up. Copy the event and paste it into a message instead.",
                             "GtkLabel");
       }},
      {"Save Image…", "Save Image…",
       [](const json& t) {
         return findNode(t["windows"], [](const json& n) {
           return n.value("type", "") == "GtkFileChooserDialog" && n.contains("geometry");
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // From the top of the list, the wheel brings the second row's share button up to the list's
    // bottom edge.
    ASSERT_EQ(runCommand({"sh", "-c", "xdotool mousemove " + overList + " click --repeat 12 --delay 30 4"}), 0);
    std::optional<json> share;
    for (int notch = 0; notch < 12; ++notch) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      t = client.waitFor([](const json& t) { return !t.value("listAnimating", true); });
      share = lowestShareButton(t);
      if (share && (*share)["y"].get<int>() + (*share)["height"].get<int>() >= listBottom - 30) break;
      ASSERT_EQ(runCommand({"xdotool", "click", "5"}), 0);
    }
    ASSERT_TRUE(share && (*share)["y"].get<int>() + (*share)["height"].get<int>() >= listBottom - 30)
        << "no share button near the bottom edge " << zorvel::test::saveScreen("no-share-button");
    ASSERT_TRUE(clickNode(json{{"geometry", *share}}));
    t = client.waitForSettled([&](const json& t) { return nodeWithText(t, c.item, "GtkButton").has_value(); },
                              {"panel"});
    ASSERT_FALSE(t.is_null()) << "the share button did not open the picker";
    const json item = (*nodeWithText(t, c.item, "GtkButton"))["geometry"];
    const int itemBottom = item["y"].get<int>() + item["height"].get<int>();
    ASSERT_GT(itemBottom, panelBottom + 6) << c.item << " does not hang below the panel";
    const int y = std::max(item["y"].get<int>(), panelBottom + 1) +
                  (itemBottom - std::max(item["y"].get<int>(), panelBottom + 1)) / 2;
    ASSERT_TRUE(clickAt(item["x"].get<double>() + item["width"].get<double>() / 2, y));
    t = client.waitFor([&](const json& t) { return c.shown(t).has_value(); });
    ASSERT_FALSE(t.is_null()) << c.item << " did not run " << zorvel::test::saveScreen("no-service") << "\n"
                              << client.tree().dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t = client.tree();
    EXPECT_TRUE(t.value("panel", false)) << "the panel closed";
    zorvel::test::saveScreen(std::string("below-panel-") + c.item);
    // Escape, with the pointer over what it closes (keys go to the window under the pointer), at
    // a point that lies over Zorvel's panel too where it can: without a window manager the focus
    // goes to the window under the pointer once the dialog is gone, and a panel that loses it to
    // another program closes, as after a click elsewhere.
    ASSERT_TRUE(c.shown(t));
    const json g = (*c.shown(t))["geometry"];
    int restX = g["x"].get<int>() + 4, restY = g["y"].get<int>() + 4;
    const int left = std::max(g["x"].get<int>(), panel["x"].get<int>());
    const int top = std::max(g["y"].get<int>(), panel["y"].get<int>());
    const int right =
        std::min(g["x"].get<int>() + g["width"].get<int>(), panel["x"].get<int>() + panel["width"].get<int>());
    const int bottom = std::min(g["y"].get<int>() + g["height"].get<int>(), panelBottom);
    if (right - left > 8 && bottom - top > 8) restX = left + 4, restY = top + 4;
    ASSERT_EQ(runCommand({"xdotool", "mousemove", std::to_string(restX), std::to_string(restY)}), 0);
    ASSERT_TRUE(pressKeys("Escape"));
    ASSERT_FALSE(client.waitFor([&](const json& t) { return !c.shown(t); }).is_null()) << "Escape did not close it";

    // The panel still answers: "+" opens the editor, Escape closes it again.
    t = client.waitForSettled(panelShown, {"panel", "addButton"});
    ASSERT_FALSE(t.is_null());
    ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
    t = client.waitFor([](const json& t) { return nodeWithId(t, "eventNameTextField").has_value(); });
    ASSERT_FALSE(t.is_null()) << "a click on \"+\" did nothing after " << c.item << " "
                              << zorvel::test::saveScreen("deaf-after-picker");
    ASSERT_TRUE(pressKeys("Escape"));
    ASSERT_FALSE(client.waitFor([](const json& t) { return !nodeWithId(t, "eventNameTextField"); }).is_null())
        << "Escape did not close the editor";
  }

  // Keys and the wheel too: Tab puts the focus on a control, the wheel moves the list.
  t = client.waitForSettled(panelShown, {"panel", "addButton", "scrollView"});
  ASSERT_FALSE(t.is_null());
  ASSERT_EQ(runCommand({"sh", "-c", "xdotool mousemove " + overList}), 0);
  const std::optional<json> before = lowestShareButton(t);
  ASSERT_EQ(runCommand({"xdotool", "click", "--repeat", "2", "--delay", "100", "5"}), 0);
  EXPECT_FALSE(
      client.waitFor([&](const json& t) { return !t.value("listAnimating", true) && lowestShareButton(t) != before; })
          .is_null())
      << "the wheel did not move the list " << (before ? before->dump() : "") << " "
      << zorvel::test::saveScreen("wheel");
  const std::optional<Focused> focused = focusIn(client.tree(), "panel");
  ASSERT_TRUE(pressKeys("Tab"));
  EXPECT_FALSE(client
                   .waitFor([&](const json& t) {
                     const std::optional<Focused> now = focusIn(t, "panel");
                     return now && (!focused || now->node != focused->node);
                   })
                   .is_null())
      << "Tab did not move the focus";
}

// The panel's dark mode switched while the panel runs (as its preferences do), five times each way:
// the tray draws the item's symbolic icon in the colours its panel has when it reads the item, and
// used to keep the colours of the mode it had before whenever it read the item before taking on
// its new look (a panel busy at the switch: 1.03:1 on the dark panel, 1.07:1 on the light one).
// Some switches are made while the panel is held (SIGSTOP) until the item has announced its icon,
// so that the panel reads the item before it restyles. The icon reads at 3:1 or more after every
// switch, and clicks on it (real input) close Zorvel's panel before and open it after.
TEST_F(ZorvelProgram, XfcePanelsTrayIconFollowsEveryLiveSwitchOfThePanelsDarkMode) {
  startXfcePanel();
  ASSERT_FALSE(HasFatalFailure());
  ZorvelProcess zorvel(instanceEnvironment(dir.path() / "one"), log("one"));
  DebugClient client(sessionBus());
  ASSERT_TRUE(pollUntil(trayHoldsAnItem, 15)) << "the item did not register with xfce4-panel's tray";
  ASSERT_FALSE(
      client.waitFor([](const json& t) { return panelShown(t) && t.value("statusItemRegistered", false); }).is_null());
  // Zorvel's panel closed by a click on the item (the tray holds it at the left end of the panel
  // along the top), so that nothing of it lies over the tray while the icon is measured.
  ASSERT_TRUE(clickAt(14, 8));
  ASSERT_FALSE(client.waitFor([](const json& t) { return !t.value("panel", true); }).is_null())
      << "a click on the item did not close the panel " << zorvel::test::saveScreen("xfce-live-close");
  // The pointer away from the tray: over the item, the tray draws a plate behind the icon.
  ASSERT_EQ(runCommand({"xdotool", "mousemove", "640", "600"}), 0);

  constexpr int kIconPixels = 40;
  constexpr int kSwitches = 10;  // dark, light, dark... five cycles
  for (int step = 0; step <= kSwitches; ++step) {
    const bool dark = step % 2 == 1;
    // Held: the second and third switch of every four, so that both ways are switched held and not.
    const bool held = step % 4 == 2 || step % 4 == 3;
    const std::string label = step == 0 ? std::string("light, as started")
                                        : "switch " + std::to_string(step) + (dark ? " to dark" : " to light") +
                                              (held ? ", the panel held" : "");
    SCOPED_TRACE(label);
    if (step > 0) {
      if (held) ASSERT_TRUE(xfcePanel->signal(SIGSTOP));
      ASSERT_EQ(zorvel::test::runCommand({"xfconf-query", "-c", "xfce4-panel", "-p", "/panels/dark-mode", "-n", "-t",
                                          "bool", "-s", dark ? "true" : "false"}),
                0);
      if (held) {
        // Longer than the item waits before it announces its icon anew.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_TRUE(xfcePanel->signal(SIGCONT));
      }
    }
    std::string shot;
    TrayLook look;
    const bool reads = pollUntil(
        [&] {
          shot = zorvel::test::saveScreen("xfce-live-" + std::to_string(step) + (dark ? "-dark" : "-light"));
          look = trayLook(shot);
          const bool modeShown =
              dark ? look.backgroundLuminance >= 0 && look.backgroundLuminance < 0.1 : look.backgroundLuminance > 0.5;
          return modeShown && look.pixelsAtThreeToOne >= kIconPixels;
        },
        10);
    EXPECT_TRUE(reads) << "the item does not read (" << look.pixelsAtThreeToOne << " pixels at 3:1, at best "
                       << look.bestContrast << ":1, the panel's luminance " << look.backgroundLuminance << ") " << shot;
  }
  EXPECT_TRUE(xfcePanel->running()) << "the panel was switched live, never started again";

  // The item still answers a click.
  ASSERT_TRUE(clickAt(14, 8));
  EXPECT_FALSE(client.waitFor(panelShown).is_null())
      << "a click on the item did not open the panel " << zorvel::test::saveScreen("xfce-live-click");
}

// How many of the pixels along the `band`-pixel frame of `geometry` (a surface's rectangle on the
// screen) a screenshot shows black; -1 when the screenshot cannot be read.
int blackFramePixels(const std::string& png, const json& geometry, int band) {
  const int width = geometry["width"].get<int>(), height = geometry["height"].get<int>();
  const std::string raw = png + ".frame.rgb";
  const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" +
                           std::to_string(geometry["x"].get<int>()) + "+" + std::to_string(geometry["y"].get<int>());
  if (png.empty() ||
      zorvel::test::runCommand({"convert", png, "-crop", crop, "+repage", "-depth", "8", "rgb:" + raw}) != 0)
    return -1;
  std::ifstream in(raw, std::ios::binary);
  std::vector<unsigned char> pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pixels.size() != std::size_t(width) * height * 3) return -1;
  int black = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (x >= band && y >= band && x < width - band && y < height - band) continue;
      const unsigned char* p = &pixels[(std::size_t(y) * width + x) * 3];
      if (p[0] < 8 && p[1] < 8 && p[2] < 8) ++black;
    }
  return black;
}

// On a display without a compositing manager (the tests' Xvfb), what a surface leaves transparent
// shows black: the options menu, opened by a click, showed its rounded corners, shadow and arrow
// as a black frame. The program's pop-ups are square and opaque there, with no black along their
// frame.
TEST_F(ZorvelProgram, PopUpsShowNoBlackFrameWithoutACompositor) {
  NotificationServer notifications(sessionBus());
  StatusItemHost host(sessionBus());
  ZorvelProcess zorvel(instanceEnvironment(dir.path() / "one"), log("one"));
  DebugClient client(sessionBus());
  json t = client.waitForSettled(panelShown, {"panel", "optionsButton"});
  ASSERT_FALSE(t.is_null()) << "the panel did not open";
  ASSERT_TRUE(clickNode(*nodeWithId(t, "optionsButton")));
  auto shownMenu = [](const json& t) {
    return findNode(t["windows"], [](const json& n) {
      return n.value("type", "") == "GtkPopoverMenu" && n.value("visible", false) && n.contains("geometry");
    });
  };
  t = client.waitForSettled([&](const json& t) { return shownMenu(t).has_value(); }, {});
  ASSERT_FALSE(t.is_null()) << "a click on the options button opened no menu";
  const json menu = (*shownMenu(t))["geometry"];
  std::string shot;
  int black = -1;
  EXPECT_TRUE(pollUntil(
      [&] {
        shot = saveScreen("options-menu-uncomposited");
        black = blackFramePixels(shot, menu, 3);
        return black == 0;
      },
      5))
      << black << " black pixels along the menu's frame " << menu.dump() << " " << shot;
  ASSERT_TRUE(pressKeys("Escape"));
  EXPECT_FALSE(client.waitFor([&](const json& t) { return !shownMenu(t); }).is_null()) << "Escape left the menu";
}

// Two instances (each with a data folder and a bus of its own) of one account sync an event both
// ways; the second on a German desktop, whose numbers have a decimal comma, which the numbers of its
// files and of what it sends do not take.
TEST_F(ZorvelProgram, TwoInstancesOfOneAccountSyncEventsBothWays) {
  REQUIRE_TEST_CLUSTER(cluster);
  const auto user = platform::cloudtest::createUser(cluster);
  const GermanLocale german(dir.path() / "locale");  // before the programs start: LOCPATH
  ASSERT_EQ(german.failure(), "");
  // (The second bus puts its address into the environment while it is up.)
  const std::string addressA = sessionBus();
  NotificationServer notificationsA(addressA);
  StatusItemHost noHostA(addressA, false);
  zorvel::test::PrivateBus busB;
  const std::string addressB = busB.address();
  NotificationServer notificationsB(addressB);
  StatusItemHost noHostB(addressB, false);

  // Both clocks on a morning of their own, so that 23:59 is always ahead.
  const std::string start = std::to_string(localDate(2031, 3, 12, 10, 0, 0).timeIntervalSince1970());
  auto environmentA = instanceEnvironment(dir.path() / "a", user.connectionString);
  auto environmentB = instanceEnvironment(dir.path() / "b", user.connectionString);
  environmentA["ZORVEL_TEST_CLOCK_START"] = start;
  environmentB["ZORVEL_TEST_CLOCK_START"] = start;
  environmentA["DBUS_SESSION_BUS_ADDRESS"] = addressA;
  environmentB["DBUS_SESSION_BUS_ADDRESS"] = addressB;
  environmentB["LANG"] = environmentB["LC_ALL"] = GermanLocale::kName;
  // The panels open one after the other: each is centred on the one screen, and a panel that
  // loses the focus to the other closes as after an outside click.
  ZorvelProcess a(environmentA, log("a"));
  DebugClient clientA(addressA);
  ASSERT_FALSE(clientA.waitFor(panelShown).is_null());
  ZorvelProcess b(environmentB, log("b"));
  DebugClient clientB(addressB);
  ASSERT_FALSE(clientB.waitFor(panelShown).is_null());

  // Brings an instance's panel to `shown` through second launches on its bus (each toggles it),
  // once the state has held for longer than a focus loss takes to count.
  auto setPanel = [&](const std::map<std::string, std::string>& environment, const DebugClient& client, bool shown) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      json t = client.waitFor([](const json& t) { return t.contains("panel"); });
      if (t.is_null()) return false;
      if (t.value("panel", !shown) == shown && (!shown || panelShown(t))) return true;
      ZorvelProcess again(environment, log("again"));
      if (!again.waitForExit(10)) return false;
      (void)client.waitFor([&](const json& t) { return t.value("panel", !shown) == shown; });
    }
    return false;
  };
  ASSERT_TRUE(setPanel(environmentB, clientB, false));
  ASSERT_TRUE(setPanel(environmentA, clientA, true));
  addEventThroughEditor(clientA, "From A", 23, 59);
  ASSERT_TRUE(setPanel(environmentA, clientA, false));
  ASSERT_TRUE(setPanel(environmentB, clientB, true));
  ASSERT_FALSE(
      clientB.waitFor([](const json& t) { return nodeWithText(t, "From A", "GtkLabel").has_value(); }, 30).is_null())
      << "A's event did not reach B";
  addEventThroughEditor(clientB, "From B", 23, 58);
  ASSERT_TRUE(setPanel(environmentB, clientB, false));
  ASSERT_TRUE(setPanel(environmentA, clientA, true));
  ASSERT_FALSE(
      clientA.waitFor([](const json& t) { return nodeWithText(t, "From B", "GtkLabel").has_value(); }, 30).is_null())
      << "B's event did not reach A";

  // B's delivery mark (the seconds up to which its notifications went out, which the notifier
  // reads) has a decimal point.
  std::optional<std::filesystem::path> markFile;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "b" / "data"))
    if (entry.path().filename() == "Notifications.json.running") markFile = entry.path();
  ASSERT_TRUE(markFile) << "B wrote no delivery mark";
  std::ifstream in(*markFile);
  std::string seconds;
  in >> seconds;
  EXPECT_NE(seconds.find('.'), std::string::npos) << seconds;
  EXPECT_EQ(seconds.find(','), std::string::npos) << seconds;
}

}  // namespace
