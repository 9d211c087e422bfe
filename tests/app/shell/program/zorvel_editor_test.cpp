// The event editor in the whole program, driven with real input (xdotool): a click in the date
// field takes the keys there. zorvel runs as a process on the test's display and bus beside a
// stand-in status-item host, looked at through its debug interface.

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
