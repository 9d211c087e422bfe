// The event editor in the whole program, driven with real input (xdotool): what is typed stays
// while the wheel scrolls the editor away and back, a click in the date field takes the keys there,
// wherever the date field's calendar closes the keys go on in a field, and keys typed after
// Preferences closes (Escape, Apply, the window manager's close) go on where they were, and what was
// typed comes back at the next start after a quit with the editor open, and stays in the editor
// when another copy of the data file is put in place, and keys go on in the editor while a notice is
// up in the panel and after it: every letter typed on as a notice comes up lands in the field, a
// click and typing while one is up go to the field, a notice is answered at once by a click or by
// Tab and Return, and one raised while the panel is closed shows at its next opening; every key
// typed right after a click on "+" lands in the new editor, and every key typed right after a click
// on a pencil in the editor it opens, after the name; a click into the new editor right after the
// unsaved-data question's Ok, and the word typed then, land in its name; a click on the pencil of
// a row sliding into the place of an editor that went opens that row's editor. zorvel runs
// as a process on the test's display and bus beside a stand-in status-item host, looked at through
// its debug interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/database/damaged_file_support.h"
#include "app/database/database_test_support.h"
#include "app/model/ZRVEventDraft.h"
#include "app/shell/program/program_support.h"
#include "support/notification_server.h"
#include "support/status_item_host.h"

namespace {

using nlohmann::json;
using namespace zorvel::test;
namespace fs = std::filesystem;

constexpr double kDay = 86400;

// The program's clock starts here (10:00 on a day of its own).
platform::Date programStart() { return localDate(2031, 3, 12, 10, 0, 0); }

std::map<std::string, std::string> instanceEnvironment(const fs::path& root) {
  auto environment = programEnvironment(root);
  environment["ZORVEL_TEST_CLOCK_START"] = std::to_string(programStart().timeIntervalSince1970());
  return environment;
}

// Stores events in the data file of the instance under `root`, as an earlier run would have left
// them (the program makes the rest of the file when it starts).
void storeEvents(const fs::path& root, const std::vector<std::shared_ptr<ZRVEvent>>& events) {
  ZRVDatabaseManagerSetup setup;
  setup.directory = root / "data" / "zorvel";
  fs::create_directories(setup.directory);
  setup.bundle = platform::Bundle::bundleWithInfoDictionary(
      setup.directory, Value(platform::ValueDictionary{{"CFBundleExecutable", Value("zorvel")}}));
  platform::ErrorPtr error;
  ZRVDatabaseManager::Ptr manager = ZRVDatabaseManager::create(setup, &error);
  ASSERT_TRUE(manager) << (error ? error->description() : "");
  for (const auto& event : events) ASSERT_TRUE(manager->saveEvent(event));
  DizEvozidiz::Ptr database = manager->database();
  manager.reset();
  closeDatabase(database);
}

// `count` active events of one kind and height, "Event A", "Event B", ..., a day apart from 40 days
// after the program's start on (more than a month ahead).
std::vector<std::shared_ptr<ZRVEvent>> eventsAMonthAhead(int count) {
  std::vector<std::shared_ptr<ZRVEvent>> events;
  for (int i = 0; i < count; ++i)
    events.push_back(makeEvent(ZRVEventStateActive, programStart().addingTimeInterval((40 + i) * kDay),
                               std::string("Event ") + char('A' + i)));
  return events;
}

// Stores the event "Held K" for the instance under `root`, and keeps a copy of its data file as it
// is then at `older`.
void storeHeldKeepingACopy(const fs::path& root, const fs::path& older) {
  ASSERT_NO_FATAL_FAILURE(
      storeEvents(root, {makeEvent(ZRVEventStateActive, programStart().addingTimeInterval(40 * kDay), "Held K")}));
  fs::copy_file(root / "data" / "zorvel" / "zorvelDatabase.sqlite", older);
}

// The events stored in the data file of the instance under `root` (once it has ended).
std::vector<std::shared_ptr<ZRVEvent>> eventsStored(const fs::path& root) {
  ZRVDatabaseManagerSetup setup;
  setup.directory = root / "data" / "zorvel";
  setup.bundle = platform::Bundle::bundleWithInfoDictionary(
      setup.directory, Value(platform::ValueDictionary{{"CFBundleExecutable", Value("zorvel")}}));
  platform::ErrorPtr error;
  ZRVDatabaseManager::Ptr manager = ZRVDatabaseManager::create(setup, &error);
  EXPECT_TRUE(manager) << (error ? error->description() : "");
  if (!manager) return {};
  std::vector<std::shared_ptr<ZRVEvent>> events;
  for (const auto& [key, event] : storedEvents(manager->backgroundDatabaseConnection())) events.push_back(event);
  DizEvozidiz::Ptr database = manager->database();
  manager.reset();
  closeDatabase(database);
  return events;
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

// Where a node lies against the list's visible part: far from it (more than the 100 points the list
// keeps its items ready in beyond its edges, or not laid out at all), out of it, or in it, partly or
// wholly.
enum class Sight { Far, Out, Part, Whole };
Sight sightOf(const json& t, const std::string& id) {
  auto node = nodeWithId(t, id);
  auto list = nodeWithId(t, "scrollView");
  if (!node || !list) return Sight::Far;
  const json& g = (*node)["geometry"];
  const json& l = (*list)["geometry"];
  const int top = g["y"].get<int>(), bottom = top + g["height"].get<int>();
  const int listTop = l["y"].get<int>(), listBottom = listTop + l["height"].get<int>();
  if (bottom < listTop - 150 || top > listBottom + 150) return Sight::Far;
  if (bottom <= listTop || top >= listBottom) return Sight::Out;
  return top >= listTop && bottom <= listBottom ? Sight::Whole : Sight::Part;
}

// Moves the pointer to the middle of a node (keys go to the window under it: there is no window
// manager in most of these tests).
bool pointAt(const json& node) {
  const json& g = node["geometry"];
  return runCommand({"xdotool", "mousemove", std::to_string(g["x"].get<int>() + g["width"].get<int>() / 2),
                     std::to_string(g["y"].get<int>() + g["height"].get<int>() / 2)}) == 0;
}

// Clicks a node `dx` points right of its left edge, at its middle's height.
bool clickInside(const json& node, int dx) {
  const json& g = node["geometry"];
  return clickAt(g["x"].get<int>() + dx, g["y"].get<int>() + g["height"].get<int>() / 2);
}

// Puts a copy of `from` in place of the data file `file` as sync tools do: written beside it, then
// renamed over it.
void putInPlace(const fs::path& from, const fs::path& file) {
  const fs::path beside = file.parent_path() / ("." + file.filename().string() + ".sync");
  fs::copy_file(from, beside);
  fs::rename(beside, file);
}

class ZorvelEditor : public ProgramTest {
 protected:
  // Starts the program (its warnings in its log too) and waits for its panel; `draftDelay`, when
  // given, is how long the editor waits after a change to keep its draft.
  void start(const fs::path& root, std::optional<double> draftDelay = std::nullopt) {
    auto environment = instanceEnvironment(root);
    if (draftDelay) environment["ZORVEL_TEST_DRAFT_DELAY"] = std::to_string(*draftDelay);
    zorvel.emplace(environment, log("zorvel"), std::vector<std::string>{"sh", "-c", "exec \"$0\" 2>&1"});
    ASSERT_TRUE(pollUntil([&] { return host.registrations() > 0; }, 10)) << "the item did not register";
    ASSERT_FALSE(client.waitForSettled(panelShown, {"panel", "addButton"}).is_null())
        << "the panel did not open " << saveScreen("panel-did-not-open") << "\n"
        << zorvel->stacks();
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
  // Opens the editor of the stored event named `name` with its pencil, shown with the pointer over
  // its row (that row's own: a row the pointer rested on before may still show its pencil as it
  // fades).
  json openWithPencil(const std::string& name) {
    json t = client.waitForSettled(panelShown, {"panel", "addButton"});
    auto label = nodeWithText(t, name, "GtkLabel");
    EXPECT_TRUE(label && pointAt(*label));
    auto shownPencil = [name](const json& t) -> std::optional<json> {
      // The row: the innermost node holding both the name and a pencil.
      std::function<std::optional<json>(const json&)> rowIn = [&](const json& node) -> std::optional<json> {
        if (!node.is_object() || !node.contains("children")) return std::nullopt;
        for (const auto& child : node["children"])
          if (auto row = rowIn(child)) return row;
        const bool named = findNode(node, [&](const json& n) {
                             return n.value("type", "") == "GtkLabel" && n.value("text", "") == name;
                           }).has_value();
        const bool pencil =
            findNode(node, [](const json& n) { return n.value("id", "") == "actionButton"; }).has_value();
        if (named && pencil) return node;
        return std::nullopt;
      };
      std::optional<json> row;
      for (const auto& window : t["windows"])
        if (!row) row = rowIn(window);
      if (!row) return std::nullopt;
      return findNode(*row, [](const json& n) {
        return n.value("id", "") == "actionButton" && n.value("visible", false) && n.contains("geometry") &&
               !n.contains("opacity");
      });
    };
    t = client.waitFor([&](const json& t) { return shownPencil(t).has_value(); });
    if (t.is_null()) return t;
    EXPECT_TRUE(clickNode(*shownPencil(t)));
    return editorShown();
  }
  // Shows the pencil of the stored event named `name` with the pointer over its row, and answers it
  // (none when it did not show).
  std::optional<json> showPencil(const std::string& name) {
    json t = client.waitForSettled(panelShown, {"panel", "addButton"});
    auto label = nodeWithText(t, name, "GtkLabel");
    if (!label || !pointAt(*label)) return std::nullopt;
    auto shown = [](const json& t) {
      return findNode(t["windows"], [](const json& n) {
        return n.value("id", "") == "actionButton" && n.value("visible", false) && n.contains("geometry") &&
               !n.contains("opacity");
      });
    };
    t = client.waitFor([&](const json& t) { return shown(t).has_value(); });
    if (t.is_null()) return std::nullopt;
    return shown(t);
  }
  // Clicks the pencil of the stored event named `name` (as openWithPencil does) without waiting for
  // the editor; false when none showed.
  bool clickPencil(const std::string& name) {
    auto pencil = showPencil(name);
    return pencil && clickNode(*pencil);
  }
  std::string logText() const {
    std::ifstream in(log("zorvel"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  NotificationServer notifications{sessionBus()};
  StatusItemHost host{sessionBus()};
  DebugClient client{sessionBus()};
  std::optional<ZorvelProcess> zorvel;
};

// The wheel turned over the list until the editor has left the view, and back: the editor shows
// what was typed (a new event's and an edited event's), GTK complains of nothing, and Escape asks
// before dropping it.
TEST_F(ZorvelEditor, WhatWasTypedStaysWhileTheWheelScrollsTheEditorAwayAndBack) {
  const fs::path root = dir.path() / "one";
  std::vector<std::shared_ptr<ZRVEvent>> events;
  for (int i = 1; i <= 6; ++i)
    events.push_back(makeEvent(ZRVEventStateActive, programStart().addingTimeInterval(i * kDay + 3600),
                               "Stored " + std::to_string(i)));
  ASSERT_NO_FATAL_FAILURE(storeEvents(root, events));
  ASSERT_NO_FATAL_FAILURE(start(root));
  struct Case {
    const char* label;
    const char* open;  // the stored event whose pencil opens the editor; none: "+"
  };
  const Case cases[] = {{"a new event", nullptr}, {"an event opened with its pencil", "Stored 2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json t;
    if (!c.open) {
      t = addEvent();
    } else {
      // The pencil shows with the pointer over the event's row.
      t = client.waitForSettled(panelShown, {"panel", "addButton"}, 30);
      ASSERT_FALSE(t.is_null()) << "the panel did not settle " << saveScreen("editor-wheel-panel");
      auto label = nodeWithText(t, c.open, "GtkLabel");
      ASSERT_TRUE(label && pointAt(*label));
      auto shownPencil = [](const json& t) {
        return findNode(t["windows"], [](const json& n) {
          return n.value("id", "") == "actionButton" && n.value("visible", false) && n.contains("geometry") &&
                 !n.contains("opacity");
        });
      };
      t = client.waitFor([&](const json& t) { return shownPencil(t).has_value(); });
      ASSERT_FALSE(t.is_null()) << "no pencil under the pointer";
      auto pencil = shownPencil(t);
      ASSERT_TRUE(clickNode(*pencil));
      t = editorShown();
    }
    ASSERT_FALSE(t.is_null()) << "no editor";
    ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")));
    ASSERT_TRUE(pressKeys("ctrl+a"));
    ASSERT_TRUE(typeText("Kept"));
    ASSERT_TRUE(clickInside(*nodeWithId(t, "eventTimeHourSpinButton"), 8));
    ASSERT_TRUE(pressKeys("ctrl+a"));
    ASSERT_TRUE(typeText("21"));
    ASSERT_TRUE(pressKeys("Tab"));
    ASSERT_FALSE(client.waitFor([](const json& t) { return textOf(t, "eventNameTextField") == "Kept"; }).is_null());

    // The wheel over the list, a notch at a time, until the editor is far out of view, and back
    // until all of it is in view.
    ASSERT_TRUE(pointAt(*nodeWithId(t, "scrollView")));
    auto wheel = [&](const char* button, Sight until) {
      for (int notch = 0; notch < 40; ++notch) {
        json now = client.tree();
        if (!now.is_null() && sightOf(now, "eventNameTextField") == until && sightOf(now, "acceptButton") == until)
          return true;
        if (runCommand({"xdotool", "click", button}) != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return false;
    };
    ASSERT_TRUE(wheel("5", Sight::Far)) << "the wheel did not take the editor out of view "
                                        << saveScreen(std::string("editor-away-") + (c.open ? "pencil" : "new"));
    ASSERT_TRUE(wheel("4", Sight::Whole)) << "the wheel did not bring the editor back";
    t = client.waitFor([](const json& t) { return !t.value("listAnimating", true); });
    const std::string shot = saveScreen(std::string("editor-back-") + (c.open ? "pencil" : "new"));
    EXPECT_EQ(textOf(t, "eventNameTextField"), "Kept") << shot;
    EXPECT_EQ(textOf(t, "eventTimeHourSpinButton"), "21") << shot;

    // Escape asks (Return: Cancel, the default, keeps it); asked again, Ok drops it.
    ASSERT_TRUE(pointAt(*nodeWithId(t, "addButton")));
    ASSERT_TRUE(pressKeys("Escape"));
    t = client.waitFor([](const json& t) { return t.value("alert", false) && nodeWithText(t, "Ok").has_value(); });
    ASSERT_FALSE(t.is_null()) << "Escape did not ask " << saveScreen("escape-did-not-ask");
    ASSERT_TRUE(pointAt(*nodeWithText(t, "Unsaved data warning")));
    ASSERT_TRUE(pressKeys("shift+Tab"));
    ASSERT_TRUE(pressKeys("space"));
    ASSERT_FALSE(
        client.waitFor([](const json& t) { return !t.value("alert", true) && !nodeWithId(t, "eventNameTextField"); })
            .is_null())
        << "Ok did not close the editor";
  }
  const std::string text = logText();
  EXPECT_EQ(text.find("GtkPopoverContent"), std::string::npos) << text;
  EXPECT_EQ(text.find("pixman_region32_init_rect"), std::string::npos) << text;
}

bool calendarShown(const json& t) {
  return findNode(t["windows"],
                  [](const json& n) { return n.value("type", "") == "GtkCalendar" && n.value("visible", false); })
      .has_value();
}

// The text of the entry inside a node (a date picker's field) ("" when there is none).
std::string entryTextIn(const json& t, const std::string& id) {
  auto node = nodeWithId(t, id);
  if (!node) return {};
  auto entry = findNode(*node, [](const json& n) { return n.value("type", "") == "GtkEntry"; });
  return entry ? entry->value("text", "") : std::string();
}

// A click anywhere in the date field gives it the keys, the calendar open beside it: the name and
// the date typed after it are stored as typed (Return takes the date and closes the calendar, the
// next Return saves).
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
    // Return takes the date and closes the calendar, the editor still open; the next one saves.
    ASSERT_TRUE(pressKeys("Return"));
    t = client.waitFor([&](const json& t) {
      return !calendarShown(t) && entryTextIn(t, "eventDatePicker") == c.shown && nodeWithId(t, "eventNameTextField");
    });
    ASSERT_FALSE(t.is_null()) << "Return in the date field did not take the date alone "
                              << saveScreen(std::string("date-taken-") + c.name) << "\n"
                              << client.tree().dump();
    ASSERT_TRUE(pressKeys("Return"));
    t = client.waitFor([&](const json& t) {
      return !nodeWithId(t, "eventNameTextField") && nodeWithText(t, c.name, "GtkLabel") &&
             nodeWithText(t, c.shown, "GtkLabel") && !t.value("listAnimating", true);
    });
    ASSERT_FALSE(t.is_null()) << "not stored as typed " << saveScreen(std::string("date-not-stored-") + c.name) << "\n"
                              << client.tree().dump();
  }
}

// The ids on the way to the panel's focused widget, outermost first (nullopt where no shown widget
// has the focus: a widget inside a hidden one is not in the dump).
std::optional<std::vector<std::string>> focusPath(const json& node, std::vector<std::string> ids = {}) {
  if (!node.is_object()) return std::nullopt;
  if (node.contains("id")) ids.push_back(node["id"]);
  if (node.value("focus", false)) return ids;
  if (node.contains("children"))
    for (const auto& child : node["children"])
      if (auto found = focusPath(child, ids)) return found;
  return std::nullopt;
}
bool focusIn(const json& t, const std::string& id) {
  for (const auto& window : t["windows"]) {
    if (window.value("id", "") != "panel") continue;
    auto path = focusPath(window);
    return path && std::find(path->begin(), path->end(), id) != path->end();
  }
  return false;
}

// Wherever the calendar of the date field closes, the keys land in a field of the editor: after a
// date typed into the clicked field, Tab goes on to the hour and Shift+Tab back to the link; Return
// on a day in the calendar (opened with Down on a date typed, on that date) leaves them in the date
// field. What is typed next goes there, Escape asks before dropping the event, and Return saves it
// with the date.
TEST_F(ZorvelEditor, KeysGoOnInAFieldWhereverTheCalendarCloses) {
  ASSERT_NO_FATAL_FAILURE(start(dir.path() / "one"));
  struct Case {
    const char* label;
    const char* name;
    std::vector<std::string> road;  // keys after the click that opened the calendar ("=text" types)
    const char* date;               // the date field's text once the calendar has closed
    const char* field;              // where the keys are then
    const char* typed;              // typed there next, over its text
    const char* shown;              // the saved row's date
  };
  // Each saved a day before the one saved before it: its row comes first in the list, in sight.
  const Case cases[] = {
      {"another date typed, Tab",
       "Trip",
       {"ctrl+a", "=2031-03-28", "Tab"},
       "Mar 28, 2031",
       "eventTimeHourSpinButton",
       "9",
       "Mar 28, 2031"},
      {"another date typed, Shift+Tab",
       "Concert",
       {"ctrl+a", "=2031-03-27", "shift+Tab"},
       "Mar 27, 2031",
       "linkTextField",
       "https://example.org",
       "Mar 27, 2031"},
      {"Return on the next day in the calendar",
       "Exam",
       {"Down", "Right", "Return"},
       "Mar 13, 2031",
       "eventDatePicker",
       "2031-03-26",
       "Mar 26, 2031"},
      {"another date typed, Down into the calendar, Return",
       "Party",
       {"ctrl+a", "=2031-03-25", "Down", "Return"},
       "Mar 25, 2031",
       "eventDatePicker",
       "2031-03-24",
       "Mar 24, 2031"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json t = addEvent();
    ASSERT_FALSE(t.is_null()) << "no editor";
    ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")));
    ASSERT_TRUE(typeText(c.name));
    ASSERT_TRUE(clickInside(*nodeWithId(t, "eventDatePicker"), 8));
    ASSERT_FALSE(client.waitFor(calendarShown).is_null()) << "the calendar did not open";
    for (const std::string& step : c.road) ASSERT_TRUE(step[0] == '=' ? typeText(step.substr(1)) : pressKeys(step));
    auto shows = [](const json& t, const std::string& id, const std::string& text) {
      auto field = nodeWithId(t, id);
      return field && findNode(*field, [&](const json& n) { return n.value("text", "") == text; });
    };
    t = client.waitFor(
        [&](const json& t) { return !calendarShown(t) && focusIn(t, c.field) && shows(t, "eventDatePicker", c.date); });
    ASSERT_FALSE(t.is_null()) << "the keys are not in " << c.field << " or the date is not " << c.date << " "
                              << saveScreen(std::string("keys-lost-") + c.name) << "\n"
                              << client.tree().dump();
    ASSERT_TRUE(pressKeys("ctrl+a"));
    ASSERT_TRUE(typeText(c.typed));
    EXPECT_FALSE(client.waitFor([&](const json& t) { return shows(t, c.field, c.typed); }).is_null())
        << "what was typed did not go into " << c.field << " " << saveScreen(std::string("typed-") + c.name);
    // Escape asks before dropping the event; Return answers Cancel, the default.
    ASSERT_TRUE(pressKeys("Escape"));
    t = client.waitFor([](const json& t) { return t.value("alert", false) && nodeWithText(t, "Ok").has_value(); });
    ASSERT_FALSE(t.is_null()) << "Escape did not ask " << saveScreen(std::string("escape-lost-") + c.name);
    ASSERT_TRUE(pointAt(*nodeWithText(t, "Unsaved data warning")));
    ASSERT_TRUE(pressKeys("Return"));
    t = client.waitFor([](const json& t) { return !t.value("alert", true) && nodeWithId(t, "eventNameTextField"); });
    ASSERT_FALSE(t.is_null()) << "Cancel did not keep the editor";
    ASSERT_TRUE(pointAt(*nodeWithId(t, "eventNameTextField")));
    ASSERT_FALSE(client.waitFor([&](const json& t) { return focusIn(t, c.field); }).is_null())
        << "the keys did not come back to " << c.field;
    // Return saves the event with the date.
    ASSERT_TRUE(pressKeys("Return"));
    t = client.waitFor([&](const json& t) {
      return !nodeWithId(t, "eventNameTextField") && nodeWithText(t, c.name, "GtkLabel") &&
             nodeWithText(t, c.shown, "GtkLabel") && !t.value("listAnimating", true);
    });
    ASSERT_FALSE(t.is_null()) << "not saved " << saveScreen(std::string("not-saved-") + c.name) << "\n"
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

// The node showing `text` inside the unsaved-data question's window (none while it is not up).
std::optional<json> inQuestion(const json& t, const std::string& text) {
  for (const auto& window : t["windows"])
    if (findNode(window, [](const json& n) { return n.value("text", "") == "Unsaved data warning"; }))
      return findNode(window, [&](const json& n) { return n.value("text", "") == text && n.contains("geometry"); });
  return std::nullopt;
}
bool questionShown(const json& t) { return t.value("alert", false) && inQuestion(t, "Ok").has_value(); }

// "+" over an editor holding changes (a new event with a name typed, an event opened with its pencil
// and a word added to its name) asks the unsaved-data question before a new editor takes its place:
// Cancel keeps the editor with what was typed and the keys in its name, after it; Ok opens the new
// editor and drops the edit (the edited event keeps its stored name), and keys typed as it comes land
// in its name. Over an editor without changes "+" asks nothing. A pencil's editor takes the keys at the end of the
// name: a word typed goes after it.
TEST_F(ZorvelEditor, TheAddButtonAsksBeforeItDropsAnEditorWithChanges) {
  const fs::path root = dir.path() / "one";
  auto dentist = makeEvent(ZRVEventStateActive, programStart().addingTimeInterval(2 * kDay), "Dentist");
  // A skin of the catalogue ("nature_forest"): an event whose skin the store does not know takes the
  // first one in the editor, which a save stores, so its editor holds a change from the start.
  dentist->setSkinId("57818BFF-4486-4FFB-A085-6C4D4C4C2B66");
  ASSERT_NO_FATAL_FAILURE(storeEvents(root, {dentist}));
  ASSERT_NO_FATAL_FAILURE(start(root));
  struct Case {
    const char* label;
    const char* open;   // the stored event whose pencil opens the editor; none: "+"
    const char* typed;  // typed into the editor as it opens ("" for nothing)
    const char* name;   // the name field then
  };
  const Case cases[] = {
      {"a new event with a name typed", nullptr, "Draft two", "Draft two"},
      {"an edit with a word added to the name", "Dentist", " appointment", "Dentist appointment"},
      {"an edit with nothing changed", "Dentist", "", "Dentist"},
  };
  auto dentistListed = [](const json& t) { return nodeWithText(t, "Dentist", "GtkLabel").has_value(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json t = c.open ? openWithPencil(c.open) : addEvent();
    ASSERT_FALSE(t.is_null()) << "no editor";
    ASSERT_TRUE(pointAt(*nodeWithId(t, "eventNameTextField")));
    if (*c.typed) ASSERT_TRUE(typeText(c.typed));
    t = client.waitFor([&](const json& t) { return textOf(t, "eventNameTextField") == c.name; }, 5);
    ASSERT_FALSE(t.is_null()) << "the name is \"" << textOf(client.tree(), "eventNameTextField") << "\" "
                              << saveScreen("plus-typed");
    if (!*c.typed) {
      // Nothing to lose: the new editor opens at once, the event back in the list under its name.
      ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
      t = client.waitFor([&](const json& t) {
        return dentistListed(t) && textOf(t, "eventNameTextField").empty() && !t.value("listAnimating", true);
      });
      ASSERT_FALSE(t.is_null()) << "\"+\" did not open a new editor " << saveScreen("plus-unchanged");
      EXPECT_FALSE(t.value("alert", true)) << "asked about an editor without changes";
    } else {
      // "+" asks; Cancel keeps the editor with what was typed, and the keys in the name, after it.
      ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
      t = client.waitForSettled(questionShown, {});
      ASSERT_FALSE(t.is_null()) << "\"+\" did not ask " << saveScreen("plus-did-not-ask");
      const std::string asked = saveScreen(std::string("plus-asks-") + (c.open ? "edit" : "new"));
      ASSERT_TRUE(clickNode(*inQuestion(t, "Cancel"))) << asked;
      t = client.waitFor([&](const json& t) {
        return !t.value("alert", true) && nodeWithId(t, "eventNameTextField") && focusIn(t, "eventNameTextField");
      });
      ASSERT_FALSE(t.is_null()) << "Cancel did not give the editor its keys back " << saveScreen("plus-cancelled");
      EXPECT_EQ(textOf(t, "eventNameTextField"), c.name);
      ASSERT_TRUE(pointAt(*nodeWithId(t, "eventNameTextField")));
      ASSERT_TRUE(typeText("!"));
      const std::string kept = std::string(c.name) + "!";
      t = client.waitFor([&](const json& t) { return textOf(t, "eventNameTextField") == kept; }, 5);
      ASSERT_FALSE(t.is_null()) << "the name is \"" << textOf(client.tree(), "eventNameTextField") << "\" "
                                << saveScreen("plus-typed-after-cancel");
      // Asked again, Ok drops the edit for a new editor.
      ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
      t = client.waitForSettled(questionShown, {});
      ASSERT_FALSE(t.is_null()) << "\"+\" did not ask again";
      ASSERT_TRUE(clickNode(*inQuestion(t, "Ok")));
      // Typed at once, as the new editor comes: every letter lands in its name (the first ones
      // used to go to the editor dropped).
      ASSERT_TRUE(typeText("Kx at once"));
      t = client.waitFor([&](const json& t) {
        return !t.value("alert", true) && textOf(t, "eventNameTextField") == "Kx at once" &&
               !t.value("listAnimating", true);
      });
      ASSERT_FALSE(t.is_null()) << "Ok did not open a new editor with what was typed: the name is \""
                                << textOf(client.tree(), "eventNameTextField") << "\" " << saveScreen("plus-ok");
      // Dropped with Escape and Ok; a new editor for what follows.
      ASSERT_TRUE(pressKeys("Escape"));
      t = client.waitForSettled(questionShown, {});
      ASSERT_FALSE(t.is_null()) << "Escape did not ask " << saveScreen("plus-typed-escape");
      ASSERT_TRUE(clickNode(*inQuestion(t, "Ok")));
      ASSERT_FALSE(client.waitFor([](const json& t) { return !nodeWithId(t, "eventNameTextField"); }).is_null())
          << "Ok did not drop the editor";
      t = addEvent();
      ASSERT_FALSE(t.is_null()) << "no editor";
      EXPECT_FALSE(nodeWithText(t, kept, "GtkLabel")) << "the dropped edit was stored";
      if (c.open) EXPECT_TRUE(dentistListed(t)) << "the edited event lost its stored name";
    }
    // The new editor, without changes, goes with Escape.
    ASSERT_TRUE(pointAt(*nodeWithId(t, "eventNameTextField")));
    ASSERT_TRUE(pressKeys("Escape"));
    ASSERT_FALSE(client
                     .waitForSettled(
                         [](const json& t) {
                           return panelShown(t) && !nodeWithId(t, "eventNameTextField") && !t.value("alert", true);
                         },
                         {"panel", "addButton"})
                     .is_null())
        << "Escape did not close the new editor " << saveScreen("plus-escape");
  }
}

// Zorvel started again while an editor holds what was typed brings the running panel to the front
// as it is: the editor stays open with the text, nothing is asked, and the keys go on in the name.
TEST_F(ZorvelEditor, ASecondLaunchLeavesAnEditorWithChangesAsItIs) {
  const fs::path root = dir.path() / "one";
  ASSERT_NO_FATAL_FAILURE(start(root));
  json t = addEvent();
  ASSERT_FALSE(t.is_null()) << "no editor";
  ASSERT_TRUE(pointAt(*nodeWithId(t, "eventNameTextField")));
  ASSERT_TRUE(typeText("Draft"));
  ASSERT_FALSE(client.waitFor([](const json& t) { return textOf(t, "eventNameTextField") == "Draft"; }, 5).is_null());
  {
    ZorvelProcess again(instanceEnvironment(root), log("again"));
    ASSERT_TRUE(again.waitForExit(10)) << "the second launch did not hand over to the first";
    EXPECT_EQ(again.exitStatus(), 0);
  }
  t = client.tree();
  ASSERT_FALSE(t.is_null());
  const std::string shot = saveScreen("second-launch-editor");
  EXPECT_FALSE(t.value("alert", true)) << "the second launch asked " << shot;
  EXPECT_TRUE(panelShown(t)) << shot;
  EXPECT_EQ(textOf(t, "eventNameTextField"), "Draft") << shot;
  ASSERT_TRUE(pointAt(*nodeWithId(t, "eventNameTextField")));
  ASSERT_TRUE(typeText(" two"));
  t = client.waitFor([](const json& t) { return textOf(t, "eventNameTextField") == "Draft two"; }, 5);
  EXPECT_FALSE(t.is_null()) << "the name is \"" << textOf(client.tree(), "eventNameTextField") << "\" "
                            << saveScreen("second-launch-typed");
  t = client.tree();
  EXPECT_FALSE(t.value("alert", true)) << "the second launch asked " << saveScreen("second-launch-asked");
  EXPECT_TRUE(panelShown(t));
}

// Whether the data file `file` holds a draft whose bytes carry `name` (the rows as SQLite gives
// them, the WAL's commits included: read as any other program on the file reads them).
bool fileHoldsDraftNamed(const fs::path& file, const std::string& name) {
  std::string hex;
  for (unsigned char ch : name) hex += {"0123456789ABCDEF"[ch >> 4], "0123456789ABCDEF"[ch & 15]};
  const std::string collection = " " + std::string(ZRVDraftsCollection) + " ";
  for (const std::string& row : fileRows(file))
    if (row.find(collection) != std::string::npos && row.find(hex) != std::string::npos) return true;
  return false;
}

// Whether the launch window says that Zorvel is open for this data in another session, with no
// panel yet.
bool waitingForOtherSession(const json& t) {
  return t.value("launchWindow", false) && !t.value("panel", false) &&
         findNode(t["windows"], [](const json& n) {
           return n.value("type", "") == "GtkLabel" && n.value("visible", false) &&
                  n.value("fullText", n.value("text", "")).find("Zorvel is open for this data in another session") !=
                      std::string::npos;
         }).has_value();
}

// Zorvel in two sessions of one user on one data folder: each session has a bus of its own, so the
// second is no second launch of the first. The second used to open the data file at once: its
// start took the first's open editor for an edit an earlier run had left open, and its "+" or
// Escape dropped every edit in the file, the first's draft with them. The second now waits before
// it opens anything, saying so in its launch window with Quit, and leaves the first's editor and
// its draft alone; once the first quits or is killed, it goes on by itself and opens that editor
// again with what was typed, which its Save stores. Quit in the second leaves the first as it is. A
// second started while the data folder is away waits for the folder, then for the first; so does a
// second whose data folder is moved away while it waits (it used to take the lock it no longer found
// as free, made a new empty folder and file, and ran beside the first on what became one file).
TEST_F(ZorvelEditor, ZorvelInAnotherSessionWaitsAndLeavesTheOpenEditorAlone) {
  const std::string addressA = sessionBus();
  PrivateBus busB;
  const std::string addressB = busB.address();
  // (The second bus puts its address into the environment: the first session keeps its own.)
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", addressA.c_str(), 1), 0);
  NotificationServer notificationsB(addressB);
  StatusItemHost noHostB(addressB, false);
  enum class Then { FirstQuits, FirstKilled, SecondQuits };
  // When the data folder is renamed away (and put back): never, as the second starts, or while it
  // waits for the first.
  enum class Away { Never, AtStart, WhileWaiting };
  struct Case {
    const char* label;
    const char* folder;
    Then then;
    Away away;
  };
  const std::string typed = "Draft control two";
  for (const Case& c :
       {Case{"the first quits", "first-quits", Then::FirstQuits, Away::Never},
        Case{"the first is killed (kill -9)", "first-killed", Then::FirstKilled, Away::Never},
        Case{"Quit in the second", "second-quits", Then::SecondQuits, Away::Never},
        Case{"the data folder away as the second starts, then back", "folder-away", Then::FirstQuits, Away::AtStart},
        Case{"the data folder away while the second waits, then back", "folder-away-waiting", Then::FirstQuits,
             Away::WhileWaiting}}) {
    SCOPED_TRACE(c.label);
    const fs::path root = dir.path() / c.folder;
    const fs::path folder = root / "data" / "zorvel";
    const fs::path file = folder / "zorvelDatabase.sqlite";
    ASSERT_NO_FATAL_FAILURE(start(root));
    json t = addEvent();
    ASSERT_FALSE(t.is_null()) << "no editor";
    ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")));
    ASSERT_TRUE(typeText(typed));
    ASSERT_TRUE(clickInside(*nodeWithId(t, "eventDatePicker"), 30));
    ASSERT_FALSE(client.waitFor(calendarShown).is_null()) << "the calendar did not open";
    ASSERT_TRUE(typeText("2031-04-02") && pressKeys("Return"));
    ASSERT_FALSE(client
                     .waitFor([&](const json& t) {
                       return textOf(t, "eventNameTextField") == typed &&
                              entryTextIn(t, "eventDatePicker") == "Apr 2, 2031" && !calendarShown(t) &&
                              !t.value("draftChangesNotKept", true);
                     })
                     .is_null())
        << "not typed as planned, or the draft was not kept " << saveScreen("other-session-typed") << "\n"
        << client.tree().dump();
    ASSERT_TRUE(fileHoldsDraftNamed(file, typed));

    auto environmentB = instanceEnvironment(root);
    environmentB["DBUS_SESSION_BUS_ADDRESS"] = addressB;
    const fs::path away = root / "data" / "zorvel away";
    if (c.away == Away::AtStart) fs::rename(folder, away);
    ZorvelProcess second(environmentB, log(std::string("second-") + c.folder));
    DebugClient clientB(addressB);
    // It waits for the data file first, and for the first session once the file is back; nothing is
    // made where the folder was meanwhile.
    const auto waitForTheFolder = [&](const std::string& shotName) {
      const std::string missing = "Zorvel's data file is not at \"" + file.string() + "\"";
      t = clientB.waitFor(
          [&](const json& t) {
            return t.value("launchWindow", false) &&
                   findNode(t["windows"], [&](const json& n) {
                     return n.value("type", "") == "GtkLabel" && n.value("visible", false) &&
                            n.value("fullText", n.value("text", "")).find(missing) != std::string::npos;
                   }).has_value();
          },
          30);
      const std::string screen = saveScreen(shotName);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const bool madeAnew = fs::exists(folder);
      if (!madeAnew) fs::rename(away, folder);
      ASSERT_FALSE(t.is_null()) << "the second did not wait for the data file " << screen << "\n"
                                << clientB.tree().dump();
      ASSERT_FALSE(madeAnew) << "a data folder was made anew where the moved one was " << screen;
    };
    if (c.away == Away::AtStart) ASSERT_NO_FATAL_FAILURE(waitForTheFolder("other-session-folder-away"));
    t = clientB.waitFor(waitingForOtherSession, 30);
    std::string shot = saveScreen(std::string("other-session-waiting-") + c.folder);
    ASSERT_FALSE(t.is_null()) << "the second session did not wait for the first " << shot << "\n"
                              << clientB.tree().dump();
    // Long after (its checks many times over) it still waits, and the first's editor and its draft
    // are as they were.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    t = clientB.tree();
    EXPECT_TRUE(!t.is_null() && waitingForOtherSession(t)) << "it stopped waiting " << t.dump();
    EXPECT_EQ(textOf(client.tree(), "eventNameTextField"), typed) << "the first's editor lost what was typed " << shot;
    EXPECT_TRUE(fileHoldsDraftNamed(file, typed)) << "the draft went from the data file";
    if (c.away == Away::WhileWaiting) {
      fs::rename(folder, away);
      ASSERT_NO_FATAL_FAILURE(waitForTheFolder("other-session-folder-away-waiting"));
      t = clientB.waitFor(waitingForOtherSession, 30);
      ASSERT_FALSE(t.is_null()) << "the second did not wait for the first again "
                                << saveScreen("other-session-waiting-again") << "\n"
                                << clientB.tree().dump();
    }

    if (c.then == Then::SecondQuits) {
      auto quit = nodeWithId(t, "quitButton");
      ASSERT_TRUE(quit) << t.dump();
      ASSERT_TRUE(clickNode(*quit));
      ASSERT_TRUE(second.waitForExit(10)) << "Quit did not end the second";
      EXPECT_EQ(second.exitStatus(), 0);
      // The first's editor saves what was typed.
      t = client.waitForSettled([&](const json& t) { return textOf(t, "eventNameTextField") == typed; },
                                {"panel", "acceptButton"});
      ASSERT_FALSE(t.is_null()) << "the first's editor is gone " << saveScreen("other-session-quit-first");
      ASSERT_TRUE(clickNode(*nodeWithId(t, "acceptButton")));
      t = client.waitFor([&](const json& t) {
        return !nodeWithId(t, "eventNameTextField") && nodeWithText(t, typed, "GtkLabel").has_value();
      });
      ASSERT_FALSE(t.is_null()) << "not saved " << saveScreen("other-session-quit-not-saved");
      zorvel.reset();
    } else {
      if (c.then == Then::FirstQuits)
        zorvel->terminate();
      else
        zorvel->kill();
      ASSERT_TRUE(zorvel->waitForExit(10)) << "the first did not end";
      zorvel.reset();
      // The second goes on by itself: its panel, with the editor opened again on what was typed.
      t = clientB.waitForSettled(
          [&](const json& t) {
            return panelShown(t) && textOf(t, "eventNameTextField") == typed &&
                   entryTextIn(t, "eventDatePicker") == "Apr 2, 2031" && !t.value("listAnimating", true);
          },
          {"panel", "eventNameTextField", "acceptButton"}, 60);
      shot = saveScreen(std::string("other-session-went-on-") + c.folder);
      ASSERT_FALSE(t.is_null()) << "the second did not go on with the editor and what was typed " << shot << "\n"
                                << clientB.tree().dump();
      ASSERT_TRUE(clickNode(*nodeWithId(t, "acceptButton")));
      t = clientB.waitFor([&](const json& t) {
        return !nodeWithId(t, "eventNameTextField") && nodeWithText(t, typed, "GtkLabel").has_value();
      });
      ASSERT_FALSE(t.is_null()) << "not saved " << saveScreen(std::string("other-session-not-saved-") + c.folder);
      second.terminate();
      ASSERT_TRUE(second.waitForExit(10)) << "the second did not end";
    }
    // One event, as it was typed.
    std::vector<std::shared_ptr<ZRVEvent>> saved;
    ASSERT_NO_FATAL_FAILURE(saved = eventsStored(root));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]->name(), typed);
    EXPECT_EQ(saved[0]->state(), ZRVEventStateActive);
  }
}

// The skin the editor shows: its collection's name (the drop-down's label) and the place of its
// page among the pager's pages (the one laid out).
std::string skinShown(const json& t) {
  std::string collection;
  if (auto popUp = nodeWithId(t, "skinCollectionPopUp"))
    if (auto label = findNode(*popUp, [](const json& n) {
          return n.value("type", "") == "GtkLabel" && n.value("visible", false) && !n.value("text", "").empty();
        }))
      collection = label->value("text", "");
  int page = -1;
  if (auto pager = nodeWithId(t, "pageControllerView"); pager && pager->contains("children"))
    for (std::size_t i = 0; i < (*pager)["children"].size(); ++i)
      if ((*pager)["children"][i].contains("geometry")) page = int(i);
  return collection + " #" + std::to_string(page);
}

// A quit with the editor open, by Quit in the tray's menu or by SIGTERM (the session's end), loses
// nothing typed: the next start opens the editor again with the name, the link, the date, the hour,
// a minute typed but not read yet and the skin, for a new event and for an event opened with its
// pencil; the list shows no saved event for it until Save, which then stores it.
TEST_F(ZorvelEditor, WhatWasTypedComesBackAfterAQuitWithTheEditorOpen) {
  struct Case {
    const char* label;
    const char* folder;
    const char* open;  // the stored event whose pencil opens the editor; none: "+"
    bool fromMenu;     // Quit in the tray's menu, else SIGTERM
  };
  const Case cases[] = {{"a new event, Quit in the tray's menu", "new", nullptr, true},
                        {"an edit, the session's end", "edit", "Stored 2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path root = dir.path() / c.folder;
    std::vector<std::shared_ptr<ZRVEvent>> events;
    for (int i = 1; i <= 3; ++i)
      events.push_back(makeEvent(ZRVEventStateActive, programStart().addingTimeInterval(i * kDay + 3600),
                                 "Stored " + std::to_string(i)));
    ASSERT_NO_FATAL_FAILURE(storeEvents(root, events));
    ASSERT_NO_FATAL_FAILURE(start(root));
    json t = c.open ? openWithPencil(c.open) : addEvent();
    ASSERT_FALSE(t.is_null()) << "no editor";

    // The skin first, then the fields, the minute left unread.
    auto next = nodeWithId(t, "nextSkinButton");
    auto previous = nodeWithId(t, "prevSkinButton");
    ASSERT_TRUE(next && previous);
    ASSERT_TRUE(clickNode(next->value("sensitive", false) ? *next : *previous));
    ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")));
    ASSERT_TRUE(pressKeys("ctrl+a"));
    ASSERT_TRUE(typeText("Popkkkk"));
    ASSERT_TRUE(clickNode(*nodeWithId(t, "linkTextField")));
    ASSERT_TRUE(pressKeys("ctrl+a"));
    ASSERT_TRUE(typeText("example.org/popk"));
    ASSERT_TRUE(clickInside(*nodeWithId(t, "eventDatePicker"), 30));
    ASSERT_FALSE(client.waitFor(calendarShown).is_null()) << "the calendar did not open";
    ASSERT_TRUE(typeText("2031-04-02"));
    ASSERT_TRUE(clickInside(*nodeWithId(t, "eventTimeHourSpinButton"), 8));
    ASSERT_TRUE(pressKeys("ctrl+a"));
    ASSERT_TRUE(typeText("21"));
    ASSERT_TRUE(clickInside(*nodeWithId(t, "eventTimeMinuteSpinButton"), 8));
    ASSERT_TRUE(pressKeys("ctrl+a"));
    ASSERT_TRUE(typeText("7"));
    t = client.waitFor([](const json& t) {
      return textOf(t, "eventNameTextField") == "Popkkkk" && textOf(t, "linkTextField") == "example.org/popk" &&
             entryTextIn(t, "eventDatePicker") == "Apr 2, 2031" && textOf(t, "eventTimeHourSpinButton") == "21" &&
             textOf(t, "eventTimeMinuteSpinButton") == "7" && !calendarShown(t);
    });
    ASSERT_FALSE(t.is_null()) << "not typed as planned " << saveScreen(std::string("draft-typed-") + c.folder) << "\n"
                              << client.tree().dump();
    const std::string skin = skinShown(t);

    if (c.fromMenu)
      ASSERT_TRUE(host.clickMenu("Quit"));
    else
      zorvel->terminate();
    ASSERT_TRUE(zorvel->waitForExit(10)) << "the program did not end";
    EXPECT_EQ(zorvel->exitStatus(), 0);
    zorvel.reset();

    ASSERT_NO_FATAL_FAILURE(start(root));
    t = editorShown();
    ASSERT_FALSE(t.is_null()) << "the editor did not open again " << saveScreen(std::string("draft-none-") + c.folder);
    const std::string shot = saveScreen(std::string("draft-back-") + c.folder);
    EXPECT_EQ(textOf(t, "eventNameTextField"), "Popkkkk") << shot;
    EXPECT_EQ(textOf(t, "linkTextField"), "example.org/popk") << shot;
    EXPECT_EQ(entryTextIn(t, "eventDatePicker"), "Apr 2, 2031") << shot;
    EXPECT_EQ(textOf(t, "eventTimeHourSpinButton"), "21") << shot;
    EXPECT_EQ(textOf(t, "eventTimeMinuteSpinButton"), "7") << shot;
    EXPECT_EQ(skinShown(t), skin) << shot;
    EXPECT_FALSE(nodeWithText(t, "Popkkkk", "GtkLabel")) << "listed as a saved event before Save " << shot;
    if (c.open) EXPECT_FALSE(nodeWithText(t, c.open, "GtkLabel")) << "the edited event listed beside its editor";

    // Save stores it as it was typed.
    ASSERT_TRUE(clickNode(*nodeWithId(t, "acceptButton")));
    t = client.waitFor([&](const json& t) {
      return !nodeWithId(t, "eventNameTextField") && textOf(t, "activeValueLabel") == (c.open ? "3" : "4") &&
             !t.value("listAnimating", true);
    });
    ASSERT_FALSE(t.is_null()) << "not saved " << saveScreen(std::string("draft-not-saved-") + c.folder) << "\n"
                              << client.tree().dump();
    zorvel.reset();
    std::vector<std::shared_ptr<ZRVEvent>> saved;
    ASSERT_NO_FATAL_FAILURE(saved = eventsStored(root));
    const auto popk = std::find_if(saved.begin(), saved.end(), [](const auto& e) { return e->name() == "Popkkkk"; });
    ASSERT_NE(popk, saved.end()) << "no event saved as typed";
    EXPECT_EQ((*popk)->state(), ZRVEventStateActive);
    EXPECT_EQ((*popk)->link(), "https://example.org/popk");
    EXPECT_EQ((*popk)->date(), localDate(2031, 4, 2, 21, 7, 0));
    EXPECT_EQ(saved.size(), c.open ? 3u : 4u) << "the edit made a second event, or the new one none";
    if (c.open) EXPECT_EQ((*popk)->uuid(), events[1]->uuid()) << "the edited event";
  }
}

// Every end of the session keeps what was typed in an open editor, though none runs the tray menu's
// Quit: SIGHUP alone, SIGTERM and SIGHUP together (systemd stopping the session's scope), the
// display lost (the client killed on the X server, as xkill does), each with the editor's change
// not kept yet (the draft kept a minute after a change: only the end itself can keep it); and kill
// -9, a moment after the name was typed, and again while more of it was being typed, which may keep
// any part of it but never less than what had been kept. At the next start the editor has the name
// back with the caret at its end and nothing selected: the next key goes on after it.
TEST_F(ZorvelEditor, WhatWasTypedOutlivesEveryEndOfTheSession) {
  struct Case {
    const char* label;
    const char* folder;
    std::optional<double> draftDelay;  // none: the program's own
    std::function<void(ZorvelProcess&)> end;
    const char* more;  // typed after the name was kept, just before the end ("" for none)
  };
  const Case cases[] = {
      {"SIGHUP", "hup", 60, [](ZorvelProcess& zorvel) { zorvel.signal(SIGHUP); }, ""},
      {"SIGTERM and SIGHUP", "term-hup", 60,
       [](ZorvelProcess& zorvel) {
         zorvel.signal(SIGTERM);
         zorvel.signal(SIGHUP);
       },
       ""},
      {"the display lost", "display", 60,
       [](ZorvelProcess& zorvel) {
         // Its first window's client killed on the X server: its connection closes.
         EXPECT_EQ(runCommand(
                       {"sh", "-c", "xdotool windowkill \"$(xdotool search --pid " + zorvel.pid() + " | head -n 1)\""}),
                   0);
       },
       ""},
      {"kill -9 after the name was kept", "kill", std::nullopt, [](ZorvelProcess& zorvel) { zorvel.kill(); }, ""},
      {"kill -9 while typing", "kill-typing", std::nullopt, [](ZorvelProcess& zorvel) { zorvel.kill(); }, "zzzzzzzzzz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path root = dir.path() / c.folder;
    ASSERT_NO_FATAL_FAILURE(start(root, c.draftDelay));
    json t = addEvent();
    ASSERT_FALSE(t.is_null()) << "no editor";
    ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")));
    ASSERT_TRUE(typeText("Popkkkk"));
    t = client.waitFor([](const json& t) { return textOf(t, "eventNameTextField") == "Popkkkk"; });
    ASSERT_FALSE(t.is_null()) << "not typed";
    if (!c.draftDelay) {
      // Kept a moment after the last key.
      ASSERT_FALSE(client.waitFor([](const json& t) { return !t.value("draftChangesNotKept", true); }).is_null())
          << "the draft was not kept";
    } else {
      EXPECT_TRUE(t.value("draftChangesNotKept", false)) << "kept before its delay";
    }
    if (*c.more) {
      ASSERT_TRUE(typeText(c.more));
    }
    c.end(*zorvel);
    ASSERT_TRUE(zorvel->waitForExit(10)) << "the program did not end";
    zorvel.reset();

    ASSERT_NO_FATAL_FAILURE(start(root));
    t = editorShown();
    const std::string shot = saveScreen(std::string("draft-after-") + c.folder);
    ASSERT_FALSE(t.is_null()) << "the editor did not open again " << shot;
    const std::string name = textOf(t, "eventNameTextField");
    if (*c.more) {
      const std::string typed = std::string("Popkkkk") + c.more;
      EXPECT_TRUE(name.rfind("Popkkkk", 0) == 0 && typed.rfind(name, 0) == 0) << "the name came back as " << name;
    } else {
      EXPECT_EQ(name, "Popkkkk") << shot;
    }
    // The keys are in the name, after it.
    ASSERT_TRUE(pointAt(*nodeWithId(t, "eventNameTextField")));
    ASSERT_TRUE(typeText("X"));
    EXPECT_FALSE(
        client.waitFor([&](const json& t) { return textOf(t, "eventNameTextField") == name + "X"; }, 5).is_null())
        << "the name is \"" << textOf(client.tree(), "eventNameTextField") << "\" "
        << saveScreen(std::string("draft-typed-after-") + c.folder);
    zorvel.reset();
  }
}

// Another copy of the data file put in place as sync tools do ("cp older dir/.tmp && mv dir/.tmp
// zorvelDatabase.sqlite") while the editor is open and nothing typed is kept yet: the editor used to
// close with it, what was typed in neither file. Now the editor stays with what was typed (a new
// event as a new event, an edit of an event the new copy holds as that edit, one it does not hold as
// a new event), its draft is in the new file at once (as kill -9 shows), and the keys stay in the
// name while the notice is up and after a click on its OK has answered it.
TEST_F(ZorvelEditor, WhatIsTypedStaysInTheEditorWhenAnotherDataFileIsPutInPlace) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  const struct {
    const char* label;
    const char* folder;
    const char* open;  // the stored event whose pencil opens the editor; none: "+"
    bool adding;       // what the new copy holds afterwards
  } cases[] = {{"a new event", "add", nullptr, true},
               {"an edit of an event the new copy holds", "held", "Held K", false},
               {"an edit of an event the new copy does not hold", "gone", "Newer K", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path root = dir.path() / c.folder;
    const fs::path folder = root / "data" / "zorvel";
    const fs::path file = folder / "zorvelDatabase.sqlite";
    const fs::path older = root / "older.sqlite";
    ASSERT_NO_FATAL_FAILURE(storeHeldKeepingACopy(root, older));
    ASSERT_NO_FATAL_FAILURE(
        storeEvents(root, {makeEvent(ZRVEventStateActive, programStart().addingTimeInterval(50 * kDay), "Newer K")}));
    // Nothing is kept of what is typed before the replacement.
    ASSERT_NO_FATAL_FAILURE(start(root, 600));
    json t = c.open ? openWithPencil(c.open) : addEvent();
    ASSERT_FALSE(t.is_null()) << "no editor";
    ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && pressKeys("ctrl+a") && typeText("Typed F"));
    ASSERT_FALSE(
        client.waitFor([](const json& t) { return textOf(t, "eventNameTextField") == "Typed F"; }, 5).is_null());

    putInPlace(older, file);
    t = client.waitFor(
        [](const json& t) {
          return bannerHolding(t, "Your data file was replaced").has_value() && !t.value("listAnimating", true);
        },
        15);
    ASSERT_FALSE(t.is_null()) << "the replacement is not told " << saveScreen(std::string("replaced-") + c.folder);
    saveScreen(std::string("replaced-") + c.folder + "-notice");
    // The keys are still in the name field, the caret after what was typed.
    ASSERT_TRUE(typeText("X"));
    t = client.waitFor([](const json& t) { return textOf(t, "eventNameTextField") == "Typed FX"; }, 5);
    ASSERT_FALSE(t.is_null()) << "the name is \"" << textOf(client.tree(), "eventNameTextField") << "\" "
                              << saveScreen(std::string("replaced-") + c.folder + "-keys");
    // A click on OK answers the notice; the keys stay where they are.
    ASSERT_TRUE(clickBannerButton(client, "Your data file was replaced"));
    t = client.waitFor([](const json& t) {
      return !bannerHolding(t, "Your data file was replaced") && textOf(t, "eventNameTextField") == "Typed FX" &&
             !nodeWithText(t, "Newer K", "GtkLabel") && !t.value("listAnimating", true);
    });
    ASSERT_FALSE(t.is_null()) << "the editor is gone with what was typed, or the notice stayed "
                              << saveScreen(std::string("replaced-") + c.folder + "-after") << "\n"
                              << client.tree().dump();
    EXPECT_EQ(sightOf(t, "eventNameTextField"), Sight::Whole)
        << "the name is out of sight " << saveScreen(std::string("replaced-") + c.folder + "-sight");
    ASSERT_TRUE(typeText("Y"));
    t = client.waitFor([](const json& t) { return textOf(t, "eventNameTextField") == "Typed FXY"; }, 5);
    EXPECT_FALSE(t.is_null()) << "the name is \"" << textOf(client.tree(), "eventNameTextField") << "\" "
                              << saveScreen(std::string("replaced-") + c.folder + "-answered");
    saveScreen(std::string("replaced-") + c.folder + "-typed");

    // Ended with nothing of its own code run: the new file holds the edit and what was typed (kept
    // as the file was put in place).
    zorvel->kill();
    ASSERT_TRUE(zorvel->waitForExit(10));
    zorvel.reset();
    ZRVDatabaseManagerSetup setup;
    setup.directory = folder;
    setup.bundle = platform::Bundle::bundleWithInfoDictionary(
        setup.directory, Value(platform::ValueDictionary{{"CFBundleExecutable", Value("zorvel")}}));
    platform::ErrorPtr error;
    ZRVDatabaseManager::Ptr manager = ZRVDatabaseManager::create(setup, &error);
    ASSERT_TRUE(manager) << (error ? error->description() : "");
    std::shared_ptr<ZRVEventDraft> draft = manager->draft();
    EXPECT_TRUE(draft && draft->name() == "Typed F") << "what was typed is not in the new file";
    const auto open = manager->editingAddingEvents();
    EXPECT_EQ(open.size(), 1u);
    if (draft && !open.empty()) {
      EXPECT_EQ(open[0]->uuid(), draft->uuid());
      EXPECT_EQ(open[0]->state(), std::uint64_t(c.adding ? ZRVEventStateAdding : ZRVEventStateEditing));
    }
    DizEvozidiz::Ptr database = manager->database();
    manager.reset();
    closeDatabase(database);
  }
}

// A notice shown at the start over the editor opened again from its draft (the replacement of the
// data file told again after a run that ended before its notice was answered; the data file found
// holding fewer events than counted): the keys are in the name field after what was typed, while
// the notice is up and after it was answered.
TEST_F(ZorvelEditor, KeysGoOnInTheEditorAfterANoticeAtTheStart) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  const struct {
    const char* label;
    const char* folder;
    const char* notice;
    bool replace;  // the file replaced (its notice left unanswered); else the count kept beside it raised
  } cases[] = {{"the replacement told again", "again", "Your data file was replaced", true},
               {"events missing from the file", "missing", "Your data file holds fewer events", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path root = dir.path() / c.folder;
    const fs::path file = root / "data" / "zorvel" / "zorvelDatabase.sqlite";
    const fs::path older = root / "older.sqlite";
    ASSERT_NO_FATAL_FAILURE(storeHeldKeepingACopy(root, older));
    ASSERT_NO_FATAL_FAILURE(start(root));
    json t = addEvent();
    ASSERT_FALSE(t.is_null()) << "no editor";
    ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && typeText("Typed F"));
    ASSERT_FALSE(
        client.waitFor([](const json& t) { return textOf(t, "eventNameTextField") == "Typed F"; }, 5).is_null());
    ASSERT_FALSE(client.waitFor([](const json& t) { return !t.value("draftChangesNotKept", true); }).is_null())
        << "the draft was not kept";
    if (c.replace) {
      putInPlace(older, file);
      ASSERT_FALSE(client.waitFor([&](const json& t) { return bannerHolding(t, c.notice).has_value(); }, 15).is_null())
          << "the replacement is not told";
    }
    zorvel->kill();
    ASSERT_TRUE(zorvel->waitForExit(10));
    zorvel.reset();
    if (!c.replace) {
      // As a run leaves it that found events missing from the file and ended before telling it.
      std::ofstream count(file.string() + ".count", std::ios::trunc);
      count << "9 missing\n";
    }

    ASSERT_NO_FATAL_FAILURE(start(root));
    t = client.waitFor(
        [&](const json& t) {
          return bannerHolding(t, c.notice).has_value() && textOf(t, "eventNameTextField") == "Typed F" &&
                 !t.value("listAnimating", true);
        },
        15);
    ASSERT_FALSE(t.is_null()) << "no notice over the editor " << saveScreen(std::string("notice-") + c.folder) << "\n"
                              << client.tree().dump();
    ASSERT_TRUE(typeText("X"));
    t = client.waitFor([](const json& t) { return textOf(t, "eventNameTextField") == "Typed FX"; }, 5);
    ASSERT_FALSE(t.is_null()) << "the name is \"" << textOf(client.tree(), "eventNameTextField") << "\" "
                              << saveScreen(std::string("notice-") + c.folder + "-keys");
    ASSERT_TRUE(clickBannerButton(client, c.notice));
    ASSERT_FALSE(client.waitFor([&](const json& t) { return !bannerHolding(t, c.notice); }).is_null())
        << "the click did not answer the notice";
    ASSERT_TRUE(typeText("Y"));
    t = client.waitFor([](const json& t) { return textOf(t, "eventNameTextField") == "Typed FXY"; }, 5);
    EXPECT_FALSE(t.is_null()) << "the name is \"" << textOf(client.tree(), "eventNameTextField") << "\" "
                              << saveScreen(std::string("notice-") + c.folder + "-answered");
    zorvel.reset();
  }
}

// The ids on the way to the panel's focused widget (empty where none has it).
std::vector<std::string> panelFocus(const json& t) {
  for (const auto& window : t["windows"])
    if (window.value("id", "") == "panel") return focusPath(window).value_or(std::vector<std::string>{});
  return {};
}
bool keysIn(const json& t, const std::string& id) { return focusIn(t, id); }

// Starts `xdotool type` of `text` at `delay` ms a key, and answers it running (null when it could
// not start); wait for it with g_subprocess_wait and unref it.
GSubprocess* startTyping(const std::string& text, int delay) {
  const std::string ms = std::to_string(delay);
  const char* argv[] = {"xdotool", "type", "--delay", ms.c_str(), text.c_str(), nullptr};
  return g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, nullptr);
}

// Clicks the middle of a node and types `text` at `delay` ms a key: the first key `firstAfter` ms
// after the click (xdotool's click waits 100 ms after it unless told not to; with none, a couple of
// milliseconds); a '\n' in `text` is pressed as Return (xdotool types it as Linefeed). xdotool's
// type takes every word after it as text, so each stretch of text ends an xdotool, and the next
// goes on at once. Answers once every key is sent, whether xdotool sent them all.
[[nodiscard]] bool clickThenType(const json& node, const std::string& text, int delay, int firstAfter = 0) {
  const json& g = node["geometry"];
  const std::string ms = std::to_string(delay);
  const std::string x = std::to_string(g["x"].get<int>() + g["width"].get<int>() / 2);
  const std::string y = std::to_string(g["y"].get<int>() + g["height"].get<int>() / 2);
  std::vector<std::vector<std::string>> runs = {{"xdotool", "mousemove", x, y, "click", "--delay", "0", "1"}};
  if (firstAfter > 0) runs.back().insert(runs.back().end(), {"sleep", std::to_string(firstAfter / 1000.0)});
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t line = std::min(text.find('\n', from), text.size());
    if (line > from) {
      runs.back().insert(runs.back().end(), {"type", "--delay", ms, text.substr(from, line - from)});
      runs.push_back({"xdotool"});
    }
    if (line < text.size()) runs.back().insert(runs.back().end(), {"key", "--delay", ms, "Return"});
    from = line + 1;
  }
  for (const auto& args : runs) {
    if (args.size() == 1) continue;
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    GSubprocess* typing = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, nullptr);
    if (!typing) return false;
    const bool typed = g_subprocess_wait(typing, nullptr, nullptr) && g_subprocess_get_if_exited(typing) &&
                       g_subprocess_get_exit_status(typing) == 0;
    g_object_unref(typing);
    if (!typed) return false;
  }
  return true;
}

// Stores "Held K" for the instance under `root` and keeps a copy of its data file to put in place
// while it runs; answers its data file.
fs::path storeHeldAndACopy(const fs::path& root) {
  const fs::path older = root / "older.sqlite";
  storeHeldKeepingACopy(root, older);
  return root / "data" / "zorvel" / "zorvelDatabase.sqlite";
}

// "The quick brown fox jumps over the lazy dog" typed into a new event's name at 80 ms a key, in
// three parts: the first before anything happens; the second, from the moment another program puts
// a copy of the data file in place, while the store meets it and its notice comes up; the third once
// the notice is shown, under it. Every letter lands in the field, which keeps the keys, and the
// notice is shown, unanswered: it is a banner in the panel that takes no keys (the notice used to be
// a window that took them and swallowed each key for a second after the last), and the list's reload
// for the new file gives the editor straight back to its row (it used to hide it on the way, and the
// panel's focus fell to the list, where the keys typed then went nowhere). However slow the machine,
// the last part is typed with the notice up, so a notice that takes keys fails the test.
TEST_F(ZorvelEditor, EveryLetterTypedOnAsANoticeComesUpLandsInTheField) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  const fs::path root = dir.path();
  fs::path file;
  ASSERT_NO_FATAL_FAILURE(file = storeHeldAndACopy(root));
  ASSERT_NO_FATAL_FAILURE(start(root));
  json t = addEvent();
  ASSERT_FALSE(t.is_null()) << "no editor";
  ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")));
  ASSERT_FALSE(client.waitFor([](const json& t) { return keysIn(t, "eventNameTextField"); }, 5).is_null());

  const std::string sentence = "The quick brown fox jumps over the lazy dog";
  const std::string before = "The quick ";
  const std::string meeting = "brown fox jumps ";
  const std::string under = "over the lazy dog";
  auto typeAt80 = [](const std::string& text) {
    GSubprocess* typing = startTyping(text, 80);
    return typing;
  };
  auto finish = [](GSubprocess* typing) {
    const bool ended = g_subprocess_wait(typing, nullptr, nullptr) && g_subprocess_get_if_exited(typing) &&
                       g_subprocess_get_exit_status(typing) == 0;
    g_object_unref(typing);
    return ended;
  };
  GSubprocess* typing = typeAt80(before);
  ASSERT_TRUE(typing) << "xdotool did not start";
  ASSERT_TRUE(finish(typing)) << "xdotool failed";
  t = client.waitFor([&](const json& t) { return textOf(t, "eventNameTextField") == before; }, 10);
  ASSERT_FALSE(t.is_null()) << "the first letters did not land: \"" << textOf(client.tree(), "eventNameTextField")
                            << "\"";

  // The copy put in place, and typing on at once.
  typing = typeAt80(meeting);
  ASSERT_TRUE(typing) << "xdotool did not start";
  putInPlace(root / "older.sqlite", file);
  ASSERT_TRUE(finish(typing)) << "xdotool failed";
  t = client.waitFor(
      [&](const json& t) {
        return bannerHolding(t, "Your data file was replaced").has_value() && !t.value("listAnimating", true) &&
               textOf(t, "eventNameTextField") == before + meeting;
      },
      15);
  if (t.is_null()) {
    t = client.tree();
    ASSERT_TRUE(bannerHolding(t, "Your data file was replaced"))
        << "the replacement is not told " << saveScreen("typed-on-notice-none");
    ADD_FAILURE() << "letters typed as the store met the copy were lost: the name is \""
                  << textOf(t, "eventNameTextField") << "\" " << saveScreen("typed-on-notice-meeting");
  }
  const std::string landedBefore = textOf(t, "eventNameTextField");

  // With the notice up.
  typing = typeAt80(under);
  ASSERT_TRUE(typing) << "xdotool did not start";
  ASSERT_TRUE(finish(typing)) << "xdotool failed";
  t = client.waitFor([&](const json& t) { return textOf(t, "eventNameTextField") == landedBefore + under; }, 15);
  const std::string shot = saveScreen("typed-on-notice");
  ASSERT_FALSE(t.is_null()) << "letters typed under the notice were lost: the name is \""
                            << textOf(client.tree(), "eventNameTextField") << "\" " << shot << "\n"
                            << client.tree().dump();
  EXPECT_EQ(textOf(t, "eventNameTextField"), sentence) << shot;
  EXPECT_TRUE(bannerHolding(t, "Your data file was replaced")) << "the notice went while the keys went on " << shot;
  EXPECT_TRUE(keysIn(t, "eventNameTextField")) << "the field lost the keys " << shot;
  EXPECT_EQ(unansweredNotices(t, "Your data file was replaced").size(), 1u) << "the notice was answered " << shot;
}

// With the notice of a replaced data file up for more than a second, the person clicks the editor's
// name field and types "Dentist appointment": the click takes (the panel under a notice blocks
// nothing), every letter lands in the field, and the notice stays up, unanswered (a Space used to
// answer it, unread, and the click went nowhere).
TEST_F(ZorvelEditor, AClickInTheNameFieldAndTypingWhileANoticeIsUpGoToTheField) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  const fs::path root = dir.path();
  fs::path file;
  ASSERT_NO_FATAL_FAILURE(file = storeHeldAndACopy(root));
  ASSERT_NO_FATAL_FAILURE(start(root));
  json t = addEvent();
  ASSERT_FALSE(t.is_null()) << "no editor";
  // The keys elsewhere in the editor: the link field.
  ASSERT_TRUE(clickNode(*nodeWithId(t, "linkTextField")));
  ASSERT_FALSE(client.waitFor([](const json& t) { return keysIn(t, "linkTextField"); }, 5).is_null());

  putInPlace(root / "older.sqlite", file);
  // (Wherever it shows: its text is up.)
  const auto noticeUp = [](const json& t) {
    return nodeWithText(t, "Your data file was replaced").has_value() && !t.value("listAnimating", true);
  };
  t = client.waitFor(noticeUp, 15);
  ASSERT_FALSE(t.is_null()) << "the replacement is not told " << saveScreen("click-on-notice");
  // Up for more than a second, as a person reads it (the window it used to be took keys after one).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  t = client.waitForSettled(noticeUp, {"panel", "eventNameTextField"});
  ASSERT_FALSE(t.is_null());
  ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")));
  ASSERT_TRUE(typeText("Dentist appointment"));
  t = client.waitFor([](const json& t) { return textOf(t, "eventNameTextField") == "Dentist appointment"; }, 10);
  const std::string shot = saveScreen("click-on-notice-typed");
  ASSERT_FALSE(t.is_null()) << "the name is \"" << textOf(client.tree(), "eventNameTextField") << "\" " << shot;
  EXPECT_TRUE(keysIn(t, "eventNameTextField")) << shot;
  EXPECT_EQ(textOf(t, "linkTextField"), "") << shot;
  EXPECT_TRUE(bannerHolding(t, "Your data file was replaced")) << "the notice went " << shot;
  EXPECT_TRUE(fs::exists(ZRVDatabaseManager::untoldReplacementsPath(file))) << "the notice was answered " << shot;
}

// A notice is answered at once, with one click on its OK, or with the keyboard: its OK is the first
// stop after the toolbar's controls, and Return there answers it (a notice used to take no keys for a
// second after it came up and after each key, and Return then did nothing). Once answered, what it
// waited for is done (the replaced file's marker goes), and keys answering it go back to the toolbar.
TEST_F(ZorvelEditor, ANoticeIsAnsweredAtOnceByAClickOrByTabThenReturn) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  for (const bool keys : {false, true}) {
    SCOPED_TRACE(keys ? "Tab then Return" : "a click on OK");
    const fs::path root = dir.path() / (keys ? "keys" : "click");
    fs::path file;
    ASSERT_NO_FATAL_FAILURE(file = storeHeldAndACopy(root));
    ASSERT_NO_FATAL_FAILURE(start(root));
    putInPlace(root / "older.sqlite", file);
    json t =
        client.waitForSettled([](const json& t) { return bannerHolding(t, "Your data file was replaced").has_value(); },
                              {"panel", "noticeBanner"}, 15);
    ASSERT_FALSE(t.is_null()) << "the replacement is not told " << saveScreen("answer-notice");
    ASSERT_TRUE(fs::exists(ZRVDatabaseManager::untoldReplacementsPath(file)));
    if (keys) {
      // Tab from the toolbar until the keys reach the banner: the stop before it is the toolbar's.
      std::vector<std::vector<std::string>> stops{panelFocus(client.tree())};
      for (int tab = 0; tab < 4 && !keysIn(client.tree(), "noticeButton"); ++tab) {
        ASSERT_TRUE(pressKeys("Tab"));
        t = client.waitFor([&](const json& t) { return panelFocus(t) != stops.back(); }, 5);
        ASSERT_FALSE(t.is_null()) << "Tab did not move the keys " << saveScreen("answer-notice-tab");
        stops.push_back(panelFocus(t));
      }
      ASSERT_TRUE(keysIn(client.tree(), "noticeButton"))
          << "Tab never reached the notice " << saveScreen("answer-notice-tab");
      ASSERT_GE(stops.size(), 2u);
      const auto& before = stops[stops.size() - 2];
      EXPECT_TRUE(std::find(before.begin(), before.end(), "toolbarView") != before.end())
          << "the stop before the notice is not the toolbar's: " << (before.empty() ? "none" : before.back());
      ASSERT_TRUE(pressKeys("Return"));
      t = client.waitFor([](const json& t) { return !bannerHolding(t, "Your data file was replaced"); }, 10);
      ASSERT_FALSE(t.is_null()) << "Return did not answer it " << saveScreen("answer-notice-return");
      EXPECT_TRUE(keysIn(t, before.back())) << "the keys did not go back to " << before.back();
    } else {
      ASSERT_TRUE(clickBannerButton(client, "Your data file was replaced"));
      t = client.waitFor([](const json& t) { return !bannerHolding(t, "Your data file was replaced"); }, 10);
      ASSERT_FALSE(t.is_null()) << "the click did not answer it " << saveScreen("answer-notice-click");
    }
    EXPECT_TRUE(unansweredNotices(t, "Your data file was replaced").empty());
    EXPECT_TRUE(pollUntil([&] { return !fs::exists(ZRVDatabaseManager::untoldReplacementsPath(file)); }, 10))
        << "not told as read";
    zorvel.reset();
  }
}

// A notice raised while the panel is closed takes nothing from what the person does elsewhere: no
// window comes up; it waits, and shows in the panel when it next opens, where a click answers it.
TEST_F(ZorvelEditor, ANoticeRaisedWithThePanelClosedShowsAtTheNextOpening) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  const fs::path root = dir.path();
  fs::path file;
  ASSERT_NO_FATAL_FAILURE(file = storeHeldAndACopy(root));
  ASSERT_NO_FATAL_FAILURE(start(root));
  host.activate(100, 10);
  ASSERT_FALSE(client.waitFor([](const json& t) { return !t.value("panel", true); }).is_null())
      << "the panel did not close";
  const std::size_t windowsClosed = client.tree().value("windowEvents", json::array()).size();

  putInPlace(root / "older.sqlite", file);
  // Raised (the program says it waits), or shown somewhere: then nothing may show it, and no window
  // of the program may have come up.
  json t = client.waitFor(
      [](const json& t) {
        return !unansweredNotices(t, "Your data file was replaced").empty() ||
               nodeWithText(t, "Your data file was replaced").has_value();
      },
      15);
  const std::string shot = saveScreen("notice-while-closed");
  ASSERT_FALSE(t.is_null()) << "the replacement was not noticed " << shot;
  EXPECT_FALSE(nodeWithText(t, "Your data file was replaced")) << "shown with the panel closed " << shot;
  EXPECT_EQ(t.value("windowEvents", json::array()).size(), windowsClosed)
      << "a window came up: " << t["windowEvents"].dump() << " " << shot;
  const auto waiting = unansweredNotices(t, "Your data file was replaced");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_FALSE(waiting[0].value("shown", true));
  EXPECT_TRUE(fs::exists(ZRVDatabaseManager::untoldReplacementsPath(file)));

  host.activate(100, 10);
  t = client.waitFor(
      [](const json& t) {
        return panelShown(t) && bannerHolding(t, "Your data file was replaced").has_value() &&
               !unansweredNotices(t, "Your data file was replaced").empty() &&
               unansweredNotices(t, "Your data file was replaced")[0].value("shown", false);
      },
      15);
  ASSERT_FALSE(t.is_null()) << "not shown at the next opening " << saveScreen("notice-at-opening") << "\n"
                            << client.tree().dump();
  saveScreen("notice-at-opening");
  ASSERT_TRUE(clickBannerButton(client, "Your data file was replaced"));
  ASSERT_FALSE(
      client.waitFor([](const json& t) { return !bannerHolding(t, "Your data file was replaced"); }).is_null());
  EXPECT_TRUE(pollUntil([&] { return !fs::exists(ZRVDatabaseManager::untoldReplacementsPath(file)); }, 10))
      << "not told as read";
}

// ---- The open editor against whatever the store meets ----

// What the store meets while the person uses the editor.
enum class StoreMeets {
  kCopyRenamedOver,  // another copy of the data file renamed over it (as sync tools put it in place)
  kCopyWrittenOver,  // another copy written over it in place (cp)
  kFolderMoved,      // the data folder moved away (mv) around an editor "+" opened
  kRefusedAdd,       // the data folder moved away, so that "+" itself is refused
  kRefusedEdit,      // the data folder moved away, so that a pencil is refused
  kDiskFull,         // the disk the data folder is on filled up
  kDamaged,          // random bytes written into the data file in place (16 KiB from its 8th KiB)
};

// When it happens.
enum class Moment {
  kBeforeTheEditor,    // before the editor is opened (the editor opened and waited for, then typing)
  kWhileTyping,        // a dozen letters into typing at 30 ms a key
  kRightAfterOpening,  // just before "+" (or the pencil), the keys typed at once, not waiting for the editor
};

// A small file system of the row's own for the data folder, so that it can fill up (mounting needs
// root: the row says so where it cannot).
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = runCommand({"mount", "-t", "tmpfs", "-o", "size=4m", "zorvel-editor-full-disk", at_.string()}) == 0;
  }
  ~SmallDisk() {
    if (mounted_) static_cast<void>(runCommand({"umount", "-l", at_.string()}));
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  // Writes a file until the disk has no room left, and takes it away.
  void fill() {
    std::ofstream filler(at_ / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
    }
  }
  void free() { fs::remove(at_ / "filler"); }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Every banner's OK clicked, one after the other, until none is up (at most `most`); false when one
// did not go.
bool answerEveryBanner(DebugClient& client, int most = 6) {
  auto shownOk = [](const json& t) {
    return findNode(t["windows"], [](const json& n) {
      return n.value("id", "") == "noticeButton" && n.value("visible", false) && n.contains("geometry");
    });
  };
  for (int answered = 0; answered < most; ++answered) {
    json t = client.waitForSettled([](const json& t) { return !t.is_null(); }, {"panel"});
    if (t.is_null()) return false;
    auto ok = shownOk(t);
    if (!ok) return true;
    const std::size_t before = t.value("notices", json::array()).size();
    if (!clickNode(*ok)) return false;
    if (client
            .waitFor(
                [&](const json& now) { return now.value("notices", json::array()).size() < before || !shownOk(now); },
                10)
            .is_null())
      return false;
  }
  return !shownOk(client.tree());
}

const char* const kSentence = "The quick brown fox jumps over the lazy dog";

class ZorvelEditorAgainstTheStore : public ZorvelEditor {
 protected:
  // One row: a program of its own, an editor ("+", or the pencil of the stored "Held K"), the
  // sentence typed at 30 ms a key, and what the store meets at the moment. Every letter lands in the
  // name, the keys stay there (the next key lands too), the editor stays with the text once every
  // notice is answered, and once the store can take it again Save stores the event (where a damaged
  // file refuses it, the editor stays with the text and says why). With `startAgain`, the program
  // is then ended (SIGTERM) and started again: the edit saved is over, so no editor opens unasked
  // and the keys typed then land in none, and the event is listed once.
  void row(StoreMeets meets, Moment moment, const char* label, bool startAgain = false) {
    SCOPED_TRACE(label);
    const fs::path root = dir.path() / label;
    std::optional<SmallDisk> disk;
    if (meets == StoreMeets::kDiskFull) {
      disk.emplace(root / "data");
      ASSERT_TRUE(disk->mounted()) << "a small file system cannot be mounted here (it needs root and mount): the full "
                                      "disk cannot be tried";
    }
    const fs::path older = root / "older.sqlite";
    ASSERT_NO_FATAL_FAILURE(storeHeldKeepingACopy(root, older));
    const fs::path folder = root / "data" / "zorvel";
    const fs::path moved = root / "data" / "zorvel-moved";
    const fs::path file = folder / "zorvelDatabase.sqlite";
    ASSERT_NO_FATAL_FAILURE(start(root));
    const std::string shot = std::string("store-") + label;

    auto meet = [&] {
      switch (meets) {
        case StoreMeets::kCopyRenamedOver:
          putInPlace(older, file);
          break;
        case StoreMeets::kCopyWrittenOver:
          fs::copy_file(older, file, fs::copy_options::overwrite_existing);
          break;
        case StoreMeets::kFolderMoved:
        case StoreMeets::kRefusedAdd:
        case StoreMeets::kRefusedEdit:
          fs::rename(folder, moved);
          break;
        case StoreMeets::kDiskFull:
          disk->fill();
          break;
        case StoreMeets::kDamaged: {
          std::fstream data(file, std::ios::in | std::ios::out | std::ios::binary);
          std::string noise(16 * 1024, '\0');
          std::random_device random;
          for (char& byte : noise) byte = static_cast<char>(random() & 0xff);
          data.seekp(8 * 1024);
          data.write(noise.data(), std::streamsize(noise.size()));
          ASSERT_TRUE(data.flush()) << "the data file could not be damaged";
          break;
        }
      }
    };
    // What lets the store take a save again.
    auto mend = [&] {
      if (fs::exists(moved)) fs::rename(moved, folder);
      if (disk) disk->free();
    };
    const bool pencil = meets == StoreMeets::kRefusedEdit;
    const std::string kept = pencil ? "Held K" : "";
    const std::string expected = kept + kSentence;
    auto open = [&] {
      if (pencil) return clickPencil("Held K");
      const auto add = nodeWithId(client.tree(), "addButton");
      return add && clickNode(*add);
    };
    auto openAndWait = [&] {
      ASSERT_TRUE(open()) << "no \"+\" or pencil to click";
      json t = editorShown();
      ASSERT_FALSE(t.is_null()) << "no editor " << saveScreen(shot + "-no-editor");
      // "+"'s editor has the keys in its name; a click there puts them at the click (the end).
      if (!pencil) ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")));
      ASSERT_FALSE(client.waitFor([](const json& t) { return keysIn(t, "eventNameTextField"); }, 5).is_null())
          << "the name does not have the keys";
    };

    GSubprocess* typing = nullptr;
    switch (moment) {
      case Moment::kBeforeTheEditor:
        meet();
        ASSERT_NO_FATAL_FAILURE(openAndWait());
        typing = startTyping(kSentence, 30);
        break;
      case Moment::kWhileTyping:
        ASSERT_NO_FATAL_FAILURE(openAndWait());
        typing = startTyping(kSentence, 30);
        ASSERT_TRUE(typing) << "xdotool did not start";
        pollUntil(
            [&] {
              return textOf(client.tree(), "eventNameTextField").size() >= kept.size() + 12 ||
                     g_subprocess_get_identifier(typing) == nullptr;
            },
            20);
        meet();
        break;
      case Moment::kRightAfterOpening:
        meet();
        ASSERT_TRUE(open()) << "no \"+\" or pencil to click";
        typing = startTyping(kSentence, 30);
        break;
    }
    ASSERT_TRUE(typing) << "xdotool did not start";
    const bool typed = g_subprocess_wait(typing, nullptr, nullptr) && g_subprocess_get_if_exited(typing) &&
                       g_subprocess_get_exit_status(typing) == 0;
    g_object_unref(typing);
    ASSERT_TRUE(typed) << "xdotool failed";

    // Every letter in the field, which has the keys.
    json t = client.waitFor([&](const json& t) { return textOf(t, "eventNameTextField") == expected; }, 15);
    ASSERT_FALSE(t.is_null()) << "letters were lost: the name is \"" << textOf(client.tree(), "eventNameTextField")
                              << "\" " << saveScreen(shot + "-typed") << "\n"
                              << client.tree().dump();
    EXPECT_TRUE(keysIn(t, "eventNameTextField")) << "the name lost the keys " << saveScreen(shot + "-keys");
    // The folder's leaving is told before Save, whenever it moved (at "+", or at the first change
    // the store could not keep).
    if (meets == StoreMeets::kFolderMoved) {
      const json told = client.waitFor(
          [](const json& t) {
            for (const json& notice : t.value("notices", json::array()))
              if (notice.value("message", "").find(ZRVFolderMovedReason) != std::string::npos) return true;
            return false;
          },
          15);
      EXPECT_FALSE(told.is_null()) << "the folder's leaving is not told before Save " << saveScreen(shot + "-untold")
                                   << "\n"
                                   << client.tree().dump();
    }

    // Every notice answered: the editor stays with the text, and the keys come back to the name.
    ASSERT_TRUE(answerEveryBanner(client)) << "a notice did not go " << saveScreen(shot + "-notices");
    ASSERT_TRUE(typeText("!"));
    t = client.waitFor([&](const json& t) { return textOf(t, "eventNameTextField") == expected + "!"; }, 10);
    ASSERT_FALSE(t.is_null()) << "after the notices the name is \"" << textOf(client.tree(), "eventNameTextField")
                              << "\" " << saveScreen(shot + "-answered");

    // Save once the store can take it: the event is listed under what was typed.
    mend();
    ASSERT_TRUE(clickNode(*nodeWithId(t, "eventDatePicker")) && pressKeys("ctrl+a") && typeText("2041-04-02") &&
                pressKeys("Return"));
    t = client.waitForSettled([](const json& t) { return nodeWithId(t, "acceptButton").has_value(); },
                              {"panel", "acceptButton"});
    ASSERT_FALSE(t.is_null()) << "no Save " << saveScreen(shot + "-save");
    ASSERT_TRUE(clickNode(*nodeWithId(t, "acceptButton")));
    t = client.waitFor(
        [&](const json& t) {
          // Whatever the store met, the event is saved once the file can take it.
          return !nodeWithId(t, "eventNameTextField") && nodeWithText(t, expected + "!", "GtkLabel").has_value();
        },
        15);
    EXPECT_FALSE(t.is_null()) << "Save did not store the event " << saveScreen(shot + "-saved") << "\n"
                              << client.tree().dump();
    saveScreen(shot + "-saved");
    if (!startAgain || t.is_null()) {
      zorvel.reset();
      return;
    }

    zorvel->terminate();
    ASSERT_TRUE(zorvel->waitForExit(10)) << "the program did not end";
    zorvel.reset();
    ASSERT_NO_FATAL_FAILURE(start(root));
    // An edit left open comes back on the panel's first frame: a while after it, none has.
    EXPECT_TRUE(
        client.waitFor([](const json& t) { return nodeWithId(t, "eventNameTextField").has_value(); }, 5).is_null())
        << "an editor opened unasked at the start " << saveScreen(shot + "-start-editor");
    ASSERT_TRUE(answerEveryBanner(client)) << "a notice did not go " << saveScreen(shot + "-start-notices");
    t = client.waitForSettled(panelShown, {"panel", "addButton"});
    ASSERT_FALSE(t.is_null()) << "the panel did not settle " << saveScreen(shot + "-start-panel");
    ASSERT_TRUE(pointAt(*nodeWithId(t, "addButton")) && typeText("zq"));
    t = client.waitForSettled(panelShown, {"panel", "addButton"});
    ASSERT_FALSE(t.is_null());
    const std::string started = saveScreen(shot + "-started");
    EXPECT_FALSE(nodeWithId(t, "eventNameTextField")) << "an editor is open " << started;
    EXPECT_FALSE(findNode(t["windows"],
                          [](const json& n) {
                            const std::string text = n.value("text", "");
                            return n.value("visible", false) && text.find("zq") != std::string::npos;
                          }))
        << "the keys landed in a field " << started;
    int listed = 0;
    findNode(t["windows"], [&](const json& n) {
      listed += n.value("type", "") == "GtkLabel" && n.value("visible", false) && n.value("text", "") == expected + "!";
      return false;
    });
    EXPECT_EQ(listed, 1) << "the event saved is not listed once " << started;
    zorvel.reset();
    std::vector<std::shared_ptr<ZRVEvent>> stored;
    ASSERT_NO_FATAL_FAILURE(stored = eventsStored(root));
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [&](const auto& e) { return e->name() == expected + "!"; }),
              1)
        << "the event saved is not stored once";
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                            [](const auto& e) {
                              return e->state() == ZRVEventStateAdding || e->state() == ZRVEventStateEditing;
                            }),
              0)
        << "an edit is left open in the store";
  }
};

// "+" over an editor holding what was typed asks the unsaved-data question; its Ok drops the edit
// and opens a new editor, and the sentence typed at once, at 30 ms a key, lands whole in the new
// editor's name, which has the keys: they are the new editor's from the answer on, those GTK hands
// the question before the click that answered it, those typed as the question goes and the window
// manager gives the panel its keys back, and those typed while the list lets the old editor's row
// go and brings the new one's (they used to land nowhere). The moments are short, so the question
// is asked and answered a number of times over, each new editor holding the sentence asked about
// again; every round that lost letters is told.
TEST_F(ZorvelEditorAgainstTheStore, TheUnsavedDataQuestionsOkGivesEveryKeyToTheNewEditor) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  const fs::path root = dir.path() / "ok";
  ASSERT_NO_FATAL_FAILURE(
      storeEvents(root, {makeEvent(ZRVEventStateActive, programStart().addingTimeInterval(40 * kDay), "Held K")}));
  ASSERT_NO_FATAL_FAILURE(start(root));
  json t = addEvent();
  ASSERT_FALSE(t.is_null()) << "no editor " << saveScreen("ok-no-editor");
  ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && typeText("Draft one"));
  t = client.waitFor([](const json& t) { return textOf(t, "eventNameTextField") == "Draft one"; }, 10);
  ASSERT_FALSE(t.is_null()) << "the first name is \"" << textOf(client.tree(), "eventNameTextField") << "\"";

  constexpr int kRounds = 10;
  std::vector<std::string> lost;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    t = client.waitForSettled(
        [](const json& t) { return panelShown(t) && nodeWithId(t, "eventNameTextField") && !t.value("alert", true); },
        {"panel", "addButton"});
    ASSERT_FALSE(t.is_null()) << "no editor to ask about " << saveScreen("ok-no-editor-" + std::to_string(round));
    ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
    t = client.waitForSettled(questionShown, {});
    ASSERT_FALSE(t.is_null()) << "\"+\" did not ask " << saveScreen("ok-did-not-ask-" + std::to_string(round));
    // The click and the keys in one go: the first key follows the answer at once.
    ASSERT_TRUE(clickThenType(*inQuestion(t, "Ok"), kSentence, 30)) << "xdotool failed";
    // The keys all delivered, the new editor has had every one of them (however slow the machine).
    t = client.waitFor(
        [](const json& t) {
          return !t.value("alert", true) && textOf(t, "eventNameTextField") == kSentence &&
                 keysIn(t, "eventNameTextField") && !t.value("listAnimating", true);
        },
        10);
    if (t.is_null()) {
      t = client.tree();
      lost.push_back("round " + std::to_string(round) + ": the name is \"" + textOf(t, "eventNameTextField") + "\"" +
                     (keysIn(t, "eventNameTextField") ? "" : ", and it has not the keys") + " " +
                     saveScreen("ok-round-" + std::to_string(round)));
      // The next round asks about an editor holding something: one holding what was typed, or none.
      if (textOf(t, "eventNameTextField").empty()) break;
    }
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kRounds
                            << " answers lost keys typed right after Ok, which were the new editor's:\n"
                            << [&] {
                                 std::string all;
                                 for (const auto& one : lost) all += "  " + one + "\n";
                                 return all;
                               }();
}

// "+" clicked over an editor holding what was typed, and a sentence typed a tenth of a second after
// the click, as a person sure of a new editor types its name: the question comes up under the keys. None of them
// answers it (a Space on its Cancel did, the letters before it lost and those after it going into the edit kept), a
// Return at the end neither; it stays until the person, having stopped, answers. Ok then gives the new editor the whole
// sentence, and the keys; Cancel leaves the edit kept as it was, with the keys. The moments are short, so each row has
// a few rounds; every round that went wrong is told.
TEST_F(ZorvelEditor, KeysTypedOnAsTheUnsavedDataQuestionComesUpAnswerNothing) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  ASSERT_NO_FATAL_FAILURE(start(dir.path() / "typed-on"));
  json t = addEvent();
  ASSERT_FALSE(t.is_null()) << "no editor " << saveScreen("typed-on-no-editor");
  ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && typeText("Draft one"));
  std::string held = "Draft one";
  struct Row {
    const char* label;
    int delay;
    std::string typed;
    const char* answer;
    // The sentence typed after a second click on "+" (as the first one seemed not to take), a
    // pause after the first word: no letter of it reached the editor.
    bool clickedAgain = false;
  };
  const Row rows[] = {
      {"a sentence at 30 ms a key, then Ok", 30, kSentence, "Ok"},
      {"a sentence at 80 ms a key, then Ok", 80, "Hello world and more", "Ok"},
      {"a sentence and Return, then Ok", 30, std::string("Saved at once") + "\n", "Ok"},
      {"a sentence at 30 ms a key, then Cancel", 30, "Hello world", "Cancel"},
      {"spaces among the first keys, then Cancel", 30, "a b c d e", "Cancel"},
      {"\"+\" clicked again, a word, a pause and more, then Cancel", 30, "Hello", "Cancel", true},
  };
  constexpr int kRounds = 2;
  std::vector<std::string> wrong;
  for (const Row& row : rows) {
    for (int round = 1; round <= kRounds; ++round) {
      const std::string name = "typed-on-" + std::to_string(&row - rows) + "-" + std::to_string(round);
      SCOPED_TRACE(std::string(row.label) + ", round " + std::to_string(round));
      t = client.waitForSettled(
          [&](const json& t) {
            return panelShown(t) && textOf(t, "eventNameTextField") == held && keysIn(t, "eventNameTextField") &&
                   !t.value("alert", true);
          },
          {"panel", "addButton"});
      ASSERT_FALSE(t.is_null()) << "no editor holding \"" << held << "\" " << saveScreen(name + "-no-editor");
      // Every key sent: the question is up, whatever it got; false (the round told) where a key
      // answered it.
      const auto stillAsked = [&](const std::string& screen) {
        t = client.waitForSettled([](const json& t) { return t.value("alert", false); }, {}, 5);
        if (!t.is_null() && questionShown(t)) return true;
        t = client.tree();
        wrong.push_back(std::string(row.label) + ", round " + std::to_string(round) +
                        ": a key typed on answered the question; the name is \"" + textOf(t, "eventNameTextField") +
                        "\" " + saveScreen(name + screen));
        return false;
      };
      ASSERT_TRUE(clickThenType(*nodeWithId(t, "addButton"), row.typed, row.delay, 100)) << "xdotool failed";
      bool asked = stillAsked("-answered");
      if (asked && row.clickedAgain) {
        ASSERT_TRUE(clickThenType(*nodeWithId(t, "addButton"), row.typed, row.delay, 100)) << "xdotool failed";
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_TRUE(typeText(" world"));
        asked = stillAsked("-answered-again");
      }
      if (!asked) {
        ASSERT_FALSE(t.value("alert", true)) << "the question is half up";
        if (!nodeWithId(t, "eventNameTextField")) break;
        held = textOf(t, "eventNameTextField");
        continue;
      }
      // The person has read it, and clicks.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ASSERT_TRUE(clickNode(*inQuestion(t, row.answer)));
      const bool ok = std::string(row.answer) == "Ok";
      const std::string expected = ok ? row.typed.substr(0, row.typed.find('\n')) : held;
      // The editor shown with the keys, the text is in it at once: held back, it waited for the next
      // key or the catch's limit of 10 seconds, and the person typed elsewhere meanwhile.
      t = client.waitFor(
          [&](const json& t) {
            return !t.value("alert", true) && keysIn(t, "eventNameTextField") && !t.value("listAnimating", true);
          },
          10);
      if (!t.is_null())
        t = client.waitFor([&](const json& t) { return textOf(t, "eventNameTextField") == expected; }, 3);
      if (t.is_null()) {
        t = client.tree();
        wrong.push_back(std::string(row.label) + ", round " + std::to_string(round) + ": the name is \"" +
                        textOf(t, "eventNameTextField") + "\", not \"" + expected + "\"" +
                        (keysIn(t, "eventNameTextField") ? "" : ", and it has not the keys") + " " +
                        saveScreen(name + "-name"));
        // The next round asks about the editor as the late text leaves it.
        t = client.waitFor(
            [](const json& t) { return !t.value("alert", true) && !textOf(t, "eventNameTextField").empty(); }, 15);
        if (t.is_null()) break;
      }
      held = textOf(t, "eventNameTextField");
    }
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << kRounds * std::size(rows)
                             << " rounds lost or misplaced keys typed on as the question came up:\n"
                             << [&] {
                                  std::string all;
                                  for (const auto& one : wrong) all += "  " + one + "\n";
                                  return all;
                                }();
}

// What is typed at once, at 30 ms a key, right after a click on "+" or a pencil: every key is the
// editor's the click opens, in order, as if it had had the keys from the click on. The text lands
// in its name after what the name held; a Return at the end saves the editor where the name is not
// empty (an empty one cannot be saved: the editor stays, Return doing nothing).
struct TypedRightAfterAClick {
  const char* label;
  std::string typed;
};
const TypedRightAfterAClick kTypedRightAfterAClick[] = {
    {"a sentence", kSentence},
    // As a person appends to a name: the first key, typed a couple of milliseconds after the click,
    // may reach the panel before the click does, while "+" or the pencil has the keys, and a
    // focused button acts on Space.
    {"a leading space", " and more"},
    // Every other key a space, from the first on, while the editor is on its way.
    {"spaces among the first keys", " a b c d e"},
    // Return at once: the pencil's editor saves the name unchanged and goes; "+"'s stays empty.
    {"a Return", "\n"},
};

// Rounds of a click on what `opener` shows ("+", or a pencil under the pointer) with a row's text
// typed at once, `rounds` for each row: the editor it opens holds `kept` and the whole text in its
// name, which has the keys (or, saved by the row's Return, has gone, its event showing the name),
// and the unsaved-data question never came up (a key typed after the click that acts on "+" or the
// pencil again asks it, over the editor holding the keys caught so far). Each editor left open is
// dropped with Escape and the question's Ok. The moments are short, hence the rounds; every round
// that lost keys is told in `lost`.
void clickThenTypeRounds(DebugClient& client, const std::string& tag,
                         const std::function<std::optional<json>()>& opener, const std::string& kept, int rounds,
                         std::vector<std::string>& lost) {
  auto questionsAsked = [](const json& t) {
    const json events = t.value("windowEvents", json::array());
    return std::count_if(events.begin(), events.end(), [](const json& e) {
      return e.value("window", "") == "alert" && e.value("event", "") == "mapped";
    });
  };
  for (const auto& row : kTypedRightAfterAClick) {
    const bool returned = row.typed.ends_with('\n');
    const std::string expected = kept + row.typed.substr(0, row.typed.size() - (returned ? 1 : 0));
    const bool saved = returned && !expected.empty();
    // The editor as the row leaves it: open with the name and the keys, or gone with the event shown.
    auto landed = [&](const json& t) {
      if (saved) return panelShown(t) && !nodeWithId(t, "eventNameTextField") && nodeWithText(t, expected, "GtkLabel");
      return textOf(t, "eventNameTextField") == expected && keysIn(t, "eventNameTextField");
    };
    for (int round = 1; round <= rounds; ++round) {
      const std::string name = tag + "-" + std::to_string(&row - kTypedRightAfterAClick) + "-" + std::to_string(round);
      SCOPED_TRACE(std::string(row.label) + ", round " + std::to_string(round));
      json t = client.waitForSettled(
          [](const json& t) {
            return panelShown(t) && !nodeWithId(t, "eventNameTextField") && !t.value("alert", true);
          },
          {"panel", "addButton"});
      ASSERT_FALSE(t.is_null()) << "the last editor did not go " << saveScreen(name + "-open");
      const auto asked = questionsAsked(t);
      auto target = opener();
      ASSERT_TRUE(target) << "nothing to click " << saveScreen(name + "-no-opener");
      // The click and the keys in one go.
      ASSERT_TRUE(clickThenType(*target, row.typed, 30)) << "xdotool failed";
      // The keys all delivered, the editor has had every one of them (however slow the machine).
      t = client.waitFor(
          [&](const json& t) { return !t.value("alert", true) && landed(t) && !t.value("listAnimating", true); }, 10);
      if (t.is_null()) t = client.tree();
      const bool questioned = questionsAsked(t) != asked || t.value("alert", true);
      if (!landed(t) || questioned) {
        if (!nodeWithId(t, "eventNameTextField") && !t.value("alert", true) && !saved)
          FAIL() << "the click opened no editor " << saveScreen(name + "-none");
        const bool open = nodeWithId(t, "eventNameTextField").has_value();
        lost.push_back(std::string(row.label) + ", round " + std::to_string(round) +
                       (open ? ": the name is \"" + textOf(t, "eventNameTextField") + "\"" +
                                   (keysIn(t, "eventNameTextField") ? "" : ", and it has not the keys")
                             : ": the editor has gone, \"" + expected + "\" not shown") +
                       (questioned ? ", and the unsaved-data question came up" : "") + " " +
                       saveScreen(name + "-lost"));
      }
      if (t.value("alert", false) && inQuestion(t, "Cancel")) {
        ASSERT_TRUE(clickNode(*inQuestion(t, "Cancel")));
        t = client.waitForSettled([](const json& t) { return !t.value("alert", true); }, {});
        ASSERT_FALSE(t.is_null()) << "the question stayed " << saveScreen(name + "-question-stayed");
      }
      if (!nodeWithId(t, "eventNameTextField")) continue;
      // Dropped: Escape, and Ok where it asks (the name holds more than it did).
      ASSERT_TRUE(pointAt(*nodeWithId(t, "eventNameTextField")) && pressKeys("Escape"));
      t = client.waitForSettled(
          [](const json& t) { return questionShown(t) || (panelShown(t) && !nodeWithId(t, "eventNameTextField")); },
          {});
      ASSERT_FALSE(t.is_null()) << "Escape neither asked nor closed the editor " << saveScreen(name + "-escape");
      if (questionShown(t)) ASSERT_TRUE(clickNode(*inQuestion(t, "Ok")));
    }
  }
}

std::string listed(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += "  " + line + "\n";
  return all;
}

// "+" clicked with the keys typed at once (the rows above): the new editor's name holds every key
// and has the keys. GTK may hand the panel a key typed right after the click before the click's
// press and release, which is when "+" acts: that key went to the control that had the keys ("+"
// itself, after the last editor closed), where Space pressed "+" once more and was lost.
TEST_F(ZorvelEditor, EveryKeyTypedRightAfterTheAddButtonLandsInTheNewEditor) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  ASSERT_NO_FATAL_FAILURE(start(dir.path() / "plus"));
  constexpr int kRounds = 10;
  std::vector<std::string> lost;
  ASSERT_NO_FATAL_FAILURE(clickThenTypeRounds(
      client, "plus-keys",
      [&]() -> std::optional<json> { return nodeWithId(client.waitForSettled(panelShown, {"panel"}), "addButton"); },
      "", kRounds, lost));
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kRounds * std::size(kTypedRightAfterAClick)
                            << " clicks on \"+\" lost keys typed right after them, which were the new editor's:\n"
                            << listed(lost);
}

// A stored event's pencil clicked with the keys typed at once (the rows above): the editor's name
// holds the event's name followed by every key (the caret is at the end of the name as the editor
// opens) and has the keys. As with "+", GTK may hand the panel a key typed right after the click
// before the click's press and release, on which the pencil acts: Space (Return) went to the button
// that had the keys ("+", since the last editor closed), which acted over the pencil's editor and
// asked the unsaved-data question.
TEST_F(ZorvelEditor, EveryKeyTypedRightAfterThePencilLandsInTheOpenedEditor) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  const fs::path root = dir.path() / "pencil";
  ASSERT_NO_FATAL_FAILURE(
      storeEvents(root, {makeEvent(ZRVEventStateActive, programStart().addingTimeInterval(40 * kDay), "Dentist")}));
  ASSERT_NO_FATAL_FAILURE(start(root));
  constexpr int kRounds = 10;
  std::vector<std::string> lost;
  ASSERT_NO_FATAL_FAILURE(clickThenTypeRounds(
      client, "pencil-keys", [&] { return showPencil("Dentist"); }, "Dentist", kRounds, lost));
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kRounds * std::size(kTypedRightAfterAClick)
                            << " clicks on a pencil lost keys typed right after them, which were its editor's:\n"
                            << listed(lost);
}

// Clicks the middle of `first`, then `between` ms later the middle of `second`, and `typeAfter` ms
// after that types `text` at 30 ms a key, all in one xdotool (whose clicks wait nothing after
// them): the moments between are xdotool's own. Answers whether it sent everything.
[[nodiscard]] bool clickClickThenType(const json& first, const json& second, int between, const std::string& text,
                                      int typeAfter) {
  auto middle = [](const json& node) {
    const json& g = node["geometry"];
    return std::pair{std::to_string(g["x"].get<int>() + g["width"].get<int>() / 2),
                     std::to_string(g["y"].get<int>() + g["height"].get<int>() / 2)};
  };
  const auto [x1, y1] = middle(first);
  const auto [x2, y2] = middle(second);
  const std::vector<std::string> clickFirst = {"mousemove", x1, y1, "click", "--delay", "0", "1"};
  const std::vector<std::string> clickSecond = {"mousemove", x2, y2, "click", "--delay", "0", "1"};
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), clickFirst.begin(), clickFirst.end());
  argv.insert(argv.end(), {"sleep", std::to_string(between / 1000.0)});
  argv.insert(argv.end(), clickSecond.begin(), clickSecond.end());
  argv.insert(argv.end(), {"sleep", std::to_string(typeAfter / 1000.0), "type", "--delay", "30", text});
  return runCommand(argv) == 0;
}

// "+" over an editor holding a name asks the unsaved-data question; Ok is clicked, and a moment
// later (0.1 s, as a person who knows where the new editor comes; 0.3 s, once it is there) a click
// goes into the name field where the new editor opens (the place of the one dropped), and a word
// is typed. The word lands in the new editor's name, which has the keys, after every Ok alike: the
// editor dropped fades out over the new one, and where it lay above it (every second time, the two
// editors' places among the list's children swapping with each round) it took the click, and the
// keys it took went nowhere once it had gone. The round goes again and again; every round that
// lost the word is told.
TEST_F(ZorvelEditor, AClickRightAfterTheUnsavedDataQuestionsOkLandsInTheNewEditor) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  ASSERT_NO_FATAL_FAILURE(start(dir.path() / "ok-click"));
  json t = addEvent();
  ASSERT_FALSE(t.is_null()) << "no editor " << saveScreen("ok-click-no-editor");
  ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && typeText("Draft one"));
  struct Row {
    const char* label;
    int afterOk;  // ms from the click on Ok to the click in the name
    int rounds;
  };
  const Row rows[] = {
      {"a click 0.1 s after Ok", 100, 6},
      {"a click 0.3 s after Ok", 300, 4},
  };
  int played = 0;
  std::vector<std::string> lost;
  for (const Row& row : rows) {
    for (int round = 1; round <= row.rounds; ++round) {
      const std::string name = "ok-click-" + std::to_string(&row - rows) + "-" + std::to_string(round);
      const std::string word = "Word" + std::to_string(&row - rows) + std::to_string(round);
      SCOPED_TRACE(std::string(row.label) + ", round " + std::to_string(round));
      t = client.waitForSettled(
          [](const json& t) {
            return panelShown(t) && nodeWithId(t, "eventNameTextField") && !t.value("alert", true) &&
                   !t.value("listAnimating", true);
          },
          {"panel", "addButton", "eventNameTextField"});
      ASSERT_FALSE(t.is_null()) << "no editor to ask about " << saveScreen(name + "-no-editor");
      // A round that lost its word left an empty editor: "+" would not ask over it.
      if (textOf(t, "eventNameTextField").empty()) {
        ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && typeText("Held"));
        t = client.waitFor([](const json& t) { return textOf(t, "eventNameTextField") == "Held"; }, 5);
        ASSERT_FALSE(t.is_null()) << "the name took nothing " << saveScreen(name + "-not-held");
      }
      ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
      t = client.waitForSettled(questionShown, {});
      ASSERT_FALSE(t.is_null()) << "\"+\" did not ask " << saveScreen(name + "-not-asked");
      // The new editor opens where the one asked about is.
      const auto field = nodeWithId(t, "eventNameTextField");
      ASSERT_TRUE(field);
      ASSERT_TRUE(clickClickThenType(*inQuestion(t, "Ok"), *field, row.afterOk, word, 100)) << "xdotool failed";
      ++played;
      t = client.waitFor(
          [&](const json& t) {
            return !t.value("alert", true) && textOf(t, "eventNameTextField") == word &&
                   keysIn(t, "eventNameTextField") && !t.value("listAnimating", true);
          },
          10);
      if (t.is_null()) {
        t = client.tree();
        lost.push_back(std::string(row.label) + ", round " + std::to_string(round) + ": the name is \"" +
                       textOf(t, "eventNameTextField") + "\"" +
                       (keysIn(t, "eventNameTextField") ? "" : ", and it has not the keys") + " " +
                       saveScreen(name + "-lost"));
      }
    }
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << played
                            << " clicks right after the question's Ok lost the word typed into the new editor:\n"
                            << listed(lost);
}

// The event labels shown in the list, top to bottom (a label's geometry with its text).
std::vector<json> eventLabels(const json& t, const std::string& prefix) {
  std::vector<json> labels;
  std::function<void(const json&)> walk = [&](const json& node) {
    if (node.is_array()) {
      for (const auto& child : node) walk(child);
      return;
    }
    if (!node.is_object()) return;
    if (node.value("type", "") == "GtkLabel" && node.value("text", "").starts_with(prefix) &&
        node.value("visible", false) && node.contains("geometry"))
      labels.push_back(node);
    if (node.contains("children")) walk(node["children"]);
  };
  walk(t["windows"]);
  std::sort(labels.begin(), labels.end(),
            [](const json& a, const json& b) { return a["geometry"]["y"].get<int>() < b["geometry"]["y"].get<int>(); });
  return labels;
}

// The editor of the top row goes (deleted, or cancelled and its row back to its height), and the
// next row slides up into its place; `after` ms after the click on Delete (or Cancel) its pencil is
// clicked where it comes to a stop: as the row slides in (the last pixels of the slide) and once it
// is in place. While an editor is open every other row is dimmed, and as it goes they are lit
// again, the pencil under the pointer shown at once: the click opens that row's editor. The dim went
// on taking every press while it faded out (0.3 s), and such a click opened nothing; the next one,
// once the list was still, did. Every round that opened nothing is told.
TEST_F(ZorvelEditor, APencilClickedAsItsRowSlidesIntoAGoneEditorsPlaceOpensItsEditor) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  const fs::path root = dir.path() / "slide";
  // One is deleted per round that deletes.
  ASSERT_NO_FATAL_FAILURE(storeEvents(root, eventsAMonthAhead(8)));
  ASSERT_NO_FATAL_FAILURE(start(root));
  enum class Went { Deleted, Cancelled };
  struct Row {
    const char* label;
    Went went;
    int after;  // ms from the click on Delete (or Cancel) to the click on the pencil
  };
  const Row rows[] = {
      {"deleted, a click as the next row slides in (0.15 s)", Went::Deleted, 150},
      {"deleted, a click once it is in place (0.2 s)", Went::Deleted, 200},
      {"cancelled, a click as the next row slides in (0.15 s)", Went::Cancelled, 150},
      {"cancelled, a click once it is in place (0.2 s)", Went::Cancelled, 200},
  };
  constexpr int kRounds = 2;
  // Where a row's pencil lies against its name: shown over the top row at rest.
  json t = client.waitForSettled(panelShown, {"panel", "addButton"});
  std::vector<json> labels = eventLabels(t, "Event ");
  ASSERT_GE(labels.size(), 2u);
  const json topName = labels[0]["geometry"];
  ASSERT_TRUE(pointAt(labels[0]));
  // (The pencil in the top row: a row the pointer rested on before may still show its own.)
  auto pencilInTopRow = [&](const json& t) {
    return findNode(t["windows"], [&](const json& n) {
      if (n.value("id", "") != "actionButton" || !n.value("visible", false) || !n.contains("geometry") ||
          n.contains("opacity"))
        return false;
      const int middle = n["geometry"]["y"].get<int>() + n["geometry"]["height"].get<int>() / 2;
      return std::abs(middle - topName["y"].get<int>()) < 20;
    });
  };
  t = client.waitFor([&](const json& t) { return pencilInTopRow(t).has_value(); });
  ASSERT_FALSE(t.is_null()) << "no pencil over the top row " << saveScreen("slide-no-pencil");
  const json p = (*pencilInTopRow(t))["geometry"];
  const int pencilX = p["x"].get<int>() + p["width"].get<int>() / 2;
  // A little below the pencil's middle: the row comes from below, and that point is on its pencil
  // for the slide's last few pixels as well as once it is in place.
  const int pencilDy = p["y"].get<int>() + p["height"].get<int>() / 2 + p["height"].get<int>() / 3 -
                       labels[0]["geometry"]["y"].get<int>();
  int played = 0;
  std::vector<std::string> lost;
  for (const Row& row : rows) {
    for (int round = 1; round <= kRounds; ++round) {
      const std::string name = "slide-" + std::to_string(&row - rows) + "-" + std::to_string(round);
      SCOPED_TRACE(std::string(row.label) + ", round " + std::to_string(round));
      t = client.waitForSettled(
          [](const json& t) {
            return panelShown(t) && !nodeWithId(t, "eventNameTextField") && !t.value("alert", true) &&
                   !t.value("listAnimating", true);
          },
          {"panel", "addButton"});
      ASSERT_FALSE(t.is_null()) << "the last editor did not go " << saveScreen(name + "-open");
      // The list back at its top (an editor scrolled into view leaves it scrolled).
      const auto scrollView = nodeWithId(t, "scrollView");
      ASSERT_TRUE(scrollView);
      const json& list = (*scrollView)["geometry"];
      ASSERT_EQ(runCommand({"xdotool", "mousemove", std::to_string(list["x"].get<int>() + list["width"].get<int>() / 2),
                            std::to_string(list["y"].get<int>() + list["height"].get<int>() / 2), "click", "--repeat",
                            "10", "--delay", "20", "4"}),
                0);
      t = client.waitForSettled(
          [&](const json& t) {
            const auto shown = eventLabels(t, "Event ");
            return !shown.empty() && shown[0]["geometry"]["y"].get<int>() == topName["y"].get<int>() &&
                   !t.value("listAnimating", true);
          },
          {"panel", "addButton"});
      ASSERT_FALSE(t.is_null()) << "the list did not go back to its top " << saveScreen(name + "-scrolled");
      labels = eventLabels(t, "Event ");
      ASSERT_GE(labels.size(), 2u);
      const std::string top = labels[0]["text"];
      const std::string next = labels[1]["text"];
      // Where the next row stops: the top row's place when the top row goes, its own when the
      // top row is back to its height.
      const json& stop = labels[row.went == Went::Deleted ? 0 : 1]["geometry"];
      const std::string x = std::to_string(pencilX);
      const std::string y = std::to_string(stop["y"].get<int>() + pencilDy);
      t = openWithPencil(top);
      ASSERT_FALSE(t.is_null()) << "the pencil of " << top << " opened no editor " << saveScreen(name + "-top");
      ASSERT_EQ(textOf(t, "eventNameTextField"), top);
      const std::string after = std::to_string(row.after / 1000.0);
      // Delete, or Cancel: the editor goes the moment the button is clicked.
      const auto button = nodeWithId(t, row.went == Went::Deleted ? "deleteButton" : "cancelButton");
      ASSERT_TRUE(button) << "no button to close the editor with " << saveScreen(name + "-no-button");
      const json& g = (*button)["geometry"];
      ASSERT_EQ(runCommand({"xdotool", "mousemove", std::to_string(g["x"].get<int>() + g["width"].get<int>() / 2),
                            std::to_string(g["y"].get<int>() + g["height"].get<int>() / 2), "click", "1", "sleep",
                            after, "mousemove", x, y, "click", "1"}),
                0)
          << "xdotool failed";
      ++played;
      t = client.waitFor(
          [&](const json& t) {
            return textOf(t, "eventNameTextField") == next && keysIn(t, "eventNameTextField") &&
                   !t.value("listAnimating", true);
          },
          5);
      if (t.is_null()) {
        t = client.tree();
        lost.push_back(std::string(row.label) + ", round " + std::to_string(round) + ": " +
                       (nodeWithId(t, "eventNameTextField")
                            ? "the editor open is \"" + textOf(t, "eventNameTextField") + "\""
                            : "no editor opened") +
                       " " + saveScreen(name + "-lost"));
      }
      // Whichever editor is open goes, unchanged, with Cancel.
      if (auto cancel = nodeWithId(t, "cancelButton")) ASSERT_TRUE(clickNode(*cancel));
    }
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << played
                            << " clicks on the pencil of a row sliding into a gone editor's place opened nothing:\n"
                            << listed(lost);
}

// Each store event in a test of its own (they run side by side), its moments one after the other.
TEST_F(ZorvelEditorAgainstTheStore, ACopyRenamedOverTheDataFile) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  row(StoreMeets::kCopyRenamedOver, Moment::kBeforeTheEditor, "renamed-before");
  row(StoreMeets::kCopyRenamedOver, Moment::kWhileTyping, "renamed-typing");
  row(StoreMeets::kCopyRenamedOver, Moment::kRightAfterOpening, "renamed-after-plus");
}

TEST_F(ZorvelEditorAgainstTheStore, ACopyWrittenOverTheDataFileInPlace) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  row(StoreMeets::kCopyWrittenOver, Moment::kBeforeTheEditor, "written-before");
  row(StoreMeets::kCopyWrittenOver, Moment::kWhileTyping, "written-typing");
  row(StoreMeets::kCopyWrittenOver, Moment::kRightAfterOpening, "written-after-plus");
}

TEST_F(ZorvelEditorAgainstTheStore, TheDataFolderMoved) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  row(StoreMeets::kFolderMoved, Moment::kBeforeTheEditor, "moved-before");
  row(StoreMeets::kFolderMoved, Moment::kWhileTyping, "moved-typing");
  row(StoreMeets::kFolderMoved, Moment::kRightAfterOpening, "moved-after-plus");
}

// "+" refused (the data folder moved first): the editor opens on the first refusal, every key from
// the first lands in it.
TEST_F(ZorvelEditorAgainstTheStore, ARefusedAdd) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  row(StoreMeets::kRefusedAdd, Moment::kBeforeTheEditor, "refused-add-before");
  row(StoreMeets::kRefusedAdd, Moment::kRightAfterOpening, "refused-add-after-plus");
}

TEST_F(ZorvelEditorAgainstTheStore, ARefusedEdit) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  row(StoreMeets::kRefusedEdit, Moment::kBeforeTheEditor, "refused-edit-before");
  row(StoreMeets::kRefusedEdit, Moment::kRightAfterOpening, "refused-edit-after-pencil");
}

TEST_F(ZorvelEditorAgainstTheStore, TheDiskFull) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  row(StoreMeets::kDiskFull, Moment::kBeforeTheEditor, "full-before");
  row(StoreMeets::kDiskFull, Moment::kWhileTyping, "full-typing");
  row(StoreMeets::kDiskFull, Moment::kRightAfterOpening, "full-after-plus");
}

TEST_F(ZorvelEditorAgainstTheStore, DamageWrittenIntoTheDataFile) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  row(StoreMeets::kDamaged, Moment::kBeforeTheEditor, "damaged-before");
  row(StoreMeets::kDamaged, Moment::kWhileTyping, "damaged-typing");
  row(StoreMeets::kDamaged, Moment::kRightAfterOpening, "damaged-after-plus");
}

// The new event saved over the damage (into a row of its own where its first row does not read)
// ends its edit for good: the next start, which sets the damaged file aside and carries what reads
// of it into a new one, opens no editor for the row left behind.
TEST_F(ZorvelEditorAgainstTheStore, DamageWrittenIntoTheDataFileThenSavedAndStartedAgain) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  row(StoreMeets::kDamaged, Moment::kBeforeTheEditor, "damaged-before-start-again", true);
  row(StoreMeets::kDamaged, Moment::kRightAfterOpening, "damaged-after-plus-start-again", true);
}

// ---- A drop the store refuses ----

// The shown labels whose text holds `part`.
std::vector<json> labelsHolding(const json& t, const std::string& part) {
  std::vector<json> found;
  findNode(t["windows"], [&](const json& n) {
    const std::string told = n.value("fullText", n.value("text", ""));
    if (n.value("type", "") == "GtkLabel" && n.value("visible", false) && n.contains("geometry") &&
        told.find(part) != std::string::npos)
      found.push_back(n);
    return false;
  });
  return found;
}

// The editors' name fields in the panel, shown or scrolled out of sight (each is an editor taking
// keys and Save).
int namesShown(const json& t) {
  int count = 0;
  findNode(t["windows"], [&](const json& n) {
    count += n.value("id", "") == "eventNameTextField" && n.value("visible", false) && n.contains("geometry");
    return false;
  });
  return count;
}

// An editor holding what was typed and kept by the store (its draft too), the data folder then
// moved away, and the edit dropped: "+" (a new event's editor, an event's opened with its pencil)
// or Escape, each answered Ok in the unsaved-data question. The store refuses the drop, so the
// editor stays, alone, with what was typed, and says why above its buttons ("+" used to open a new
// editor above it, the dropped one left below, out of sight, still taking keys and Save, and only a
// banner of the new event told anything). Every Escape in that editor asks at once (the first used
// to take the refusal's line away and nothing more), Cancel keeps the line; in a pencil's editor
// whose date field holds text that is no date (told as the keys left it with Tab), the same. With
// the folder back, Escape's Ok drops the edit: nothing of it is stored.
TEST_F(ZorvelEditor, AnEditorWhoseDropTheStoreRefusesStaysAloneAndEveryEscapeAsks) {
  struct Case {
    const char* label;
    const char* pencil;  // the stored event whose pencil opens the editor; none: "+"
    const char* typed;   // typed into its name
    const char* date;    // typed into its date field, then Tab (none: the date is left)
    const char* drop;    // what drops the edit with the folder away: "+" or "Escape" (none: nothing)
    const char* said;    // what the editor says (of the refused drop, of the date)
  };
  const Case cases[] = {
      {"\"+\" over a new event", nullptr, "Stored first", nullptr, "+", "The new event was not added"},
      {"\"+\" over an edit", "Ev01 dentist", " edited", nullptr, "+", "The new event was not added"},
      {"Escape over a new event", nullptr, "Stored then discarded", nullptr, "Escape", "The event was not deleted"},
      {"a date that is no date in an edit", "Ev01 dentist", "", "31 Febr 2026", nullptr, "This is not a date"},
  };
  // One row: a program of its own (a row stopped short leaves the next rows their own start).
  auto row = [&](const Case& c) {
    const std::string tag = std::string("refused-drop-") + std::to_string(&c - cases);
    const fs::path root = dir.path() / tag;
    const fs::path folder = root / "data" / "zorvel";
    const fs::path moved = root / "data" / "zorvel-moved";
    ASSERT_NO_FATAL_FAILURE(storeEvents(
        root, {makeEvent(ZRVEventStateActive, programStart().addingTimeInterval(40 * kDay), "Ev01 dentist")}));
    ASSERT_NO_FATAL_FAILURE(start(root));
    json t = c.pencil ? openWithPencil(c.pencil) : addEvent();
    ASSERT_FALSE(t.is_null()) << "no editor " << saveScreen(tag + "-no-editor");
    const std::string name = std::string(c.pencil ? c.pencil : "") + c.typed;
    if (*c.typed) {
      ASSERT_TRUE(pointAt(*nodeWithId(t, "eventNameTextField")) && typeText(c.typed));
      t = client.waitFor([&](const json& t) { return textOf(t, "eventNameTextField") == name; }, 10);
      ASSERT_FALSE(t.is_null()) << "the name is \"" << textOf(client.tree(), "eventNameTextField") << "\"";
    }
    if (c.date) {
      ASSERT_TRUE(clickNode(*nodeWithId(t, "eventDatePicker")) && pressKeys("ctrl+a") && typeText(c.date) &&
                  pressKeys("Tab"));
      t = client.waitFor([&](const json& t) { return !labelsHolding(t, c.said).empty(); }, 10);
      ASSERT_FALSE(t.is_null()) << "the date's refusal is not told " << saveScreen(tag + "-date");
    }
    const std::string screen = saveScreen(tag + "-typed");
    if (c.drop) {
      // The draft kept in the store (a moment after the last key), then the folder away.
      std::this_thread::sleep_for(std::chrono::duration<double>(1.5 * kProgramSlowdown));
      fs::rename(folder, moved);
      if (std::string(c.drop) == "+")
        ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
      else
        ASSERT_TRUE(pointAt(*nodeWithId(t, "eventNameTextField")) && pressKeys("Escape"));
      t = client.waitForSettled(questionShown, {});
      ASSERT_FALSE(t.is_null()) << c.drop << " did not ask " << saveScreen(tag + "-asks");
      ASSERT_TRUE(clickNode(*inQuestion(t, "Ok")));
      t = client.waitForSettled(
          [&](const json& t) {
            return !t.value("alert", true) && !t.value("listAnimating", true) &&
                   (!labelsHolding(t, c.said).empty() || namesShown(t) > 1);
          },
          {"panel", "eventNameTextField"}, 15);
      const std::string refused = saveScreen(tag + "-refused");
      ASSERT_FALSE(t.is_null()) << "the drop was answered nowhere " << refused << "\n" << client.tree().dump();
      EXPECT_EQ(namesShown(t), 1) << "not one editor " << refused;
      ASSERT_FALSE(labelsHolding(t, c.said).empty())
          << "the editor does not say \"" << c.said << "\" " << refused << "\n"
          << client.tree().dump();
      EXPECT_EQ(textOf(t, "eventNameTextField"), name) << refused;
      const std::string said =
          labelsHolding(t, c.said)[0].value("fullText", labelsHolding(t, c.said)[0].value("text", ""));
      EXPECT_NE(said.find(ZRVFolderMovedReason), std::string::npos) << said;
      EXPECT_TRUE(labelsHolding(t, "The new event is open for editing").empty())
          << "told of a new event that is not open " << refused;
      // The keys are in the name of the editor that stayed.
      ASSERT_TRUE(pointAt(*nodeWithId(t, "eventNameTextField")) && typeText("!"));
      t = client.waitFor(
          [&](const json& t) { return namesShown(t) == 1 && textOf(t, "eventNameTextField") == name + "!"; }, 10);
      ASSERT_FALSE(t.is_null()) << "the name is \"" << textOf(client.tree(), "eventNameTextField") << "\" "
                                << saveScreen(tag + "-typed-after");
    }
    // Escape asks at once, and Cancel keeps the editor with what it says.
    const std::size_t linesBefore = labelsHolding(t, c.said).size();
    ASSERT_TRUE(pointAt(*nodeWithId(t, "eventNameTextField")) && pressKeys("Escape"));
    t = client.waitForSettled(questionShown, {}, 5);
    ASSERT_FALSE(t.is_null()) << "the first Escape did not ask " << screen << " " << saveScreen(tag + "-escape") << "\n"
                              << client.tree().dump();
    ASSERT_TRUE(clickNode(*inQuestion(t, "Cancel")));
    t = client.waitFor(
        [&](const json& t) {
          return !t.value("alert", true) && namesShown(t) == 1 && labelsHolding(t, c.said).size() == linesBefore;
        },
        10);
    ASSERT_FALSE(t.is_null()) << "Cancel did not keep the editor as it was " << saveScreen(tag + "-cancelled") << "\n"
                              << client.tree().dump();
    // The folder back, Escape's Ok drops the edit.
    if (fs::exists(moved)) fs::rename(moved, folder);
    ASSERT_TRUE(pointAt(*nodeWithId(t, "eventNameTextField")) && pressKeys("Escape"));
    t = client.waitForSettled(questionShown, {}, 5);
    ASSERT_FALSE(t.is_null()) << "Escape did not ask " << saveScreen(tag + "-escape-back");
    ASSERT_TRUE(clickNode(*inQuestion(t, "Ok")));
    t = client.waitForSettled(
        [](const json& t) { return panelShown(t) && namesShown(t) == 0 && !t.value("alert", true); },
        {"panel", "addButton"});
    ASSERT_FALSE(t.is_null()) << "Ok did not drop the edit " << saveScreen(tag + "-dropped") << "\n"
                              << client.tree().dump();
    zorvel->terminate();
    ASSERT_TRUE(zorvel->waitForExit(10)) << "the program did not end";
    zorvel.reset();
    std::vector<std::shared_ptr<ZRVEvent>> stored;
    ASSERT_NO_FATAL_FAILURE(stored = eventsStored(root));
    ASSERT_EQ(stored.size(), 1u) << "an event of the edit dropped is stored";
    EXPECT_EQ(stored[0]->name(), "Ev01 dentist");
    EXPECT_EQ(stored[0]->state(), ZRVEventStateActive);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    row(c);
    zorvel.reset();
  }
}

// An editor the store never took (the data folder moved away before "+" or the pencil) dropped with
// Escape and Ok: the banner saying it is open for editing goes with it (it used to stay, telling of
// an editor no longer there).
TEST_F(ZorvelEditor, TheNoticeOfAnEditorTheStoreDidNotTakeGoesWithIt) {
  struct Case {
    const char* label;
    const char* pencil;  // the stored event whose pencil opens the editor; none: "+"
    const char* told;    // the notice of the refusal
  };
  const Case cases[] = {
      {"a new event", nullptr, "The new event is open for editing, but it is not stored"},
      {"an edit", "Ev01 dentist", "The event is open for editing, but its changes are not stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tag = std::string("unstored-drop-") + std::to_string(&c - cases);
    const fs::path root = dir.path() / tag;
    ASSERT_NO_FATAL_FAILURE(storeEvents(
        root, {makeEvent(ZRVEventStateActive, programStart().addingTimeInterval(40 * kDay), "Ev01 dentist")}));
    ASSERT_NO_FATAL_FAILURE(start(root));
    fs::rename(root / "data" / "zorvel", root / "data" / "zorvel-moved");
    json t = c.pencil ? openWithPencil(c.pencil) : addEvent();
    ASSERT_FALSE(t.is_null()) << "no editor " << saveScreen(tag + "-no-editor");
    ASSERT_TRUE(pointAt(*nodeWithId(t, "eventNameTextField")) && typeText(" typed"));
    t = client.waitFor([&](const json& t) { return !labelsHolding(t, c.told).empty(); }, 15);
    ASSERT_FALSE(t.is_null()) << "not told \"" << c.told << "\" " << saveScreen(tag + "-told") << "\n"
                              << client.tree().dump();
    ASSERT_TRUE(pointAt(*nodeWithId(t, "eventNameTextField")) && pressKeys("Escape"));
    t = client.waitForSettled(questionShown, {}, 5);
    ASSERT_FALSE(t.is_null()) << "Escape did not ask " << saveScreen(tag + "-escape");
    ASSERT_TRUE(clickNode(*inQuestion(t, "Ok")));
    t = client.waitForSettled(
        [](const json& t) { return panelShown(t) && namesShown(t) == 0 && !t.value("alert", true); },
        {"panel", "addButton"});
    ASSERT_FALSE(t.is_null()) << "Ok did not drop the editor " << saveScreen(tag + "-dropped");
    t = client.waitFor([&](const json& t) { return labelsHolding(t, c.told).empty(); }, 10);
    EXPECT_FALSE(t.is_null()) << "\"" << c.told << "\" stays up with no editor open " << saveScreen(tag + "-after")
                              << "\n"
                              << client.tree().dump();
    zorvel.reset();
  }
}

}  // namespace

// The other rows dim as an editor opens, and a click on one of them does nothing, also while the
// dim still fades in: the pencil of the row above took such a click for 0.3 s and opened that
// event's editor in place of the one just opened, dropping what had been typed there unasked.
TEST_F(ZorvelEditor, APencilClickedAsItsRowDimsLeavesTheEditorJustOpened) {
  BackgroundProcess openbox({"openbox"}, log("openbox"));
  const fs::path root = dir.path() / "dims";
  ASSERT_NO_FATAL_FAILURE(storeEvents(root, eventsAMonthAhead(4)));
  ASSERT_NO_FATAL_FAILURE(start(root));
  struct Row {
    const char* label;
    int after;  // ms from the letters typed into the new editor to the click on the top row's pencil
  };
  const Row rows[] = {{"a click right after the letters (0.05 s)", 50}, {"a click as the dim ends (0.2 s)", 200}};
  // The panel tall enough for the top row and an editor under it, none scrolled away.
  json t = client.waitForSettled(panelShown, {"panel", "addButton"});
  ASSERT_EQ(runCommand({"xdotool", "getactivewindow", "windowsize", "--sync", "375", "600"}), 0);
  t = client.waitForSettled(
      [](const json& t) {
        const auto list = nodeWithId(t, "scrollView");
        return panelShown(t) && list && (*list)["geometry"]["height"].get<int>() > 450;
      },
      {"panel", "addButton"});
  ASSERT_FALSE(t.is_null()) << "the panel did not grow " << saveScreen("dims-small");
  // Where a row's pencil lies against its name: shown over the top row at rest.
  std::vector<json> labels = eventLabels(t, "Event ");
  ASSERT_GE(labels.size(), 2u);
  ASSERT_TRUE(pointAt(labels[0]));
  auto pencilBy = [&](const json& t, const json& name) {
    return findNode(t["windows"], [&](const json& n) {
      if (n.value("id", "") != "actionButton" || !n.value("visible", false) || !n.contains("geometry") ||
          n.contains("opacity"))
        return false;
      const int middle = n["geometry"]["y"].get<int>() + n["geometry"]["height"].get<int>() / 2;
      return std::abs(middle - name["geometry"]["y"].get<int>()) < 20;
    });
  };
  t = client.waitFor([&](const json& t) { return pencilBy(t, labels[0]).has_value(); });
  ASSERT_FALSE(t.is_null()) << "no pencil over the top row " << saveScreen("dims-no-pencil");
  const json p = (*pencilBy(t, labels[0]))["geometry"];
  const int pencilX = p["x"].get<int>() + p["width"].get<int>() / 2;
  const int pencilDy = p["y"].get<int>() + p["height"].get<int>() / 2 - labels[0]["geometry"]["y"].get<int>();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string name = "dims-" + std::to_string(&row - rows);
    t = client.waitForSettled(
        [](const json& t) {
          return panelShown(t) && !nodeWithId(t, "eventNameTextField") && !t.value("alert", true) &&
                 !t.value("listAnimating", true);
        },
        {"panel", "addButton"});
    ASSERT_FALSE(t.is_null()) << "the last editor did not go " << saveScreen(name + "-open");
    labels = eventLabels(t, "Event ");
    ASSERT_GE(labels.size(), 2u);
    const std::string top = labels[0]["text"];
    const std::string second = labels[1]["text"];
    const std::string x = std::to_string(pencilX);
    const std::string secondY = std::to_string(labels[1]["geometry"]["y"].get<int>() + pencilDy);
    const std::string topY = std::to_string(labels[0]["geometry"]["y"].get<int>() + pencilDy);
    // The second row's pencil (shown once the pointer is over it), two letters, then the top row's.
    ASSERT_EQ(
        runCommand({"xdotool", "mousemove", x, secondY, "sleep", "0.5", "click", "1", "type", "--delay", "30", "ab"}),
        0)
        << "xdotool failed";
    ASSERT_EQ(runCommand({"xdotool", "sleep", std::to_string(row.after / 1000.0), "mousemove", x, topY, "click", "1"}),
              0)
        << "xdotool failed";
    t = client.waitForSettled([](const json& t) { return !t.value("listAnimating", true); }, {"panel", "addButton"});
    const std::string shot = saveScreen(name);
    EXPECT_EQ(textOf(t, "eventNameTextField"), second + "ab")
        << "the editor just opened went, or lost letters " << shot;
    EXPECT_FALSE(t.value("alert", false)) << shot;
    // Kept.
    const auto save = nodeWithId(t, "acceptButton");
    ASSERT_TRUE(save) << shot;
    ASSERT_TRUE(clickNode(*save));
    EXPECT_FALSE(
        client.waitFor([&](const json& t) { return nodeWithText(t, second + "ab", "GtkLabel").has_value(); }).is_null())
        << "what was typed was not saved " << saveScreen(name + "-saved");
    EXPECT_TRUE(nodeWithText(client.tree(), top, "GtkLabel")) << "the top row changed";
  }
}
