// What the user is told, and what the kits hear, in the whole program: zorvel started as a process
// on the test's display and session bus (no status-item host: its panel is the centred window),
// looked at through its debug interface and driven with real input.
//   - a read-only data folder is told at the start, and "+" there opens the editor, whose Save says
//     what failed and on which file;
//   - a damaged data file, set aside by the store, is told once, with the place of the copy;
//   - after damage found at the start, an event is added and one edited in that run;
//   - a data file emptied beside its WAL keeps the WAL, and the events it holds are listed;
//   - becoming active, inactive and shutting down reach the analytics kit's event log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/database/damaged_file_support.h"
#include "app/database/database_test_support.h"
#include "app/shell/program/program_support.h"
#include "support/notification_server.h"
#include "support/status_item_host.h"
#include "tests/crashreporting/report_package.h"

namespace {

using nlohmann::json;
using platform::Value;
using namespace zorvel::test;
namespace fs = std::filesystem;

bool panelShown(const json& t) {
  auto button = nodeWithId(t, "addButton");
  return t.value("panel", false) && button && (*button)["geometry"].value("width", 0) > 0;
}

// A shown label whose text as told holds `part`, with that text as its "text". (A banner shows
// the paths it names by their last parts, their folders after; the tree gives what it told whole
// as the label's "fullText".)
std::optional<json> labelHolding(const json& t, const std::string& part) {
  auto told = [](const json& n) { return n.value("fullText", n.value("text", "")); };
  auto found = findNode(t["windows"], [&](const json& n) {
    return n.value("type", "") == "GtkLabel" && n.value("visible", false) && n.contains("geometry") &&
           told(n).find(part) != std::string::npos;
  });
  if (found) (*found)["text"] = told(*found);
  return found;
}

// Makes the run of a program see the folder read-only: as root, permissions alone do not stop a
// write, so the program runs without the capabilities that override them.
std::vector<std::string> readOnlyWrapper() {
  if (geteuid() != 0) return {};
  return {"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
}

void makeUnwritable(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

void makeReadOnly(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) makeUnwritable(entry.path());
  makeUnwritable(folder);
}

void makeWritable(const fs::path& folder) {
  std::error_code ignored;
  fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add, ignored);
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored))
    fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ignored);
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every event line the analytics kit wrote under `cache`, from the current logs, the compressed
// ones and the packages waiting to be sent, ordered by time: (milliseconds, name).
std::vector<std::pair<std::uint64_t, std::string>> analyticsEvents(const fs::path& cache) {
  std::vector<std::string> logs;
  std::error_code error;
  for (fs::recursive_directory_iterator it(cache, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (path.parent_path().filename() != "events" || !it->is_regular_file()) continue;
    const std::string content = fileText(path);
    if (path.extension() == ".log") {
      logs.push_back(content);
    } else if (path.extension() == ".gz") {
      if (auto plain = gunzip(content)) logs.push_back(*plain);
    } else if (path.extension() == ".multipartmime") {
      auto parts = parseMultipart(content, path.stem().string());
      if (!parts) continue;
      for (const auto& part : *parts)
        if (part.fileName)
          if (auto plain = gunzip(part.content)) logs.push_back(*plain);
    }
  }
  std::vector<std::pair<std::uint64_t, std::string>> events;
  for (const auto& log : logs) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      const auto tab = line.find('\t');
      const auto second = tab == std::string::npos ? tab : line.find('\t', tab + 1);
      if (second == std::string::npos) continue;
      events.emplace_back(std::stoull(line.substr(0, tab)), line.substr(tab + 1, second - tab - 1));
    }
  }
  std::stable_sort(events.begin(), events.end());
  return events;
}

// Presses keys with the pointer over a node of a notice.
bool pressOverNotice(const json& node, const std::string& keys) {
  const auto& g = node["geometry"];
  return runCommand({"xdotool", "mousemove", std::to_string(g["x"].get<int>() + 5),
                     std::to_string(g["y"].get<int>() + 5)}) == 0 &&
         pressKeys(keys);
}
// Answers the program's notice that shows the node's text: a click on the OK of its banner in the
// panel; a notice in a dialog of its own (a start that cannot go on) takes `keys` with the pointer
// over it.
bool answerNotice(const DebugClient& client, const json& node, const std::string& keys) {
  const json t = client.tree();
  const std::string text = node.value("text", "");
  if (!t.is_null() && bannerHolding(t, text)) return clickBannerButton(client, text);
  return pressOverNotice(node, keys);
}

// A database manager over the data folder `folder` of an instance, the program's data file in it.
ZRVDatabaseManager::Ptr managerOf(const fs::path& folder) {
  ZRVDatabaseManagerSetup setup;
  setup.directory = folder;
  setup.bundle = platform::Bundle::bundleWithInfoDictionary(
      folder, Value(platform::ValueDictionary{{"CFBundleExecutable", Value("zorvel")}}));
  platform::ErrorPtr error;
  ZRVDatabaseManager::Ptr manager = ZRVDatabaseManager::create(setup, &error);
  EXPECT_TRUE(manager) << (error ? error->description() : "");
  return manager;
}

class ZorvelFailures : public ProgramTest {
 protected:
  void TearDown() override {
    makeWritable(dir.path());
    ProgramTest::TearDown();
  }

  // One run that makes the data file and ends cleanly.
  void firstRun(const std::map<std::string, std::string>& environment) {
    ZorvelProcess zorvel(environment, log("first"));
    DebugClient client(sessionBus());
    ASSERT_FALSE(client.waitFor(panelShown, 60).is_null()) << "the panel did not open";
  }
  // Waits for the start's notice of a data folder or file that cannot be written and dismisses it;
  // `named` is what its message says, when given.
  void dismissUnwritableDataNotice(const DebugClient& client, const std::string& named = "Zorvel cannot write to") {
    json t =
        client.waitFor([](const json& t) { return nodeWithText(t, std::string(kUnwritableTitle)).has_value(); }, 60);
    const std::string screen = saveScreen("unwritable-data-notice");
    ASSERT_FALSE(t.is_null()) << "the start told nothing " << screen << "\n" << client.tree().dump();
    auto message = labelHolding(t, named);
    ASSERT_TRUE(message) << "not named: " << named << " " << screen << "\n" << t.dump();
    ASSERT_TRUE(answerNotice(client, *message, "Return"));
    ASSERT_FALSE(
        client.waitFor([](const json& t) { return !nodeWithText(t, std::string(kUnwritableTitle)); }).is_null())
        << "OK did not dismiss the notice";
  }
  static constexpr std::string_view kUnwritableTitle = "Your changes cannot be saved";
};

// "+", a name and a far date typed, Return: whether the event shows in the list (the editor gone).
// `named` is the event's name; `shot` names the screenshots.
bool addAndSave(const DebugClient& client, const std::string& named, const std::string& shot) {
  json t = client.waitForSettled(panelShown, {"addButton"}, 60);
  if (t.is_null() || !clickNode(*nodeWithId(t, "addButton"))) return false;
  t = client.waitForSettled([](const json& t) { return nodeWithId(t, "eventNameTextField").has_value(); },
                            {"panel", "eventNameTextField", "eventDatePicker"});
  if (t.is_null()) {
    ADD_FAILURE() << "\"+\" opened no editor " << saveScreen(shot + "-add");
    return false;
  }
  EXPECT_FALSE(nodeWithText(t, "Your change was not saved"));
  if (!clickNode(*nodeWithId(t, "eventNameTextField")) || !typeText(named)) return false;
  // (The click opens the calendar: Return takes the date typed and closes it, the next one saves;
  // so below.)
  if (!clickNode(*nodeWithId(t, "eventDatePicker")) || !pressKeys("ctrl+a") || !typeText("2041-04-02") ||
      !pressKeys("Return") || !pressKeys("Return"))
    return false;
  t = client.waitFor([&](const json& t) {
    return !nodeWithId(t, "eventNameTextField") && nodeWithText(t, named, "GtkLabel").has_value();
  });
  if (t.is_null()) ADD_FAILURE() << "not saved " << saveScreen(shot + "-save") << "\n" << client.tree().dump();
  return !t.is_null();
}

// The editor a run left open, back at the next start with what was typed (the name `named`), saved
// with Return in its name: whether the event then shows in the list (the editor gone).
bool saveReopened(const DebugClient& client, const std::string& named, const std::string& shot) {
  json t = client.waitForSettled(
      [&](const json& t) {
        auto field = nodeWithId(t, "eventNameTextField");
        return field && field->value("text", "") == named && !t.value("listAnimating", true);
      },
      {"panel", "eventNameTextField"}, 60);
  if (t.is_null()) {
    ADD_FAILURE() << "the editor left open did not come back with \"" << named << "\" " << saveScreen(shot + "-back")
                  << "\n"
                  << client.tree().dump();
    return false;
  }
  if (!clickNode(*nodeWithId(t, "eventNameTextField")) || !pressKeys("Return")) return false;
  t = client.waitFor([&](const json& t) {
    return !nodeWithId(t, "eventNameTextField") && nodeWithText(t, named, "GtkLabel").has_value();
  });
  if (t.is_null()) ADD_FAILURE() << "not saved " << saveScreen(shot + "-save") << "\n" << client.tree().dump();
  return !t.is_null();
}

// Whether the data file holds an event named `named` (its archive's bytes, as SQLite gives them).
bool fileHoldsName(const fs::path& file, const std::string& named) {
  std::string hex;
  for (unsigned char ch : named) hex += {"0123456789ABCDEF"[ch >> 4], "0123456789ABCDEF"[ch & 15]};
  for (const std::string& row : fileRows(file))
    if (row.find(hex) != std::string::npos) return true;
  return false;
}

// A data folder or file that cannot be written was told only at the first change. The start says it
// once, naming what a person can make writable, and that Zorvel is to be started again then: SQLite
// keeps the file's shared memory read-only for as long as the program has the file open, so a
// change made once it can be written says so too, in the editor (it used to say the file was
// read-only); started again, the editor comes back with what was typed, and its Save stores it. A
// folder that cannot be written while the file and its WAL can is no reason to tell anything:
// changes are saved.
TEST_F(ZorvelFailures, AnUnwritableDataFolderOrFileIsToldAtTheStartAndSavedToWhenWritableAndStartedAgain) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  enum class Unwritable { Folder, File, Everything };
  const struct {
    const char* label;
    Unwritable what;
  } cases[] = {{"the data folder, its files writable", Unwritable::Folder},
               {"the data file", Unwritable::File},
               {"the data folder and all in it", Unwritable::Everything}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tag = std::to_string(int(c.what));
    const fs::path root = dir.path() / ("case" + tag);
    auto environment = programEnvironment(root);
    firstRun(environment);
    const fs::path folder = root / "data" / "zorvel";
    const fs::path file = folder / "zorvelDatabase.sqlite";
    ASSERT_TRUE(fs::exists(file));
    switch (c.what) {
      case Unwritable::Folder:
        makeUnwritable(folder);
        break;
      case Unwritable::File:
        for (const char* suffix : {"", "-wal", "-shm"})
          if (fs::exists(file.string() + suffix)) makeUnwritable(file.string() + suffix);
        break;
      case Unwritable::Everything:
        makeReadOnly(folder);
        break;
    }
    const std::string named = "Saved again " + tag;
    bool saved = false;
    {
      ZorvelProcess zorvel(environment, log("unwritable-" + tag), readOnlyWrapper());
      DebugClient client(sessionBus());
      if (c.what == Unwritable::Folder) {
        // Nothing to tell: the file and its WAL take the change.
        ASSERT_FALSE(client.waitForSettled(panelShown, {"addButton"}, 15).is_null());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_FALSE(nodeWithText(client.tree(), std::string(kUnwritableTitle))) << saveScreen("told-" + tag);
        saved = addAndSave(client, named, "unwritable-" + tag);
      } else {
        const bool isFolder = c.what == Unwritable::Everything;
        ASSERT_NO_FATAL_FAILURE(dismissUnwritableDataNotice(
            client, std::string("Zorvel cannot write to its data ") + (isFolder ? "folder" : "file") + " \"" +
                        (isFolder ? folder : file).string() +
                        "\" (it is read-only), so nothing you change can be saved until it can be written. Make it "
                        "writable, then quit Zorvel and start it again."));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(nodeWithText(client.tree(), std::string(kUnwritableTitle))) << "told twice";
        // Writable again, while Zorvel runs: SQLite keeps the file's shared memory read-only until
        // the program opens the file anew. "+" opens the editor, and its Save says so there.
        makeWritable(root / "data");
        json t = client.waitForSettled(panelShown, {"addButton"}, 60);
        ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
        t = client.waitForSettled([](const json& t) { return nodeWithId(t, "eventNameTextField").has_value(); },
                                  {"panel", "eventNameTextField", "eventDatePicker"});
        ASSERT_FALSE(t.is_null()) << "\"+\" opened no editor " << saveScreen("writable-again-add-" + tag);
        ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && typeText(named));
        ASSERT_TRUE(clickNode(*nodeWithId(t, "eventDatePicker")) && pressKeys("ctrl+a") && typeText("2041-04-02") &&
                    pressKeys("Return") && pressKeys("Return"));
        t = client.waitFor([](const json& t) { return labelHolding(t, "The event was not saved: ").has_value(); });
        const std::string screen = saveScreen("writable-again-" + tag);
        ASSERT_FALSE(t.is_null()) << "Save told nothing " << screen << "\n" << client.tree().dump();
        EXPECT_TRUE(labelHolding(t, "The event was not saved: " + std::string(ZRVRestartToWriteReason) + "."))
            << screen << "\n"
            << t.dump();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(nodeWithText(client.tree(), "Your change was not saved")) << "told in a second dialog " << screen;
      }
    }
    if (c.what != Unwritable::Folder) {
      // Started again: nothing to tell, the editor left open is back with what was typed, and its
      // Save stores it.
      ZorvelProcess zorvel(environment, log("restarted-" + tag), readOnlyWrapper());
      DebugClient client(sessionBus());
      ASSERT_FALSE(client.waitForSettled(panelShown, {"addButton"}, 15).is_null());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_FALSE(nodeWithText(client.tree(), std::string(kUnwritableTitle))) << saveScreen("restart-told-" + tag);
      saved = saveReopened(client, named, "restarted-" + tag);
    }
    EXPECT_TRUE(saved);
    EXPECT_TRUE(fileHoldsName(file, named)) << "not in the data file";
  }
}

// A read-only data folder, told at the start: "+" then opens the editor all the same (it used to
// open none and bring a second dialog), and Save says in the editor what failed, on which file and
// why, keeping what was typed; no other notice comes, and the panel stays.
TEST_F(ZorvelFailures, AddingInAReadOnlyDataFolderShowsWhatFailedAndWhere) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const fs::path root = dir.path() / "one";
  auto environment = programEnvironment(root);
  firstRun(environment);
  const fs::path file = root / "data" / "zorvel" / "zorvelDatabase.sqlite";
  ASSERT_TRUE(fs::exists(file));
  makeReadOnly(root / "data");

  ZorvelProcess zorvel(environment, log("read-only"), readOnlyWrapper());
  DebugClient client(sessionBus());
  json t = client.waitForSettled(panelShown, {"addButton"}, 60);
  ASSERT_FALSE(t.is_null()) << "the events are shown from a read-only folder";
  // The start tells it first.
  ASSERT_NO_FATAL_FAILURE(dismissUnwritableDataNotice(client));
  t = client.waitForSettled(panelShown, {"addButton"}, 60);
  ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
  t = client.waitForSettled([](const json& t) { return nodeWithId(t, "eventNameTextField").has_value(); },
                            {"panel", "eventNameTextField", "eventDatePicker"});
  ASSERT_FALSE(t.is_null()) << "\"+\" opened no editor " << saveScreen("read-only-add") << "\n" << client.tree().dump();
  EXPECT_FALSE(nodeWithText(t, "Your change was not saved")) << "told a second time";
  ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && typeText("Not saved"));
  ASSERT_TRUE(clickNode(*nodeWithId(t, "eventDatePicker")) && pressKeys("ctrl+a") && typeText("2041-04-02") &&
              pressKeys("Return") && pressKeys("Return"));
  t = client.waitFor([](const json& t) { return labelHolding(t, "The event was not saved: ").has_value(); });
  const std::string screen = saveScreen("read-only-save");
  ASSERT_FALSE(t.is_null()) << "Save told nothing " << screen << "\n" << client.tree().dump();
  const std::string text = labelHolding(t, "The event was not saved: ")->value("text", "");
  EXPECT_NE(text.find(file.string()), std::string::npos) << "where: " << text;
  EXPECT_NE(text.find("is read-only"), std::string::npos) << "why: " << text;
  EXPECT_EQ(text.find("Statement"), std::string::npos) << "no internal names: " << text;
  EXPECT_TRUE(nodeWithId(t, "eventNameTextField")) << "the editor closed " << screen;
  EXPECT_TRUE(nodeWithText(t, "Not saved")) << "what was typed is gone " << screen;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  t = client.tree();
  EXPECT_FALSE(nodeWithText(t, "Your change was not saved")) << "told in a second dialog " << screen;
  EXPECT_TRUE(panelShown(t));
  EXPECT_TRUE(zorvel.running());
  EXPECT_FALSE(fileHoldsName(file, "Not saved"));
}

TEST_F(ZorvelFailures, ADamagedDataFileSetAsideIsToldOnceWithThePlaceOfTheCopy) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const fs::path root = dir.path() / "one";
  auto environment = programEnvironment(root);
  firstRun(environment);
  const fs::path file = root / "data" / "zorvel" / "zorvelDatabase.sqlite";
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(file.string() + suffix);
  std::ofstream(file, std::ios::trunc) << std::string(8192, 'x');

  {
    ZorvelProcess zorvel(environment, log("damaged"));
    DebugClient client(sessionBus());
    json t =
        client.waitFor([](const json& t) { return nodeWithText(t, "Your data file was damaged").has_value(); }, 60);
    const std::string screen = saveScreen("damaged-file");
    ASSERT_FALSE(t.is_null()) << "nothing told of the damaged file " << screen << "\n" << client.tree().dump();
    const std::string copy = file.string() + ".0.corrupt";
    EXPECT_TRUE(fs::exists(copy));
    auto message = labelHolding(t, copy);
    ASSERT_TRUE(message) << "the place of the copy " << t.dump();
    EXPECT_TRUE(panelShown(t)) << "told over the panel";
    ASSERT_TRUE(answerNotice(client, *message, "Return"));
    ASSERT_FALSE(
        client.waitFor([](const json& t) { return !nodeWithText(t, "Your data file was damaged"); }).is_null());
  }

  // Once: the next start opens the new file and says nothing.
  ZorvelProcess zorvel(environment, log("again"));
  DebugClient client(sessionBus());
  json t = client.waitFor(panelShown, 60);
  ASSERT_FALSE(t.is_null());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(nodeWithText(client.tree(), "Your data file was damaged")) << "told again";
}

// Damage as a failing disk leaves it: 16 KiB of random bytes from 8 KiB into the file of a run
// that ended. The first start sets it aside and tells how many events came over and where the
// copy is, in one notice; the restart says nothing more. (The first start used to open the damaged
// file, show an empty list and ask for a restart, which only then recovered the events.)
TEST_F(ZorvelFailures, ADataFileDamagedBetweenRunsIsRecoveredAtTheFirstStart) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const fs::path root = dir.path() / "one";
  auto environment = programEnvironment(root);
  firstRun(environment);
  const fs::path file = root / "data" / "zorvel" / "zorvelDatabase.sqlite";
  ASSERT_GT(fs::file_size(file), 24u * 1024);
  ASSERT_EQ(runCommand({"dd", "if=/dev/urandom", "of=" + file.string(), "bs=4096", "seek=2", "count=4", "conv=notrunc",
                        "status=none"}),
            0);

  {
    ZorvelProcess zorvel(environment, log("damaged"));
    DebugClient client(sessionBus());
    json t = client.waitFor(
        [](const json& t) { return nodeWithText(t, "Your data file was damaged").has_value() && panelShown(t); }, 60);
    const std::string screen = saveScreen("damaged-recovered");
    ASSERT_FALSE(t.is_null()) << "the first start did not recover the file " << screen << "\n" << client.tree().dump();
    EXPECT_FALSE(labelHolding(t, "Quit Zorvel and start it again")) << "a restart is asked for " << screen;
    const std::string copy = file.string() + ".0.corrupt";
    EXPECT_TRUE(fs::exists(copy));
    // The runs before ended with every frame in the file: no empty WAL beside the copy, nor shared
    // memory the salvage's reading made.
    EXPECT_FALSE(fs::exists(copy + "-wal")) << "an empty WAL is kept beside the copy";
    EXPECT_FALSE(fs::exists(copy + "-shm")) << "shared memory is left beside the copy";
    auto message = labelHolding(t, copy);
    ASSERT_TRUE(message) << t.dump();
    // The first run entered no events.
    EXPECT_NE((*message).value("text", "").find("It held no events."), std::string::npos)
        << (*message).value("text", "");
    ASSERT_TRUE(answerNotice(client, *message, "Return"));
    t = client.waitFor([](const json& t) { return !nodeWithText(t, "Your data file was damaged"); });
    ASSERT_FALSE(t.is_null());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(nodeWithText(client.tree(), "Your data file is damaged")) << "the damage is told again";
  }

  // Once: the restart opens the new file and says nothing.
  ZorvelProcess zorvel(environment, log("restart"));
  DebugClient client(sessionBus());
  json t = client.waitFor(panelShown, 60);
  ASSERT_FALSE(t.is_null());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(nodeWithText(client.tree(), "Your data file was damaged")) << "told again";
  EXPECT_FALSE(nodeWithText(client.tree(), "Your data file is damaged")) << "told again";
  EXPECT_FALSE(fs::exists(file.string() + ".1.corrupt")) << "set aside twice";
}

// The date `days` from now as the editor's date field reads it ("2031-04-02").
std::string isoDateIn(int days) {
  const std::time_t when = std::time(nullptr) + std::time_t(days) * 86400;
  std::tm local = {};
  localtime_r(&when, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// The pencil that shows with the pointer over a row.
std::optional<json> shownPencil(const json& t) {
  return findNode(t["windows"], [](const json& n) {
    return n.value("id", "") == "actionButton" && n.value("visible", false) && n.contains("geometry") &&
           !n.contains("opacity");
  });
}

// A leaf page of a data file past the size the start checks (32 MiB) damaged while Zorvel was
// closed: the start meets it as the list is first read and says so ("Quit Zorvel and start it
// again"). (A smaller file is set aside at the start: see above.) From that notice on, what the user does
// goes to the file in use, with no second dialog: "+" opens the editor and the event typed there (a
// name and a date) is saved at the top of the list, an intact event's pencil opens the editor and
// its new name is saved, and the next start keeps both. Where the damaged page is the one new rows
// go to, the new event cannot be written: the editor opens all the same and says why its save is
// refused, and the edit is still saved. Before, "+" opened no editor and told "Your change was not
// saved" for the rest of the run, and a new event went among the rows of the damaged page instead
// of at the top.
TEST_F(ZorvelFailures, AfterDamageFoundAtTheStartAnEventIsAddedAndOneEditedInTheEditor) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const struct {
    const char* label;
    const char* tag;
    bool lastLeaf;  // the page new rows go to, else one in the middle of the table
  } cases[] = {{"a leaf page in the middle of the table", "middle", false},
               {"the leaf page new rows go to", "last", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path root = dir.path() / c.tag;
    auto environment = programEnvironment(root);
    firstRun(environment);
    const fs::path folder = root / "data" / "zorvel";
    const fs::path file = folder / "zorvelDatabase.sqlite";
    {
      // A row of another program's, before the events, that makes the file larger than the start
      // checks: its damage is left to the reads.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
      const int inserted = sqlite3_exec(
          db, "INSERT INTO database2 (collection, key, data) VALUES ('filler', 'filler', zeroblob(34603008));", nullptr,
          nullptr, nullptr);
      sqlite3_close(db);
      ASSERT_EQ(inserted, SQLITE_OK);
    }
    {
      // 80 events from 100 days on (every tenth with a link long enough for two overflow pages), as
      // a run that ended left them.
      ZRVDatabaseManager::Ptr manager = managerOf(folder);
      ASSERT_TRUE(manager);
      for (int i = 0; i < 80; ++i) {
        auto event = makeEvent(ZRVEventStateActive, platform::Date::now().addingTimeInterval((100.0 + i) * 86400),
                               "Stored " + std::to_string(i));
        if (i % 10 == 4) event->setLink("https://example.org/" + std::string(6000, 'l'));
        ASSERT_TRUE(manager->saveEvent(event));
      }
      manager->recordEventCount();
      DizEvozidiz::Ptr database = manager->database();
      manager.reset();
      closeDatabase(database);
    }
    // The page written over: the rows of the nearest events stay whole.
    const TablePages leaves = pagesOfTable(file, "database2", "leaf");
    ASSERT_GT(leaves.pages.size(), 6u);
    const std::int64_t page = c.lastLeaf ? *std::max_element(leaves.pages.begin(), leaves.pages.end())
                                         : leaves.pages[leaves.pages.size() / 2];
    scramble(file, (page - 1) * leaves.pageSize, leaves.pageSize);

    const std::string added = "Added after the damage";
    const std::string edited = "Edited after the damage";
    const std::string intact = "Stored 0";
    const std::string shot = std::string("damaged-at-start-") + c.tag;
    {
      ZorvelProcess zorvel(environment, log(std::string("damaged-") + c.tag));
      DebugClient client(sessionBus());
      json t = client.waitFor(
          [](const json& t) { return nodeWithText(t, "Your data file is damaged").has_value() && panelShown(t); }, 60);
      ASSERT_FALSE(t.is_null()) << "nothing told of the damage " << saveScreen(shot) << "\n" << client.tree().dump();
      auto message = labelHolding(t, "Quit Zorvel and start it again");
      ASSERT_TRUE(message) << t.dump();
      ASSERT_TRUE(answerNotice(client, *message, "Return"));
      ASSERT_FALSE(
          client.waitFor([](const json& t) { return !nodeWithText(t, "Your data file is damaged"); }).is_null());
      auto noSecondDialog = [&](const std::string& after) {
        const json now = client.tree();
        EXPECT_FALSE(nodeWithText(now, "Your change was not saved") || nodeWithText(now, "Your data file is damaged"))
            << "a second dialog after " << after << " " << saveScreen(shot + "-second-dialog") << "\n"
            << now.dump();
      };

      // "+", a name and a date before every stored event's, Return.
      t = client.waitForSettled(panelShown, {"addButton"}, 30);
      ASSERT_FALSE(t.is_null()) << "the panel did not settle after the notice " << saveScreen(shot + "-panel") << "\n"
                                << client.tree().dump();
      ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
      t = client.waitForSettled([](const json& t) { return nodeWithId(t, "eventNameTextField").has_value(); },
                                {"panel", "eventNameTextField", "eventDatePicker"});
      ASSERT_FALSE(t.is_null()) << "\"+\" opened no editor " << saveScreen(shot + "-add") << "\n"
                                << client.tree().dump();
      noSecondDialog("\"+\"");
      ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && typeText(added));
      ASSERT_TRUE(clickNode(*nodeWithId(t, "eventDatePicker")) && pressKeys("ctrl+a") && typeText(isoDateIn(50)) &&
                  pressKeys("Return") && pressKeys("Return"));
      if (c.lastLeaf) {
        // Refused, and said in the editor, which keeps what was typed; Escape (which asks at once,
        // the line going on the way) and OK drop it.
        t = client.waitFor([](const json& t) {
          return labelHolding(t, "The event was not saved: the data file is damaged.").has_value();
        });
        ASSERT_FALSE(t.is_null()) << "the editor does not say why " << saveScreen(shot + "-add-refused") << "\n"
                                  << client.tree().dump();
        saveScreen(shot + "-add-refused");
        EXPECT_TRUE(nodeWithText(t, added)) << "what was typed is gone";
        noSecondDialog("the refused save");
        ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")));
        ASSERT_TRUE(pressKeys("Escape"));
        t = client.waitFor([](const json& t) { return t.value("alert", false) && nodeWithText(t, "Ok").has_value(); });
        ASSERT_FALSE(t.is_null()) << "Escape did not ask " << saveScreen(shot + "-escape");
        ASSERT_TRUE(pressOverNotice(*nodeWithText(t, "Unsaved data warning"), "shift+Tab") && pressKeys("space"));
        ASSERT_FALSE(client.waitFor([](const json& t) { return !nodeWithId(t, "eventNameTextField"); }).is_null())
            << "the editor stayed " << saveScreen(shot + "-dropped");
      } else {
        t = client.waitFor([&](const json& t) {
          return !nodeWithId(t, "eventNameTextField") && nodeWithText(t, added, "GtkLabel").has_value();
        });
        ASSERT_FALSE(t.is_null()) << "the new event was not saved " << saveScreen(shot + "-add-save") << "\n"
                                  << client.tree().dump();
      }
      noSecondDialog("saving the new event");

      // An intact event's pencil, a new name, Return.
      t = client.waitForSettled(panelShown, {"panel", "addButton"});
      auto label = nodeWithText(t, intact, "GtkLabel");
      ASSERT_TRUE(label) << "the nearest stored event is not listed " << saveScreen(shot + "-list");
      if (!c.lastLeaf) {
        auto first = nodeWithText(t, added, "GtkLabel");
        ASSERT_TRUE(first);
        EXPECT_LT((*first)["geometry"]["y"].get<int>(), (*label)["geometry"]["y"].get<int>())
            << "the new event is not at the top " << saveScreen(shot + "-order");
      }
      ASSERT_EQ(runCommand({"xdotool", "mousemove", std::to_string((*label)["geometry"]["x"].get<int>() + 5),
                            std::to_string((*label)["geometry"]["y"].get<int>() + 5)}),
                0);
      t = client.waitFor([](const json& t) { return shownPencil(t).has_value(); });
      ASSERT_FALSE(t.is_null()) << "no pencil under the pointer";
      ASSERT_TRUE(clickNode(*shownPencil(t)));
      t = client.waitForSettled([](const json& t) { return nodeWithId(t, "eventNameTextField").has_value(); },
                                {"panel", "eventNameTextField"});
      ASSERT_FALSE(t.is_null()) << "the pencil opened no editor " << saveScreen(shot + "-edit") << "\n"
                                << client.tree().dump();
      noSecondDialog("the pencil");
      ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && pressKeys("ctrl+a") && typeText(edited) &&
                  pressKeys("Return"));
      t = client.waitFor([&](const json& t) {
        return !nodeWithId(t, "eventNameTextField") && nodeWithText(t, edited, "GtkLabel").has_value();
      });
      ASSERT_FALSE(t.is_null()) << "the edit was not saved " << saveScreen(shot + "-edit-save") << "\n"
                                << client.tree().dump();
      noSecondDialog("saving the edit");
      client.waitForSettled([](const json& t) { return panelShown(t) && !t.value("listAnimating", true); },
                            {"panel", "addButton"});
      saveScreen(shot + "-after");
    }

    // The next start sets the damaged file aside and keeps what was saved in the new one.
    {
      ZorvelProcess zorvel(environment, log(std::string("restart-") + c.tag));
      DebugClient client(sessionBus());
      json t =
          client.waitFor([](const json& t) { return nodeWithText(t, "Your data file was damaged").has_value(); }, 60);
      ASSERT_FALSE(t.is_null()) << "nothing told at the restart " << saveScreen(shot + "-restart") << "\n"
                                << client.tree().dump();
      auto message = labelHolding(t, "could not be read");
      ASSERT_TRUE(message) << t.dump();
      ASSERT_TRUE(answerNotice(client, *message, "Return"));
      t = client.waitFor([&](const json& t) {
        return !nodeWithText(t, "Your data file was damaged") && nodeWithText(t, edited, "GtkLabel") &&
               (c.lastLeaf || nodeWithText(t, added, "GtkLabel"));
      });
      EXPECT_FALSE(t.is_null()) << "what was saved is not listed " << saveScreen(shot + "-restart-list") << "\n"
                                << client.tree().dump();
    }
    EXPECT_EQ(fileHoldsName(file, added), !c.lastLeaf) << "the new event";
    EXPECT_TRUE(fileHoldsName(file, edited)) << "the edit is not in the data file";
    EXPECT_FALSE(fileHoldsName(file, intact)) << "the edited event kept its old name";
  }
}

// A data file emptied (": > zorvelDatabase.sqlite") beside the WAL a power cut left, whose commits
// hold the last events the file had not taken yet. SQLite deletes the WAL of an empty file when it
// first reads it: the start sets the file aside with its WAL before anything reads them, tells how
// many events came over, and lists them.
TEST_F(ZorvelFailures, AnEmptiedDataFileBesideItsWalListsTheEventsTheWalHolds) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const fs::path root = dir.path() / "one";
  auto environment = programEnvironment(root);
  firstRun(environment);
  const fs::path folder = root / "data" / "zorvel";
  const fs::path file = folder / "zorvelDatabase.sqlite";
  const std::string wal = file.string() + "-wal";
  const std::vector<std::string> names = {"Harbour trip", "Dentist", "Mum's birthday"};
  {
    // A run that adds the events and ends as a power cut ends it: a reader keeps them out of the
    // file, and the file and its WAL are taken as they are then.
    ZRVDatabaseManager::Ptr manager = managerOf(folder);
    ASSERT_TRUE(manager);
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM database2;", nullptr, nullptr, nullptr), SQLITE_OK);
    for (std::size_t i = 0; i < names.size(); ++i)
      ASSERT_TRUE(manager->saveEvent(makeEvent(
          ZRVEventStateActive, platform::Date::now().addingTimeInterval(double(i + 1) * 30 * 86400), names[i])));
    manager->recordEventCount();
    fs::copy_file(file, dir.path() / "cut-file");
    fs::copy_file(wal, dir.path() / "cut-wal");
    DizEvozidiz::Ptr database = manager->database();
    manager.reset();
    closeDatabase(database);
    sqlite3_close(reader);
    fs::copy_file(dir.path() / "cut-file", file, fs::copy_options::overwrite_existing);
    fs::copy_file(dir.path() / "cut-wal", wal, fs::copy_options::overwrite_existing);
    fs::remove(file.string() + "-shm");
  }
  const std::string walBytes = fileText(wal);
  fs::resize_file(file, 0);

  ZorvelProcess zorvel(environment, log("emptied"));
  DebugClient client(sessionBus());
  json t = client.waitFor(
      [](const json& t) { return nodeWithText(t, "Your data file was damaged").has_value() && panelShown(t); }, 60);
  const std::string screen = saveScreen("emptied-beside-wal");
  ASSERT_FALSE(t.is_null()) << "nothing told of the emptied file " << screen << "\n" << client.tree().dump();
  const std::string copy = file.string() + ".0.corrupt";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(fs::file_size(copy), 0u);
  ASSERT_TRUE(fs::exists(copy + "-wal")) << "the WAL went";
  EXPECT_TRUE(fileText(copy + "-wal") == walBytes) << "the WAL set aside is not the one the file had";
  auto message = labelHolding(t, copy);
  ASSERT_TRUE(message) << t.dump();
  const std::string said = (*message).value("text", "");
  EXPECT_NE(said.find("All 3 events came over."), std::string::npos) << said;
  EXPECT_NE(said.find("with its journal files beside it"), std::string::npos) << said;
  ASSERT_TRUE(answerNotice(client, *message, "Return"));
  t = client.waitFor(
      [&](const json& t) {
        if (nodeWithText(t, "Your data file was damaged")) return false;
        for (const std::string& name : names)
          if (!nodeWithText(t, name, "GtkLabel")) return false;
        return true;
      },
      10);
  EXPECT_FALSE(t.is_null()) << "the events the WAL holds are not listed " << saveScreen("emptied-beside-wal-list")
                            << "\n"
                            << client.tree().dump();
}

// The answer of `PRAGMA integrity_check` on the data file at `file` (its WAL with it).
std::string integrityOf(const fs::path& file) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &statement, nullptr) == SQLITE_OK)
      while (sqlite3_step(statement) == SQLITE_ROW)
        result += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) + std::string("\n");
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return result;
}

// The text of the editor's name field ("" without an editor).
std::string nameTyped(const json& t) {
  auto field = nodeWithId(t, "eventNameTextField");
  return field ? field->value("text", "") : std::string();
}

// The data folder renamed while Zorvel runs (in a file manager, say): every save used to be refused
// as if "Another file was put in place of the database file", once per save. Now the first refusal
// says what happened and what mends it; the editor stays open with what was typed and says it again
// at each later Save, without a second notice; once the folder is back where it was, the same Save
// goes through, into the data file, and the event is listed.
TEST_F(ZorvelFailures, ADataFolderRenamedWhileZorvelRunsIsToldOnceAndTheEditorKeepsWhatWasTyped) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const fs::path root = dir.path() / "one";
  auto environment = programEnvironment(root);
  firstRun(environment);
  const fs::path folder = root / "data" / "zorvel";
  const fs::path renamed = root / "data" / "zorvel renamed";
  const fs::path file = folder / "zorvelDatabase.sqlite";
  const std::string typed = "Typed while the folder was away";
  const std::string refused = "The event was not saved: " + std::string(ZRVFolderMovedReason) + ".";

  ZorvelProcess zorvel(environment, log("folder-renamed"));
  DebugClient client(sessionBus());
  json t = client.waitForSettled(panelShown, {"addButton"}, 60);
  ASSERT_FALSE(t.is_null()) << "the panel did not open";
  ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
  t = client.waitForSettled([](const json& t) { return nodeWithId(t, "eventNameTextField").has_value(); },
                            {"panel", "eventNameTextField", "eventDatePicker"});
  ASSERT_FALSE(t.is_null()) << "\"+\" opened no editor " << saveScreen("folder-renamed-add");
  ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && typeText(typed));
  ASSERT_TRUE(clickNode(*nodeWithId(t, "eventDatePicker")) && pressKeys("ctrl+a") && typeText("2041-04-02") &&
              pressKeys("Return"));
  fs::rename(folder, renamed);
  ASSERT_TRUE(pressKeys("Return"));

  // Told once, with the reason and what mends it.
  t = client.waitFor([](const json& t) { return nodeWithText(t, "Your change was not saved").has_value(); }, 60);
  std::string screen = saveScreen("folder-renamed-told");
  ASSERT_FALSE(t.is_null()) << "the refusal is not told " << screen << "\n" << client.tree().dump();
  auto message = labelHolding(t, std::string(ZRVFolderMovedSentence));
  ASSERT_TRUE(message) << screen << "\n" << t.dump();
  const std::string said = (*message).value("text", "");
  // Told by the Save, or by the change the editor kept a moment before it where that met the move
  // first: once either way.
  const std::string unkept =
      "The event is open for editing, but its changes are not stored: " + std::string(ZRVFolderMovedReason) + ".";
  EXPECT_TRUE(said.find(refused) != std::string::npos || said.find(unkept) != std::string::npos) << said;
  EXPECT_EQ(said.find("Another file"), std::string::npos) << said;
  ASSERT_TRUE(answerNotice(client, *message, "Return"));
  t = client.waitFor([](const json& t) { return !nodeWithText(t, "Your change was not saved"); });
  ASSERT_FALSE(t.is_null()) << "the notice stays";
  EXPECT_EQ(nameTyped(t), typed) << "what was typed is gone " << saveScreen("folder-renamed-after");

  // Saved again, still away: the editor says it, and no second notice comes.
  ASSERT_TRUE(clickNode(*nodeWithId(t, "acceptButton")));
  t = client.waitFor([&](const json& t) { return labelHolding(t, refused).has_value(); });
  screen = saveScreen("folder-renamed-again");
  ASSERT_FALSE(t.is_null()) << "the editor says nothing " << screen << "\n" << client.tree().dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  t = client.tree();
  EXPECT_FALSE(nodeWithText(t, "Your change was not saved")) << "told a second time " << screen;
  EXPECT_EQ(nameTyped(t), typed);
  EXPECT_FALSE(fs::exists(folder)) << "something was made at the folder's path";

  // The folder back where it was: the same Save goes through.
  fs::rename(renamed, folder);
  ASSERT_TRUE(clickNode(*nodeWithId(t, "acceptButton")));
  t = client.waitFor([&](const json& t) {
    return !nodeWithId(t, "eventNameTextField") && nodeWithText(t, typed, "GtkLabel").has_value();
  });
  ASSERT_FALSE(t.is_null()) << "not saved once the folder is back " << saveScreen("folder-renamed-back") << "\n"
                            << client.tree().dump();
  zorvel.terminate();
  ASSERT_TRUE(zorvel.waitForExit(10));
  EXPECT_TRUE(fileHoldsName(file, typed)) << "not in the data file";
  EXPECT_EQ(integrityOf(file), "ok\n");
}

// The "not saved" notice of a save refused while the data folder was away used to stay up after the
// folder came back and the same Save stored the event, saying what was no longer true. Left up
// unanswered, it now goes with the save that goes through; the keys stay where they were.
TEST_F(ZorvelFailures, TheNoticeOfASaveRefusedWhileTheFolderWasAwayGoesOnceTheEventIsSaved) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const fs::path root = dir.path() / "withdrawn";
  auto environment = programEnvironment(root);
  firstRun(environment);
  const fs::path folder = root / "data" / "zorvel";
  const fs::path moved = root / "data" / "zorvel-moved";
  const std::string typed = "Saved once the folder came back";
  const std::string notSaved = "Your change was not saved";

  ZorvelProcess zorvel(environment, log("withdrawn"));
  DebugClient client(sessionBus());
  json t = client.waitForSettled(panelShown, {"addButton"}, 60);
  ASSERT_FALSE(t.is_null()) << "the panel did not open";
  ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
  t = client.waitForSettled([](const json& t) { return nodeWithId(t, "eventNameTextField").has_value(); },
                            {"panel", "eventNameTextField", "eventDatePicker"});
  ASSERT_FALSE(t.is_null()) << "\"+\" opened no editor " << saveScreen("withdrawn-add");
  ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && typeText(typed));
  ASSERT_TRUE(clickNode(*nodeWithId(t, "eventDatePicker")) && pressKeys("ctrl+a") && typeText("2041-04-02") &&
              pressKeys("Return"));
  fs::rename(folder, moved);
  ASSERT_TRUE(pressKeys("Return"));
  t = client.waitFor(
      [&](const json& t) {
        return nodeWithText(t, notSaved).has_value() && labelHolding(t, std::string(ZRVFolderMovedReason)).has_value();
      },
      15);
  ASSERT_FALSE(t.is_null()) << "the refusal is not told " << saveScreen("withdrawn-told") << "\n"
                            << client.tree().dump();
  EXPECT_EQ(nameTyped(t), typed);

  // The folder back, the banner left up: the same Save goes through, and the banner goes with it
  // (or before it, with the first write once the folder is back; the panel then moves under the
  // pointer, so the Save is the Return in the date field, which still has the keys).
  fs::rename(moved, folder);
  ASSERT_TRUE(pressKeys("Return"));
  t = client.waitFor([&](const json& t) {
    return !nodeWithId(t, "eventNameTextField") && nodeWithText(t, typed, "GtkLabel").has_value();
  });
  ASSERT_FALSE(t.is_null()) << "not saved once the folder is back " << saveScreen("withdrawn-saved") << "\n"
                            << client.tree().dump();
  t = client.waitFor([&](const json& t) { return !nodeWithText(t, notSaved); }, 5);
  const std::string screen = saveScreen("withdrawn-after");
  EXPECT_FALSE(t.is_null()) << "\"" << notSaved << "\" stays up over the event saved " << screen << "\n"
                            << client.tree().dump();
  zorvel.terminate();
  ASSERT_TRUE(zorvel.waitForExit(10));
  EXPECT_TRUE(fileHoldsName(folder / "zorvelDatabase.sqlite", typed)) << "not in the data file";
}

// "+" with the data folder moved away before it: the editor opens and keeps what is typed, and Save
// stores it once the folder is back, yet the notice said "The new event was not added". It now says
// what is true: the new event is open for editing, not stored until the folder is back. Back, the
// draft dropped (Escape, Ok in the unsaved-data question): the notice of the folder's leaving goes.
// It used to stay up, its cause long gone (the drop made no write that would say the folder is back).
TEST_F(ZorvelFailures, AnAddRefusedWhileTheFolderIsAwaySaysItsEditorIsOpenAndItsNoticeGoesWithTheDraft) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const fs::path root = dir.path() / "add-away";
  auto environment = programEnvironment(root);
  firstRun(environment);
  const fs::path folder = root / "data" / "zorvel";
  const fs::path moved = root / "data" / "zorvel-moved";
  const std::string typed = "Typed with the folder away";
  const std::string notSaved = "Your change was not saved";
  const std::string opened =
      "The new event is open for editing, but it is not stored: " + std::string(ZRVFolderMovedReason) + ".";

  ZorvelProcess zorvel(environment, log("add-away"));
  DebugClient client(sessionBus());
  json t = client.waitForSettled(panelShown, {"addButton"}, 60);
  ASSERT_FALSE(t.is_null()) << "the panel did not open";
  fs::rename(folder, moved);
  ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
  t = client.waitForSettled(
      [&](const json& t) { return nodeWithId(t, "eventNameTextField").has_value() && bannerHolding(t, notSaved); },
      {"panel", "eventNameTextField", "noticeBanner"});
  std::string screen = saveScreen("add-away-told");
  ASSERT_FALSE(t.is_null()) << "no editor, or no notice " << screen << "\n" << client.tree().dump();
  auto message = labelHolding(t, std::string(ZRVFolderMovedReason));
  ASSERT_TRUE(message) << screen << "\n" << t.dump();
  const std::string said = (*message).value("text", "");
  EXPECT_TRUE(said.starts_with(opened)) << "not what is true of the editor open under it: " << said;
  EXPECT_NE(said.find(ZRVFolderMovedSentence), std::string::npos) << said;
  EXPECT_EQ(said.find("was not added"), std::string::npos) << said;
  ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && typeText(typed));
  t = client.waitFor([&](const json& t) { return nameTyped(t) == typed; }, 10);
  ASSERT_FALSE(t.is_null()) << "the name is \"" << nameTyped(client.tree()) << "\" " << saveScreen("add-away-typed");

  // The editor keeps what was typed a moment after the last key (refused, with the folder away:
  // beside it, and said by nobody, the leaving told already). Then back, and the draft dropped: the
  // notice goes with it, and so does the editor.
  std::this_thread::sleep_for(std::chrono::duration<double>(1.5 * kProgramSlowdown));
  fs::rename(moved, folder);
  ASSERT_TRUE(pressKeys("Escape"));
  t = client.waitFor([](const json& t) { return t.value("alert", false) && nodeWithText(t, "Ok").has_value(); }, 5);
  if (t.is_null()) {
    ASSERT_TRUE(pressKeys("Escape"));
    t = client.waitFor([](const json& t) { return t.value("alert", false) && nodeWithText(t, "Ok").has_value(); });
  }
  ASSERT_FALSE(t.is_null()) << "Escape did not ask " << saveScreen("add-away-escape") << "\n" << client.tree().dump();
  ASSERT_TRUE(pressOverNotice(*nodeWithText(t, "Unsaved data warning"), "shift+Tab") && pressKeys("space"));
  t = client.waitFor([](const json& t) { return !nodeWithId(t, "eventNameTextField"); });
  ASSERT_FALSE(t.is_null()) << "the editor stayed " << saveScreen("add-away-dropped");
  t = client.waitFor([&](const json& t) { return !nodeWithText(t, notSaved); }, 10);
  screen = saveScreen("add-away-after");
  EXPECT_FALSE(t.is_null()) << "\"" << notSaved << "\" stays up with the folder back and the draft dropped " << screen
                            << "\n"
                            << client.tree().dump();
  zorvel.terminate();
  ASSERT_TRUE(zorvel.waitForExit(10));
  EXPECT_FALSE(fileHoldsName(folder / "zorvelDatabase.sqlite", typed)) << "the dropped draft was stored";
}

// The data file alone, as a backup takes it: a copy without its WAL, at `copy`.
fs::path aloneAt(const fs::path& file, const fs::path& copy) {
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  return copy;
}

// The bytes of the file at `path` (empty where it does not read).
std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Quit from the tray's menu, or at the session's end: the run used to end with its last commits in
// the WAL beside the file (a backup of the file alone lacked them, and an older copy put back beside
// that WAL was read through it). Now the data file holds them alone and no frame is left beside it.
TEST_F(ZorvelFailures, QuittingLeavesEveryChangeInTheDataFileAlone) {
  NotificationServer notifications(sessionBus());
  for (const bool fromTheMenu : {true, false}) {
    const std::string label = fromTheMenu ? "menu" : "session";
    SCOPED_TRACE(fromTheMenu ? "Quit in the tray's menu" : "the session's end");
    StatusItemHost host(sessionBus());
    ASSERT_TRUE(host.ownsName());
    const fs::path root = dir.path() / label;
    auto environment = programEnvironment(root);
    ZorvelProcess zorvel(environment, log(label));
    DebugClient client(sessionBus());
    ASSERT_TRUE(pollUntil([&] { return host.lastItem() && host.lastItem()->menuRead; }, 15)) << "no item";
    ASSERT_TRUE(addAndSave(client, "Harbour trip", label));
    if (fromTheMenu)
      ASSERT_TRUE(host.clickMenu("Quit"));
    else
      zorvel.terminate();
    ASSERT_TRUE(zorvel.waitForExit(10)) << "it did not end";
    EXPECT_EQ(zorvel.exitStatus(), 0);
    const fs::path file = root / "data" / "zorvel" / "zorvelDatabase.sqlite";
    std::error_code missing;
    const std::uintmax_t walSize = fs::file_size(file.string() + "-wal", missing);
    EXPECT_TRUE(missing || walSize == 0) << walSize << " bytes of frames are left beside the data file";
    const fs::path alone = aloneAt(file, dir.path() / (label + "-alone.sqlite"));
    EXPECT_TRUE(fileHoldsName(alone, "Harbour trip")) << "the data file alone lacks the event";
    EXPECT_EQ(integrityOf(alone), "ok\n");
  }
}

// A backup of the data file alone (after a quit) put back while Zorvel is closed, after later runs
// ended by a quit, or by a kill -9 that left its last commits in the WAL: the older file used to be
// read through the WAL beside it, silently, its index then disagreeing with its table. Now the start
// tells that it holds fewer events than were counted, as for any older copy, carries into it the
// events only the journal of the run killed held, keeps nothing the file in use already holds, and
// the file reads whole.
TEST_F(ZorvelFailures, AnOlderCopyPutBackAloneIsToldAndReadsWhole) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  for (const bool killed : {false, true}) {
    const std::string label = killed ? "killed" : "quit";
    SCOPED_TRACE(killed ? "the last run killed" : "the last run quit");
    const fs::path root = dir.path() / label;
    auto environment = programEnvironment(root);
    const fs::path folder = root / "data" / "zorvel";
    const fs::path file = folder / "zorvelDatabase.sqlite";
    {
      ZorvelProcess zorvel(environment, log(label + "-first"));
      DebugClient client(sessionBus());
      ASSERT_TRUE(addAndSave(client, "Harbour trip", label + "-first"));
      zorvel.terminate();
      ASSERT_TRUE(zorvel.waitForExit(10));
    }
    const fs::path backup = aloneAt(file, dir.path() / (label + "-backup.sqlite"));
    {
      // An event with a link long enough for pages of its own.
      ZRVDatabaseManager::Ptr manager = managerOf(folder);
      ASSERT_TRUE(manager);
      auto event = makeEvent(ZRVEventStateActive, platform::Date::now().addingTimeInterval(40 * 86400), "Dentist");
      event->setLink("https://example.org/" + std::string(6000, 'l'));
      ASSERT_TRUE(manager->saveEvent(event));
      manager->recordEventCount();
      DizEvozidiz::Ptr database = manager->database();
      manager.reset();
      closeDatabase(database);
    }
    {
      ZorvelProcess zorvel(environment, log(label + "-last"));
      DebugClient client(sessionBus());
      ASSERT_TRUE(addAndSave(client, "Mum's birthday", label + "-last"));
      if (killed)
        zorvel.kill();
      else
        zorvel.terminate();
      ASSERT_TRUE(zorvel.waitForExit(10));
    }
    std::error_code missing;
    if (killed) ASSERT_GT(fs::file_size(file.string() + "-wal", missing), 32u) << "the kill left no WAL";
    // The backup put back: the data file alone.
    fs::copy_file(backup, file, fs::copy_options::overwrite_existing);

    {
      ZorvelProcess zorvel(environment, log(label + "-restored"));
      DebugClient client(sessionBus());
      json t = client.waitFor(
          [](const json& t) {
            return nodeWithText(t, "Your data file holds fewer events").has_value() && panelShown(t);
          },
          15);
      const std::string screen = saveScreen(label + "-older-copy");
      ASSERT_FALSE(t.is_null()) << "the older copy is not told " << screen << "\n" << client.tree().dump();
      auto message = labelHolding(t, "may be an older copy");
      ASSERT_TRUE(message) << t.dump();
      const std::string said = (*message).value("text", "");
      // The last save of a run killed, which only the journal held, comes over into the copy.
      EXPECT_NE(said.find(killed ? "holds 2 events where 3 were counted before"
                                 : "holds 1 event where 3 were counted before"),
                std::string::npos)
          << said;
      const std::string copy = file.string() + ".0.corrupt";
      if (killed) {
        EXPECT_NE(said.find("journal file beside it was written for another copy of the file"), std::string::npos)
            << said;
        EXPECT_NE(said.find("The event you saved last, which only that journal held, was carried into it."),
                  std::string::npos)
            << said;
        // Nothing is kept that is byte for byte the file in use, nor a journal whose rows all came over.
        EXPECT_FALSE(fs::exists(copy)) << "the file as found, which is the file in use, is kept";
        EXPECT_FALSE(fs::exists(DizEvozidiz::unmatchedWalPath(copy))) << "a journal with nothing only in it is kept";
        EXPECT_FALSE(fs::exists(copy + "-wal"));
      } else {
        EXPECT_EQ(said.find("journal"), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(copy)) << "something was set aside";
      }
      ASSERT_TRUE(answerNotice(client, *message, "Return"));
      t = client.waitFor([](const json& t) {
        return !nodeWithText(t, "Your data file holds fewer events") && nodeWithText(t, "Harbour trip", "GtkLabel");
      });
      EXPECT_FALSE(t.is_null()) << "the file's event is not listed " << client.tree().dump();
      if (!t.is_null()) EXPECT_FALSE(nodeWithText(t, "Dentist", "GtkLabel")) << "an event the file lacks is listed";
      if (killed)
        EXPECT_FALSE(
            client.waitFor([](const json& t) { return nodeWithText(t, "Mum's birthday", "GtkLabel").has_value(); })
                .is_null())
            << "the event carried from the journal is not listed";
      zorvel.terminate();
      ASSERT_TRUE(zorvel.waitForExit(10));
    }
    EXPECT_EQ(integrityOf(file), "ok\n");
    EXPECT_TRUE(fileHoldsName(file, "Harbour trip"));
    EXPECT_FALSE(fileHoldsName(file, "Dentist"));
    EXPECT_EQ(fileHoldsName(file, "Mum's birthday"), killed);
  }
}

// A file-sync tool puts another copy of the data file in place while Zorvel runs ("cp copy
// dir/.tmp && mv dir/.tmp zorvelDatabase.sqlite"): the next save used to go to the file no path
// named any more, acknowledged, and after the quit it was gone with every event the replaced file
// held. Now Zorvel says at once that the file was replaced, naming both files and their events,
// goes on with the new copy (its list, and "+" saves to it), and keeps what it held beside it.
TEST_F(ZorvelFailures, ADataFileReplacedWhileRunningIsToldAndNothingIsLost) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const fs::path root = dir.path() / "replaced";
  auto environment = programEnvironment(root);
  const fs::path folder = root / "data" / "zorvel";
  const fs::path file = folder / "zorvelDatabase.sqlite";
  {
    ZorvelProcess zorvel(environment, log("replaced-first"));
    DebugClient client(sessionBus());
    ASSERT_TRUE(addAndSave(client, "Harbour trip", "replaced-first"));
    zorvel.terminate();
    ASSERT_TRUE(zorvel.waitForExit(10));
  }
  const fs::path olderCopy = aloneAt(file, dir.path() / "replaced-older.sqlite");

  ZorvelProcess zorvel(environment, log("replaced"));
  DebugClient client(sessionBus());
  ASSERT_TRUE(addAndSave(client, "Mum's birthday", "replaced-second"));
  // The way sync tools put a file in place: written beside it, then renamed over it.
  fs::copy_file(olderCopy, folder / ".zorvelDatabase.sqlite.sync");
  fs::rename(folder / ".zorvelDatabase.sqlite.sync", file);
  json t = client.waitFor([](const json& t) { return nodeWithText(t, "Your data file was replaced").has_value(); }, 60);
  const std::string screen = saveScreen("replaced-notice");
  ASSERT_FALSE(t.is_null()) << "the replacement is not told " << screen << "\n" << client.tree().dump();
  auto message = labelHolding(t, "Another program replaced your data file");
  ASSERT_TRUE(message) << t.dump();
  const std::string said = (*message).value("text", "");
  const std::string kept = file.string() + ".0.corrupt";
  // What happened and what it means first (Zorvel goes on with the copy and kept its own; the
  // reminders of the event only the kept copy holds stop), the files after.
  EXPECT_EQ(said.find("Another program replaced your data file while Zorvel was running: Zorvel goes on with that copy "
                      "and kept what it held until then (2 events). The reminders of the event that only the kept "
                      "copy holds stop once you close this notice. That copy holds 1 event."),
            0u)
      << said;
  EXPECT_NE(said.find("Your data file is \"" + file.string() + "\"; what Zorvel held is kept as \"" + kept + "\""),
            std::string::npos)
      << said;
  ASSERT_TRUE(answerNotice(client, *message, "Return"));
  ASSERT_FALSE(client.waitFor([](const json& t) { return !nodeWithText(t, "Your data file was replaced"); }).is_null());
  // The list is the new copy's, and "+" saves to it.
  t = client.waitFor([](const json& t) {
    return nodeWithText(t, "Harbour trip", "GtkLabel") && !nodeWithText(t, "Mum's birthday", "GtkLabel");
  });
  EXPECT_FALSE(t.is_null()) << "the list is not the new copy's " << saveScreen("replaced-list") << "\n"
                            << client.tree().dump();
  ASSERT_TRUE(addAndSave(client, "Dentist", "replaced-third"));
  EXPECT_FALSE(labelHolding(client.tree(), "was not saved")) << "a save was refused";
  zorvel.terminate();
  ASSERT_TRUE(zorvel.waitForExit(10));

  // Nothing typed is lost: the file in use holds the new copy's event and the one saved since, and
  // the copy kept holds what Zorvel held when the file was replaced.
  EXPECT_EQ(integrityOf(file), "ok\n");
  EXPECT_TRUE(fileHoldsName(file, "Harbour trip"));
  EXPECT_TRUE(fileHoldsName(file, "Dentist")) << "the save after the replacement is lost";
  EXPECT_FALSE(fileHoldsName(file, "Mum's birthday"));
  EXPECT_EQ(integrityOf(fs::path(kept)), "ok\n");
  EXPECT_TRUE(fileHoldsName(fs::path(kept), "Harbour trip"));
  EXPECT_TRUE(fileHoldsName(fs::path(kept), "Mum's birthday")) << "what Zorvel held is lost";
}

// A backup copied over the data file in place (cp) while Zorvel runs: the event saved into the file
// since the backup (an earlier run's, in the file alone) used to be gone from every file, and the
// notice said a backup of the data folder may hold it. Zorvel writes it back into the copy now, and
// says so; it is listed, and in the file after the quit.
// An event the backup holds, edited and saved since it was made, used to be undone: the backup's
// older version stayed. The edit is kept as saved now, and said.
TEST_F(ZorvelFailures, AnEventABackupCopiedOverTheDataFileLacksIsWrittenBackIntoIt) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const fs::path root = dir.path() / "written-back";
  auto environment = programEnvironment(root);
  const fs::path folder = root / "data" / "zorvel";
  const fs::path file = folder / "zorvelDatabase.sqlite";
  {
    ZorvelProcess zorvel(environment, log("written-back-first"));
    DebugClient client(sessionBus());
    ASSERT_TRUE(addAndSave(client, "Harbour trip", "written-back-first"));
    zorvel.terminate();
    ASSERT_TRUE(zorvel.waitForExit(10));
  }
  const fs::path backup = aloneAt(file, dir.path() / "written-back-backup.sqlite");
  const std::string edited = "Harbour trip by ferry";
  {
    ZorvelProcess zorvel(environment, log("written-back-second"));
    DebugClient client(sessionBus());
    ASSERT_TRUE(addAndSave(client, "Mum's birthday", "written-back-second"));
    // The pencil of the event the backup holds, a new name, Return.
    json t = client.waitForSettled(panelShown, {"panel", "addButton"});
    auto label = nodeWithText(t, "Harbour trip", "GtkLabel");
    ASSERT_TRUE(label) << "the event to edit is not listed " << saveScreen("written-back-list-before");
    ASSERT_EQ(runCommand({"xdotool", "mousemove", std::to_string((*label)["geometry"]["x"].get<int>() + 5),
                          std::to_string((*label)["geometry"]["y"].get<int>() + 5)}),
              0);
    t = client.waitFor([](const json& t) { return shownPencil(t).has_value(); });
    ASSERT_FALSE(t.is_null()) << "no pencil under the pointer " << saveScreen("written-back-pencil");
    ASSERT_TRUE(clickNode(*shownPencil(t)));
    t = client.waitForSettled([](const json& t) { return nodeWithId(t, "eventNameTextField").has_value(); },
                              {"panel", "eventNameTextField"});
    ASSERT_FALSE(t.is_null()) << "the pencil opened no editor " << saveScreen("written-back-edit");
    ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && pressKeys("ctrl+a") && typeText(edited) &&
                pressKeys("Return"));
    t = client.waitFor([&](const json& t) {
      return !nodeWithId(t, "eventNameTextField") && nodeWithText(t, edited, "GtkLabel").has_value();
    });
    ASSERT_FALSE(t.is_null()) << "the edit was not saved " << saveScreen("written-back-edit-save");
    zorvel.terminate();
    ASSERT_TRUE(zorvel.waitForExit(10));
  }

  ZorvelProcess zorvel(environment, log("written-back"));
  DebugClient client(sessionBus());
  ASSERT_FALSE(client
                   .waitFor(
                       [](const json& t) {
                         return t.value("listedEventsKnown", false) && nodeWithText(t, "Mum's birthday", "GtkLabel");
                       },
                       30)
                   .is_null())
      << "the events listed were not learnt " << client.tree().dump();
  fs::copy_file(backup, file, fs::copy_options::overwrite_existing);  // cp, onto the file itself
  json t = client.waitFor([](const json& t) { return nodeWithText(t, "Your data file was replaced").has_value(); }, 60);
  const std::string screen = saveScreen("written-back-notice");
  ASSERT_FALSE(t.is_null()) << "the copy is not told " << screen << "\n" << client.tree().dump();
  auto message = labelHolding(t, "wrote another copy over your data file");
  ASSERT_TRUE(message) << t.dump();
  const std::string said = (*message).value("text", "");
  EXPECT_NE(said.find("The event Zorvel listed that the copy lacked was written back into it. The event you changed "
                      "since that copy was made was kept as you saved it. Nothing Zorvel listed is lost."),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("backup of your data folder"), std::string::npos) << said;
  ASSERT_TRUE(answerNotice(client, *message, "Return"));
  t = client.waitFor([&](const json& t) {
    return !nodeWithText(t, "Your data file was replaced") && nodeWithText(t, edited, "GtkLabel") &&
           nodeWithText(t, "Mum's birthday", "GtkLabel");
  });
  EXPECT_FALSE(t.is_null()) << "the event written back or the edit is not listed " << saveScreen("written-back-list")
                            << "\n"
                            << client.tree().dump();
  EXPECT_FALSE(nodeWithText(client.tree(), "Harbour trip", "GtkLabel")) << "the edit was undone";
  zorvel.terminate();
  ASSERT_TRUE(zorvel.waitForExit(10));

  EXPECT_EQ(integrityOf(file), "ok\n");
  EXPECT_TRUE(fileHoldsName(file, edited)) << "the edit is not in the file";
  EXPECT_TRUE(fileHoldsName(file, "Mum's birthday")) << "the event written back is not in the file";
}

// Two copies of the data file put in place one after the other while Zorvel runs, the first one's
// notice left up: that notice said how many reminders its OK stops as counted against the first
// copy ("the 3 events that only the kept copy holds") while the person read it over the second copy,
// which holds two of those events; its OK stopped the third one's reminder alone. It now says what
// its OK stops, of the file in use as it is read, and the next notice says its own.
TEST_F(ZorvelFailures, AReplacementNoticeLeftUpCountsTheRemindersOfTheFileInUseAsItIsRead) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const fs::path root = dir.path() / "copies";
  auto environment = programEnvironment(root);
  const fs::path folder = root / "data" / "zorvel";
  const fs::path file = folder / "zorvelDatabase.sqlite";
  const std::string replaced = "Your data file was replaced";
  fs::path first, second;
  {
    ZorvelProcess zorvel(environment, log("copies-first"));
    DebugClient client(sessionBus());
    ASSERT_TRUE(addAndSave(client, "Harbour trip", "copies-first"));
    zorvel.terminate();
    ASSERT_TRUE(zorvel.waitForExit(10));
    first = aloneAt(file, dir.path() / "copies-first.sqlite");
  }
  {
    ZorvelProcess zorvel(environment, log("copies-second"));
    DebugClient client(sessionBus());
    ASSERT_TRUE(addAndSave(client, "Dentist", "copies-second"));
    ASSERT_TRUE(addAndSave(client, "Piano lesson", "copies-second"));
    zorvel.terminate();
    ASSERT_TRUE(zorvel.waitForExit(10));
    second = aloneAt(file, dir.path() / "copies-second.sqlite");
  }

  ZorvelProcess zorvel(environment, log("copies"));
  DebugClient client(sessionBus());
  ASSERT_TRUE(addAndSave(client, "Mum's birthday", "copies"));
  auto putInPlace = [&](const fs::path& copy) {
    fs::copy_file(copy, folder / ".zorvelDatabase.sqlite.sync");
    fs::rename(folder / ".zorvelDatabase.sqlite.sync", file);
  };
  const std::string three = "The reminders of the 3 events that only the kept copy holds stop";
  const std::string one = "The reminders of the event that only the kept copy holds stop";
  putInPlace(first);
  json t = client.waitFor([&](const json& t) { return labelHolding(t, three).has_value(); }, 60);
  ASSERT_FALSE(t.is_null()) << "the first copy is not told " << saveScreen("copies-first-notice") << "\n"
                            << client.tree().dump();
  // The second copy, the first notice up: it says what its OK stops now.
  putInPlace(second);
  t = client.waitFor(
      [&](const json& t) { return unansweredNotices(t, replaced).size() == 2 && labelHolding(t, one).has_value(); },
      60);
  std::string screen = saveScreen("copies-first-notice-after-the-second");
  ASSERT_FALSE(t.is_null()) << "the first notice does not count against the second copy " << screen << "\n"
                            << client.tree().dump();
  EXPECT_FALSE(labelHolding(t, three)) << screen;
  auto message = labelHolding(t, one);
  ASSERT_TRUE(message);
  EXPECT_EQ((*message).value("text", "").find("Another program replaced your data file while Zorvel was running"), 0u)
      << (*message).value("text", "");
  ASSERT_TRUE(answerNotice(client, *message, "Return"));
  // The second one's: nothing of its copy stops (the first notice's OK stopped what the file lacks).
  t = client.waitFor(
      [&](const json& t) { return unansweredNotices(t, replaced).size() == 1 && bannerHolding(t, replaced); }, 30);
  screen = saveScreen("copies-second-notice");
  ASSERT_FALSE(t.is_null()) << "the second copy is not told " << screen << "\n" << client.tree().dump();
  message = labelHolding(t, "Another program replaced your data file");
  ASSERT_TRUE(message) << t.dump();
  EXPECT_EQ((*message).value("text", "").find("only the kept cop"), std::string::npos)
      << "reminders said to stop that nothing stops: " << (*message).value("text", "");
  ASSERT_TRUE(answerNotice(client, *message, "Return"));
  ASSERT_FALSE(client.waitFor([&](const json& t) { return !nodeWithText(t, replaced); }).is_null());
}

// The editor's controls a person works with, every one of which an open editor shows whole in the
// list's visible part of the panel.
constexpr const char* kEditorControls[] = {"eventNameTextField", "eventTimeHourSpinButton", "countersView",
                                           "cancelButton", "acceptButton"};

// The editor's controls not shown whole inside the panel's list (empty when all are), each with
// where it lies.
std::string editorControlsCutOff(const json& t) {
  auto list = nodeWithId(t, "scrollView");
  auto panel = nodeWithId(t, "panel");
  if (!list || !panel) return "no panel";
  const json& l = (*list)["geometry"];
  const json& p = (*panel)["geometry"];
  const int listTop = std::max(l["y"].get<int>(), p["y"].get<int>());
  const int listBottom =
      std::min(l["y"].get<int>() + l["height"].get<int>(), p["y"].get<int>() + p["height"].get<int>());
  std::string cut;
  for (const char* id : kEditorControls) {
    auto node = nodeWithId(t, id);
    if (!node) {
      cut += std::string(" ") + id + " (not shown)";
      continue;
    }
    const json& g = (*node)["geometry"];
    const int top = g["y"].get<int>(), bottom = top + g["height"].get<int>();
    if (top < listTop || bottom > listBottom)
      cut += std::string(" ") + id + " (" + std::to_string(top) + "-" + std::to_string(bottom) + ")";
  }
  if (!cut.empty())
    cut = "the list shows " + std::to_string(listTop) + "-" + std::to_string(listBottom) + " of a panel " +
          std::to_string(p["width"].get<int>()) + "x" + std::to_string(p["height"].get<int>()) + ":" + cut;
  return cut;
}

// Whether the keys are in the node with the id (or in a widget inside it).
bool keysInside(const json& t, const std::string& id) {
  auto node = nodeWithId(t, id);
  return node && findNode(*node, [](const json& n) { return n.value("focus", false); }).has_value();
}

// An open editor is seen whole, with a banner over it, whatever came first. A draft left in a "+"
// editor at a SIGTERM came back at a start whose data folder is read-only in a panel of its least
// height: the banner of that start ("Your changes cannot be saved") took the room, the editor's
// hour field was half hidden and its countdown, Cancel and Save out of sight, a click on the hour
// went to the list's strip under it, and answering the banner grew nothing. Now the panel makes
// room for the editor and the banner, at that start and when a banner comes over an open editor
// (another data file put in place), and keeps it when the banner is answered: every control lies
// in the panel's list, and a click on the hour gives it the keys.
TEST_F(ZorvelFailures, AnOpenEditorStaysWholeInThePanelUnderANoticesBanner) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const struct {
    const char* label;
    const char* tag;
    bool readOnlyStart;  // else another data file put in place while the editor is open
    const char* notice;
  } cases[] = {{"a draft back at a read-only start", "read-only-draft", true, "Your changes cannot be saved"},
               {"a banner over an open editor", "banner-over-editor", false, "Your data file was replaced"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path root = dir.path() / c.tag;
    auto environment = programEnvironment(root);
    const fs::path folder = root / "data" / "zorvel";
    const fs::path file = folder / "zorvelDatabase.sqlite";
    const auto editorOpen = [](const json& t) {
      return nodeWithId(t, "eventNameTextField").has_value() && !t.value("listAnimating", true);
    };
    const auto settled = [&](const DebugClient& client, const std::function<bool(const json&)>& shown) {
      return client.waitForSettled(shown, {"panel", "scrollView", "eventNameTextField", "acceptButton"}, 60);
    };
    fs::path copy;
    {
      ZorvelProcess zorvel(environment, log(std::string(c.tag) + "-first"));
      DebugClient client(sessionBus());
      json t = client.waitForSettled(panelShown, {"addButton"}, 60);
      ASSERT_FALSE(t.is_null()) << "the panel did not open";
      if (c.readOnlyStart) {
        ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
        t = settled(client, editorOpen);
        ASSERT_FALSE(t.is_null()) << "\"+\" opened no editor " << saveScreen(std::string(c.tag) + "-add");
        ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && typeText("Kept draft"));
        ASSERT_FALSE(client
                         .waitFor([](const json& t) {
                           return nodeWithText(t, "Kept draft").has_value() && !t.value("draftChangesNotKept", true);
                         })
                         .is_null())
            << "not typed";
      }
      zorvel.terminate();
      ASSERT_TRUE(zorvel.waitForExit(10));
    }
    if (c.readOnlyStart)
      makeReadOnly(root / "data");
    else
      copy = aloneAt(file, root / "copy.sqlite");

    ZorvelProcess zorvel(environment, log(c.tag), c.readOnlyStart ? readOnlyWrapper() : std::vector<std::string>{});
    DebugClient client(sessionBus());
    if (!c.readOnlyStart) {
      json t = client.waitForSettled(panelShown, {"addButton"}, 60);
      ASSERT_FALSE(t.is_null()) << "the panel did not open";
      ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
      t = settled(client, editorOpen);
      ASSERT_FALSE(t.is_null()) << "\"+\" opened no editor " << saveScreen(std::string(c.tag) + "-add");
      EXPECT_EQ(editorControlsCutOff(t), "") << saveScreen(std::string(c.tag) + "-editor");
      ASSERT_TRUE(clickNode(*nodeWithId(t, "eventNameTextField")) && typeText("Kept draft"));
      // Another file, not this one's copy: a copy that holds every page the data file holds is the
      // store's own, taken quietly. The file takes the new event's row once a checkpoint has run
      // after the add, which a loaded machine may delay past the last key.
      const std::string copied = bytesOf(copy);
      ASSERT_TRUE(pollUntil([&] { return bytesOf(file) != copied; }, 30))
          << "the data file still holds the bytes of its copy, with the new event's row only in its journal";
      fs::copy_file(copy, folder / ".zorvelDatabase.sqlite.sync");
      fs::rename(folder / ".zorvelDatabase.sqlite.sync", file);
    }
    json t = settled(client, [&](const json& t) {
      return editorOpen(t) && bannerHolding(t, c.notice).has_value() && nodeWithText(t, "Kept draft").has_value();
    });
    std::string shot = saveScreen(std::string(c.tag) + "-banner");
    ASSERT_FALSE(t.is_null()) << "no editor under the banner " << shot << "\n" << client.tree().dump();
    EXPECT_EQ(editorControlsCutOff(t), "") << shot;
    // A click on the hour gives it the keys.
    ASSERT_TRUE(clickNode(*nodeWithId(t, "eventTimeHourSpinButton")));
    t = client.waitFor([](const json& t) { return keysInside(t, "eventTimeHourSpinButton"); }, 5);
    EXPECT_FALSE(t.is_null()) << "the click on the hour did not reach it " << saveScreen(std::string(c.tag) + "-hour");

    // Answered: the editor stays whole.
    ASSERT_TRUE(clickBannerButton(client, c.notice));
    t = settled(client, [&](const json& t) { return editorOpen(t) && !bannerHolding(t, c.notice); });
    shot = saveScreen(std::string(c.tag) + "-answered");
    ASSERT_FALSE(t.is_null()) << "the banner stayed, or the editor went " << shot;
    EXPECT_EQ(editorControlsCutOff(t), "") << shot;
  }
}

// As a user whose data home cannot be written, with no Zorvel folder yet: the first start used to
// end with an uncaught exception (status 134) and nothing shown.
TEST_F(ZorvelFailures, AFirstStartWhoseDataFolderCannotBeMadeSaysWhyAndEnds) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const fs::path root = dir.path() / "one";
  auto environment = programEnvironment(root);
  makeUnwritable(root / "data");

  ZorvelProcess zorvel(environment, log("no-folder"), readOnlyWrapper());
  DebugClient client(sessionBus());
  json t = client.waitFor([](const json& t) { return nodeWithText(t, "Zorvel cannot start").has_value(); }, 60);
  const std::string screen = saveScreen("no-data-folder");
  ASSERT_FALSE(t.is_null()) << "nothing shown " << screen << "\n" << client.tree().dump();
  const std::string folder = (root / "data" / "zorvel").string();
  auto message = labelHolding(t, "Zorvel cannot create its data folder \"" + folder + "\": permission denied.");
  ASSERT_TRUE(message) << t.dump();
  EXPECT_TRUE(zorvel.running()) << "it waits for the user";
  ASSERT_TRUE(answerNotice(client, *message, "Return"));
  ASSERT_TRUE(zorvel.waitForExit(10)) << "it ends once the user has read why";
  EXPECT_EQ(zorvel.exitStatus(), 1) << "a clean exit that says the start failed";
  EXPECT_FALSE(fs::exists(folder));
}

// A second launch while "Zorvel cannot start" is up used to open the panel of a launch that never
// got its data file: the first instance crashed (no database) and the notice went with it.
TEST_F(ZorvelFailures, ASecondLaunchWhileTheStartFailedKeepsTheNoticeUp) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const fs::path root = dir.path() / "one";
  auto environment = programEnvironment(root);
  makeUnwritable(root / "data");

  ZorvelProcess zorvel(environment, log("no-folder"), readOnlyWrapper());
  DebugClient client(sessionBus());
  auto noticeUp = [](const json& t) { return nodeWithText(t, "Zorvel cannot start").has_value(); };
  ASSERT_FALSE(client.waitFor(noticeUp, 15).is_null()) << "nothing shown " << saveScreen("no-data-folder");

  for (int launch = 0; launch < 2; ++launch) {
    ZorvelProcess again(environment, log("again"), readOnlyWrapper());
    ASSERT_TRUE(again.waitForExit(10)) << "the second launch did not hand over to the first";
  }
  // The activations are handled by now (the dump is answered after them).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  json t = client.tree();
  ASSERT_TRUE(zorvel.running()) << "the first instance ended";
  ASSERT_FALSE(t.is_null());
  EXPECT_FALSE(t.value("panel", true)) << "a panel without a data file";
  auto message = labelHolding(t, "Zorvel cannot create its data folder");
  ASSERT_TRUE(message) << "the notice went away " << saveScreen("second-launch-on-notice") << "\n" << t.dump();
  ASSERT_TRUE(answerNotice(client, *message, "Return"));
  ASSERT_TRUE(zorvel.waitForExit(10)) << "it ends once the user has read why";
  EXPECT_EQ(zorvel.exitStatus(), 1);
}

// As after going back from a newer version of Zorvel, which bumped the store's schema version and
// ended with its last commits in the WAL: the start says so (it used to say "the data file refused
// the change") and neither the file nor its WAL is written.
TEST_F(ZorvelFailures, AFileANewerVersionWroteIsToldAtTheStartAndLeftAsItIs) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const fs::path root = dir.path() / "one";
  auto environment = programEnvironment(root);
  firstRun(environment);
  const fs::path file = root / "data" / "zorvel" / "zorvelDatabase.sqlite";
  const fs::path wal = file.string() + "-wal";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    int off = 0;
    EXPECT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "PRAGMA user_version = 9; INSERT INTO database2 (collection, key, data) VALUES "
                           "('Newer', 'k', x'00');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_TRUE(fs::exists(wal));
  const std::string fileBytes = fileText(file);
  const std::string walBytes = fileText(wal);

  ZorvelProcess zorvel(environment, log("newer"));
  DebugClient client(sessionBus());
  json t = client.waitFor([](const json& t) { return nodeWithText(t, "Zorvel cannot start").has_value(); }, 60);
  ASSERT_FALSE(t.is_null()) << "nothing shown " << saveScreen("newer-file") << "\n" << client.tree().dump();
  auto message = labelHolding(t, "Zorvel cannot open its data file \"" + file.string() +
                                     "\": a newer version of Zorvel wrote the data file, and this version leaves it "
                                     "as it is.");
  ASSERT_TRUE(message) << t.dump();
  ASSERT_TRUE(answerNotice(client, *message, "Return"));
  ASSERT_TRUE(zorvel.waitForExit(10));
  EXPECT_EQ(zorvel.exitStatus(), 1);
  EXPECT_TRUE(fileText(file) == fileBytes) << "the data file was written";
  ASSERT_TRUE(fs::exists(wal)) << "the WAL was checkpointed away";
  EXPECT_TRUE(fileText(wal) == walBytes) << "the WAL was written";
}

// Rewrites every collection of the data file in `folder` as a newer version of Zorvel stores it.
void rewriteCollectionsAsANewerVersion(const fs::path& folder) {
  ZRVDatabaseManager::Ptr manager = managerOf(folder);
  ASSERT_TRUE(manager);
  std::vector<std::shared_ptr<ZRVModelObject>> collections;
  manager->backgroundDatabaseConnection()->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    transaction.enumerateKeysAndObjectsInCollection(std::string(ZRVCollectionsCollection),
                                                    [&](const std::string&, const Value& object, bool&) {
                                                      if (auto collection = object.as<ZRVModelObject>())
                                                        collections.push_back(collection);
                                                    });
  });
  ASSERT_FALSE(collections.empty());
  ASSERT_TRUE(manager->backgroundDatabaseConnection()->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    for (const auto& collection : collections)
      t.setObject(Value(platform::make<NewerVersionOf>(collection)), *collection->uuid(), ZRVCollectionsCollection);
  }));
  DizEvozidiz::Ptr database = manager->database();
  manager.reset();
  closeDatabase(database);
}

// Going back from a newer version of Zorvel whose objects carry a newer model version: the start
// used to write this version's catalogue over them, and "+" added an event to the file. Now the
// program writes nothing to the file, and "+" says that a newer version of Zorvel wrote it.
TEST_F(ZorvelFailures, ObjectsANewerVersionWroteAreNeverWrittenOverAndAWriteSaysWhy) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const fs::path root = dir.path() / "one";
  auto environment = programEnvironment(root);
  firstRun(environment);
  const fs::path folder = root / "data" / "zorvel";
  const fs::path file = folder / "zorvelDatabase.sqlite";
  ASSERT_NO_FATAL_FAILURE(rewriteCollectionsAsANewerVersion(folder));
  const std::vector<std::string> before = fileRows(file);

  {
    ZorvelProcess zorvel(environment, log("newer-objects"));
    DebugClient client(sessionBus());
    json t = client.waitForSettled(panelShown, {"addButton"}, 60);
    ASSERT_FALSE(t.is_null()) << "the panel did not open";
    ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
    t = client.waitFor([](const json& t) { return nodeWithText(t, "Your change was not saved").has_value(); });
    const std::string screen = saveScreen("newer-objects-add");
    ASSERT_FALSE(t.is_null()) << "\"+\" told nothing " << screen << "\n" << client.tree().dump();
    auto message = labelHolding(t,
                                "The new event is open for editing, but it is not stored: a newer version of Zorvel "
                                "wrote the data file, and this version leaves it as it is.");
    ASSERT_TRUE(message) << t.dump();
    ASSERT_TRUE(answerNotice(client, *message, "Return"));
    ASSERT_FALSE(client.waitFor([](const json& t) { return !nodeWithText(t, "Your change was not saved"); }).is_null());
  }
  EXPECT_EQ(fileRows(file), before) << "the program wrote to the file";
}

// Another program holding a lock on the data file used to keep the launch waiting inside the
// store, on the main thread, with no word and no way to quit for as long as the lock lasted. The
// launch window now says why it waits, a second launch leaves it be, and the launch goes on once
// the lock goes, or Quit ends it. (This test's process is the other program: its locks stop the
// program's, never its own.)
TEST_F(ZorvelFailures, ADataFileAnotherProgramHoldsIsWaitedForVisiblyAndQuitWorks) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  struct Case {
    const char* label;
    bool wholeFileLock;  // else a write transaction
    bool quit;           // else the lock goes
  };
  for (const Case& c : {Case{"a lock on the whole file, then dropped", true, false},
                        Case{"a write transaction, and Quit", false, true}}) {
    SCOPED_TRACE(c.label);
    const fs::path root = dir.path() / (c.wholeFileLock ? "whole-file" : "transaction");
    auto environment = programEnvironment(root);
    firstRun(environment);
    const fs::path file = root / "data" / "zorvel" / "zorvelDatabase.sqlite";

    int fd = -1;
    sqlite3* db = nullptr;
    if (c.wholeFileLock) {
      fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
    } else {
      ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    auto release = [&] {
      if (fd >= 0) ::close(std::exchange(fd, -1));
      if (db) {
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(std::exchange(db, nullptr));
      }
    };

    ZorvelProcess zorvel(environment, log(std::string("locked-") + (c.quit ? "quit" : "release")));
    DebugClient client(sessionBus());
    auto waiting = [](const json& t) {
      return t.value("launchWindow", false) &&
             labelHolding(t, "Zorvel is waiting for its data file, which another program is using.").has_value();
    };
    json t = client.waitFor(waiting, 15);
    const std::string screen = saveScreen(std::string("waiting-for-data-file-") + (c.quit ? "quit" : "release"));
    if (t.is_null()) release();
    ASSERT_FALSE(t.is_null()) << "nothing said while waiting " << screen << "\n" << client.tree().dump();
    EXPECT_FALSE(t.value("panel", true));

    // It keeps waiting, and a second launch meanwhile opens nothing.
    {
      ZorvelProcess again(environment, log("again"));
      EXPECT_TRUE(again.waitForExit(10));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    t = client.tree();
    EXPECT_TRUE(!t.is_null() && waiting(t)) << "it stopped waiting " << t.dump();
    EXPECT_FALSE(t.value("panel", true)) << "a panel before the data file was free";

    if (c.quit) {
      auto quit = nodeWithId(t, "quitButton");
      EXPECT_TRUE(quit) << t.dump();
      if (quit) EXPECT_TRUE(clickNode(*quit));
      EXPECT_TRUE(zorvel.waitForExit(10)) << "Quit did not end it";
      EXPECT_EQ(zorvel.exitStatus(), 0);
      release();
    } else {
      release();
      t = client.waitFor(panelShown, 60);
      EXPECT_FALSE(t.is_null()) << "the launch did not go on once the file was free";
      if (!t.is_null()) EXPECT_FALSE(labelHolding(t, "Zorvel is waiting for its data file"));
    }
  }
}

// The data folder moved away while Zorvel was closed (renamed in a file manager, say): the next start
// used to make a new, empty folder and data file in its place without a word, and a person who then
// moved their folder back moved it into the new one. Where the last launch had its data file there,
// the start says where it looked, makes nothing, and goes on with the file once it is back; or
// makes a new one when the person asks for it (or quits, and nothing is made).
TEST_F(ZorvelFailures, ADataFolderMovedAwayWhileClosedIsToldAtTheStartAndNothingIsMadeInItsPlace) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  enum class Then { FolderBack, NewFile, Quit };
  struct Case {
    const char* label;
    Then then;
  };
  for (const Case& c : {Case{"the folder put back", Then::FolderBack}, Case{"a new data file asked for", Then::NewFile},
                        Case{"Quit", Then::Quit}}) {
    SCOPED_TRACE(c.label);
    const fs::path root = dir.path() / std::to_string(int(c.then));
    auto environment = programEnvironment(root);
    firstRun(environment);
    const fs::path folder = root / "data" / "zorvel";
    const fs::path moved = root / "data" / "zorvel-moved";
    const fs::path file = folder / "zorvelDatabase.sqlite";
    fs::rename(folder, moved);

    ZorvelProcess zorvel(environment, log(std::string("folder-moved-") + std::to_string(int(c.then))));
    DebugClient client(sessionBus());
    const std::string said = "Zorvel's data file is not at \"" + file.string() + "\"";
    auto waiting = [&](const json& t) { return t.value("launchWindow", false) && labelHolding(t, said).has_value(); };
    json t = client.waitFor(waiting, 15);
    const std::string screen = saveScreen(std::string("folder-moved-") + std::to_string(int(c.then)));
    ASSERT_FALSE(t.is_null()) << "nothing said of the missing data file " << screen << "\n" << client.tree().dump();
    EXPECT_FALSE(t.value("panel", true));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(fs::exists(folder)) << "a new data folder was made in the moved one's place";
    t = client.tree();  // where its buttons are now
    ASSERT_TRUE(!t.is_null() && waiting(t)) << "it stopped waiting " << t.dump();

    switch (c.then) {
      case Then::FolderBack:
        fs::rename(moved, folder);
        t = client.waitFor(panelShown, 60);
        EXPECT_FALSE(t.is_null()) << "the launch did not go on once the folder was back";
        EXPECT_FALSE(fs::exists(moved)) << "the folder was moved into a new one";
        break;
      case Then::NewFile: {
        auto button = nodeWithId(t, "newFileButton");
        ASSERT_TRUE(button) << t.dump();
        ASSERT_TRUE(clickNode(*button));
        t = client.waitFor(panelShown, 60);
        EXPECT_FALSE(t.is_null()) << "no panel after a new data file was asked for";
        EXPECT_TRUE(fs::exists(file)) << "no new data file";
        break;
      }
      case Then::Quit: {
        auto quit = nodeWithId(t, "quitButton");
        ASSERT_TRUE(quit) << t.dump();
        ASSERT_TRUE(clickNode(*quit));
        EXPECT_TRUE(zorvel.waitForExit(10)) << "Quit did not end it";
        EXPECT_EQ(zorvel.exitStatus(), 0);
        EXPECT_FALSE(fs::exists(folder)) << "Quit left a new data folder";
        break;
      }
    }
  }
}

TEST_F(ZorvelFailures, BecomingActiveInactiveAndShuttingDownReachTheAnalyticsEventLog) {
  StatusItemHost noHost(sessionBus(), false);
  NotificationServer notifications(sessionBus());
  const fs::path root = dir.path() / "one";
  auto environment = programEnvironment(root);
  {
    ZorvelProcess zorvel(environment, log("one"));
    DebugClient client(sessionBus());
    json t = client.waitForSettled(panelShown, {"addButton"}, 60);
    ASSERT_FALSE(t.is_null());
    // The panel has the focus (the pointer over it: there is no window manager).
    ASSERT_TRUE(clickNode(*nodeWithId(t, "addButton")));
    ASSERT_FALSE(
        client.waitFor([](const json& t) { return nodeWithId(t, "eventNameTextField").has_value(); }).is_null());
    ASSERT_TRUE(pressKeys("Escape"));
    ASSERT_FALSE(client.waitFor([](const json& t) { return !nodeWithId(t, "eventNameTextField"); }).is_null());
    auto names = [&] {
      std::vector<std::string> lifecycle;
      for (const auto& [time, name] : analyticsEvents(root / "cache"))
        if (name.starts_with("app_became") || name == "app_terminated") lifecycle.push_back(name);
      return lifecycle;
    };
    ASSERT_TRUE(pollUntil([&] { return !names().empty(); }, 10)) << "no activation recorded";
    EXPECT_EQ(names().front(), "app_became_active");
    // A click on the desktop closes the panel: the application is no longer active.
    ASSERT_TRUE(clickAt(40, 1000));
    ASSERT_FALSE(client.waitFor([](const json& t) { return !t.value("panel", true); }).is_null());
    ASSERT_TRUE(pollUntil([&] { return names().back() == "app_became_inactive"; }, 10))
        << "no resignation recorded: " << ::testing::PrintToString(names());
  }
  // Ended (SIGTERM, as at the session's end): the shutdown is the last lifecycle event, written
  // before the program ended.
  std::vector<std::string> lifecycle;
  for (const auto& [time, name] : analyticsEvents(root / "cache"))
    if (name.starts_with("app_became") || name == "app_terminated") lifecycle.push_back(name);
  ASSERT_GE(lifecycle.size(), 3u) << ::testing::PrintToString(lifecycle);
  EXPECT_EQ(lifecycle.back(), "app_terminated");
  for (std::size_t i = 1; i + 1 < lifecycle.size(); ++i)
    EXPECT_NE(lifecycle[i], lifecycle[i - 1])
        << "active and inactive alternate: " << ::testing::PrintToString(lifecycle);
}

}  // namespace
