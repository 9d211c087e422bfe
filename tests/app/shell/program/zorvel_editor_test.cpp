// The event editor in the whole program, driven with real input (xdotool): a click in the date
// field takes the keys there, and keys typed after Preferences closes (Escape, Apply, the window
// manager's close) go on where they were. zorvel runs as a process on the test's display and bus
// beside a stand-in status-item host, looked at through its debug interface.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "app/shell/program/program_support.h"
#include "support/notification_server.h"
#include "support/status_item_host.h"

namespace {

using nlohmann::json;
using namespace zorvel::test;
namespace fs = std::filesystem;

// The program's clock starts here (10:00 on a day of its own).
platform::Date programStart() { return localDate(2031, 3, 12, 10, 0, 0); }

std::map<std::string, std::string> instanceEnvironment(const fs::path& root) {
  auto environment = programEnvironment(root);
  environment["ZORVEL_TEST_CLOCK_START"] = std::to_string(programStart().timeIntervalSince1970());
  return environment;
}

bool panelShown(const json& t) {
  auto button = nodeWithId(t, "addButton");
  return t.value("panel", false) && button && (*button)["geometry"].value("width", 0) > 0;
}

// The shown text of the first node with the id ("" when there is none).
std::string textOf(const json& t, const std::string& id) {
  auto node = nodeWithId(t, id);
  return node ? node->value("text", "") : std::string();
}

// Clicks a node `dx` points right of its left edge, at its middle's height.
bool clickInside(const json& node, int dx) {
  const json& g = node["geometry"];
  return clickAt(g["x"].get<int>() + dx, g["y"].get<int>() + g["height"].get<int>() / 2);
}

class ZorvelEditor : public ProgramTest {
 protected:
  // Starts the program (its warnings in its log too) and waits for its panel.
  void start(const fs::path& root) {
    zorvel.emplace(instanceEnvironment(root), log("zorvel"), std::vector<std::string>{"sh", "-c", "exec \"$0\" 2>&1"});
    ASSERT_TRUE(pollUntil([&] { return host.registrations() > 0; }, 10)) << "the item did not register";
    ASSERT_FALSE(client.waitForSettled(panelShown, {"panel", "addButton"}).is_null()) << "the panel did not open";
  }
  // Waits for the editor to rest in the panel and answers the dump.
  json editorShown() {
    return client.waitForSettled(
        [](const json& t) {
          return nodeWithId(t, "eventNameTextField").has_value() && !t.value("listAnimating", true);
        },
        {"panel", "eventNameTextField", "eventTimeHourSpinButton", "eventDatePicker"});
  }
  // Opens a new event's editor with "+".
  json addEvent() {
    json t = client.waitForSettled(panelShown, {"panel", "addButton"});
    EXPECT_TRUE(clickNode(*nodeWithId(t, "addButton")));
    return editorShown();
  }
  NotificationServer notifications{sessionBus()};
  StatusItemHost host{sessionBus()};
  DebugClient client{sessionBus()};
  std::optional<ZorvelProcess> zorvel;
};

// A click anywhere in the date field gives it the keys, the calendar open beside it: the name and
// the date typed after it are stored as typed.
TEST_F(ZorvelEditor, AClickInTheDateFieldTakesTheKeysThere) {
  ASSERT_NO_FATAL_FAILURE(start(dir.path() / "one"));
  struct Case {
    const char* label;
    const char* name;
    const char* date;   // typed
    const char* shown;  // in the list (its row shows dates up to 30 days ahead)
    int dx;             // points from the field's left edge (-1: its right part)
  };
  const Case cases[] = {
      {"on its frame, left of the text", "Trip", "2031-03-20", "Mar 20, 2031", 3},
      {"on its text", "Concert", "2031-04-02", "Apr 2, 2031", 30},
      {"right of its text", "Exam", "2031-03-27", "Mar 27, 2031", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json t = addEvent();
    ASSERT_FALSE(t.is_null()) << "no editor";
    ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")));
    ASSERT_TRUE(typeText(c.name));
    auto date = nodeWithId(t, "eventDatePicker");
    ASSERT_TRUE(date);
    ASSERT_TRUE(clickInside(*date, c.dx >= 0 ? c.dx : (*date)["geometry"]["width"].get<int>() - 20));
    ASSERT_FALSE(client
                     .waitFor([](const json& t) {
                       return findNode(t["windows"],
                                       [](const json& n) {
                                         return n.value("type", "") == "GtkCalendar" && n.value("visible", false);
                                       })
                           .has_value();
                     })
                     .is_null())
        << "the calendar did not open";
    ASSERT_TRUE(typeText(c.date));
    t = client.tree();
    const std::string shot = saveScreen(std::string("date-typed-") + c.name);
    EXPECT_EQ(textOf(t, "eventNameTextField"), c.name) << shot;
    ASSERT_TRUE(pressKeys("Return"));
    t = client.waitFor([&](const json& t) {
      return !nodeWithId(t, "eventNameTextField") && nodeWithText(t, c.name, "GtkLabel") &&
             nodeWithText(t, c.shown, "GtkLabel") && !t.value("listAnimating", true);
    });
    ASSERT_FALSE(t.is_null()) << "not stored as typed " << saveScreen(std::string("date-not-stored-") + c.name) << "\n"
                              << client.tree().dump();
  }
}

// Keys typed after Preferences closes go on into the field that had them, where its caret was,
// however Preferences closes: Escape, Apply, or the window manager's close (Alt+F4, openbox).
TEST_F(ZorvelEditor, KeysTypedAfterPreferencesCloseGoWhereTheyWere) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  ASSERT_NO_FATAL_FAILURE(start(dir.path() / "one"));
  json t = addEvent();
  ASSERT_FALSE(t.is_null()) << "no editor";
  ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")));
  ASSERT_TRUE(typeText("Foc"));
  ASSERT_TRUE(pressKeys("Left"));  // the caret between "o" and "c"
  struct Case {
    const char* label;
    std::function<bool(const json&)> close;
    const char* name;  // once "X" is typed after it
  };
  const Case cases[] = {
      {"Escape", [](const json&) { return pressKeys("Escape"); }, "FoXc"},
      {"Apply", [](const json& t) { return nodeWithId(t, "applyButton") && clickNode(*nodeWithId(t, "applyButton")); },
       "FoXXc"},
      {"the window manager's close (Alt+F4)", [](const json&) { return pressKeys("alt+F4"); }, "FoXXXc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    t = client.waitForSettled(panelShown, {"panel", "optionsButton"});
    ASSERT_TRUE(clickNode(*nodeWithId(t, "optionsButton")));
    t = client.waitFor([](const json& t) { return nodeWithText(t, "Preferences…").has_value(); });
    ASSERT_FALSE(t.is_null()) << "the options menu did not open";
    ASSERT_TRUE(clickNode(*nodeWithText(t, "Preferences…")));
    t = client.waitForSettled([](const json& t) { return nodeWithId(t, "applyButton").has_value(); }, {"applyButton"});
    ASSERT_FALSE(t.is_null()) << "Preferences did not open";
    ASSERT_TRUE(pollUntil(
        [] {
          return runCommand({"sh", "-c", "xdotool getactivewindow getwindowname | grep -qx 'Zorvel Preferences'"}) == 0;
        },
        10))
        << "Preferences does not have the keys";
    ASSERT_TRUE(c.close(t));
    ASSERT_FALSE(client.waitFor([](const json& t) { return !nodeWithId(t, "applyButton"); }).is_null())
        << "Preferences did not close";
    ASSERT_TRUE(typeText("X"));
    t = client.waitFor([&](const json& t) { return textOf(t, "eventNameTextField") == c.name; }, 5);
    EXPECT_FALSE(t.is_null()) << "the name is \"" << textOf(client.tree(), "eventNameTextField") << "\" "
                              << saveScreen("keys-after-preferences");
  }
}

}  // namespace
