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
