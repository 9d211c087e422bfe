// The application over a data file damaged between two runs, one kind of damage per row (one test
// each): 200 events entered through the database manager, their reminders scheduled by the running
// application, the application ended (or cut off as by a power cut, the file, its WAL and what is
// kept beside them as they were then), one page of the file (or part of its WAL) overwritten, the
// file cut short or emptied (alone, or beside a WAL that holds what the file lacks), and the
// application started again (and, where the damage is only met by a read, once more, after the run
// that met it went on writing or not: deleting events, or adding one and editing another in the
// panel, each told nothing more and stored in the file in use). Every event whose leaf page is
// intact (in the file or its WAL) comes back as it was written, the notices say how many events
// came over of those written and how many could not be read and where every copy that stays is, the
// notice at the first read that meets the damage promises only what the next start keeps, the copy
// set aside at a start is the damaged file and its WAL byte for byte, the copy made at a read holds
// the damaged bytes and nothing the run wrote after meeting them, nothing goes (a reminder, the
// count kept beside the file) before the user has read the notice, then the reminders of the events
// that came back are still scheduled and those of lost events are gone, and the summary bar never
// counts more events than the list shows. An event whose stored bytes no longer read as one (an
// overflow page written over) is damage like a damaged page. An older, sound copy of the file put
// back is no damage: it stays in use, and the notice says it holds fewer events than were counted,
// and may be an older copy; the missing events' reminders go once the user has read it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/database/damaged_file_support.h"
#include "app/database/database_test_support.h"
#include "app/notifications/ZRVUserNotification.h"
#include "app/notifications/ZRVUserNotificationStore.h"
#include "app/shell/ZRVAppDelegate.h"
#include "app/ui/PellDatePicker.h"
#include "app/ui/ZRVMainEditCollectionViewItem.h"
#include "app/ui/ZRVNoticeBanner.h"
#include "platform/dispatch/run_loop.h"
#include "platform/runtime/format.h"
#include "support/interface/test_window.h"
#include "support/interface/widget_tree.h"
#include "support/notification_server.h"

namespace {

using namespace zorvel::test;
namespace fs = std::filesystem;
using platform::Value;
using platform::ValueArray;
using platform::ValueDictionary;

constexpr std::size_t kEvents = 200;
// The last events are entered while the application runs; in the WAL rows they are still only in
// the WAL when the run ends (as after a power cut), held out of the file by a reader.
constexpr std::size_t kEventsWhileRunning = 20;
// Every event gets one reminder per trigger of the default options.
constexpr std::size_t kTriggers = 3;

// ---- Where the events lie in the file ----

// Where the events of a sound file (with its WAL) lie, as SQLite's dbstat table tells: a table's
// leaf pages, in the order of the tree, hold its rows in rowid order, and an overflow page's path
// names the cell it hangs from.
struct EventsLayout {
  std::int64_t pageSize = 0;
  std::int64_t rootPage = 0;                                       // of "database2"
  std::map<std::int64_t, std::vector<std::string>> keysOnLeaf;     // the "Events" keys of each leaf page
  std::map<std::string, std::vector<std::int64_t>> overflowOfKey;  // an "Events" row's overflow chain, in order
  std::int64_t indexRootPage = 0;                                  // of the unique index on (collection, key)
  std::int64_t indexLeafPages = 0;
};

std::vector<std::vector<std::string>> query(sqlite3* db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const unsigned char* text = sqlite3_column_text(statement, i);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return rows;
}

// Copies a file the running store may be writing: a checkpoint that shortens the WAL while it is
// copied makes the copy fail ("Input/output error"), and it is taken again.
void copyWhileWritten(const fs::path& from, const fs::path& to) {
  for (int attempt = 1;; ++attempt) {
    try {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
      return;
    } catch (const fs::filesystem_error&) {
      if (attempt == 5) throw;
    }
  }
}

// Read from copies in `scratch`, so that the file and its WAL stay as they are.
EventsLayout layoutOf(const fs::path& file, const fs::path& scratch) {
  fs::create_directories(scratch);
  const fs::path copy = scratch / "layout.sqlite";
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  fs::remove(copy.string() + "-wal");
  fs::remove(copy.string() + "-shm");
  if (fs::exists(file.string() + "-wal")) fs::copy_file(file.string() + "-wal", copy.string() + "-wal");
  EventsLayout layout;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
  layout.pageSize = std::stoll(query(db, "PRAGMA page_size;").at(0).at(0));
  layout.rootPage = std::stoll(query(db, "SELECT rootpage FROM sqlite_master WHERE name = 'database2';").at(0).at(0));
  std::vector<std::pair<std::string, std::string>> rows;  // (collection, key) in rowid order
  for (const auto& row : query(db, "SELECT collection, key FROM database2 ORDER BY rowid;"))
    rows.emplace_back(row[0], row[1]);
  std::map<std::string, std::size_t> firstRowOfLeaf;  // by the leaf's path
  std::size_t next = 0;
  const auto pages =
      query(db, "SELECT path, pageno, pagetype, ncell FROM dbstat WHERE name = 'database2' ORDER BY path;");
  for (const auto& page : pages) {
    const std::int64_t number = std::stoll(page[1]);
    if (page[2] == "leaf") {
      firstRowOfLeaf[page[0]] = next;
      auto& keys = layout.keysOnLeaf[number];
      for (std::size_t i = 0; i < std::stoul(page[3]) && next < rows.size(); ++i, ++next)
        if (rows[next].first == ZRVEventsCollection) keys.push_back(rows[next].second);
    }
  }
  EXPECT_EQ(next, rows.size()) << "the leaf pages hold every row";
  for (const auto& page : pages) {
    if (page[2] != "overflow") continue;
    // "/0a3/002+000001": the second overflow page of cell 2 of the leaf "/0a3/".
    const std::string cellPath = page[0].substr(0, page[0].find('+'));
    const std::size_t slash = cellPath.rfind('/');
    const std::size_t row =
        firstRowOfLeaf.at(cellPath.substr(0, slash + 1)) + std::stoul(cellPath.substr(slash + 1), nullptr, 16);
    if (row < rows.size() && rows[row].first == ZRVEventsCollection)
      layout.overflowOfKey[rows[row].second].push_back(std::stoll(page[1]));
  }
  layout.indexRootPage =
      std::stoll(query(db, "SELECT rootpage FROM sqlite_master WHERE name = 'true_primary_key';").at(0).at(0));
  layout.indexLeafPages = std::stoll(
      query(db, "SELECT count(*) FROM dbstat WHERE name = 'true_primary_key' AND pagetype = 'leaf';").at(0).at(0));
  sqlite3_close(db);
  return layout;
}

// The frames of the WAL's current generation: the page each one holds, in the order written. A WAL
// that began again after a checkpoint keeps the older generation's frames behind the current one's
// (under other salts); SQLite never reads those.
std::vector<std::int64_t> walFramePages(const fs::path& wal, std::int64_t pageSize) {
  std::ifstream in(wal, std::ios::binary);
  std::vector<std::int64_t> pages;
  std::array<unsigned char, 32> header{};
  if (!in.read(reinterpret_cast<char*>(header.data()), std::streamsize(header.size()))) return pages;
  std::vector<unsigned char> frame(std::size_t(24 + pageSize));
  while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size())) &&
         std::equal(frame.begin() + 8, frame.begin() + 16, header.begin() + 16))
    pages.push_back((std::int64_t(frame[0]) << 24) | (frame[1] << 16) | (frame[2] << 8) | frame[3]);
  return pages;
}

// The pages the committed frames of the WAL's current generation hold (each commit's last frame
// names the database's size after it).
std::set<std::int64_t> committedWalPages(const fs::path& wal, std::int64_t pageSize) {
  std::ifstream in(wal, std::ios::binary);
  std::set<std::int64_t> pages;
  std::set<std::int64_t> pending;
  std::array<unsigned char, 32> header{};
  if (!in.read(reinterpret_cast<char*>(header.data()), std::streamsize(header.size()))) return pages;
  std::vector<unsigned char> frame(std::size_t(24 + pageSize));
  while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size())) &&
         std::equal(frame.begin() + 8, frame.begin() + 16, header.begin() + 16)) {
    pending.insert((std::int64_t(frame[0]) << 24) | (frame[1] << 16) | (frame[2] << 8) | frame[3]);
    if (frame[4] || frame[5] || frame[6] || frame[7]) {
      pages.insert(pending.begin(), pending.end());
      pending.clear();
    }
  }
  return pages;
}

// ---- The rows of the table ----

enum class Damage {
  HeaderPage,
  RootPage,
  InteriorPage,
  LeafPage,
  OverflowPage,
  OnlyOverflowPage,
  OverflowPageAfterItsLink,
  WalHeader,
  WalFrame,
  CutShort,   // its end lost, in the middle of a page
  Emptied,    // nothing left of it
  OlderCopy,  // put back as it was before the last events were entered (a backup's copy)
  // Emptied, or cut to 50 bytes (inside its header), beside its WAL: the WAL of a power cut (the last
  // events only in it), or one whose frames were all checkpointed into the file before the cut.
  EmptiedBesideWal,
  CutInsideHeaderBesideWal,
  CutInsideHeaderBesideCheckpointedWal,
};

struct Row {
  const char* name;   // of the test
  const char* label;  // of the folder
  Damage damage;
  // What the run that meets the damage by a read writes before it ends.
  enum class Then {
    Ends,                // nothing
    DeletesShortEvents,  // it deletes two intact events that fit their leaf pages
    DeletesLongEvents,   // those, and every intact event with overflow pages: the file shrinks
    AddsAndEdits,        // in the panel: "+", a name and a date, Save; an event's edit button, a name, Save
  } then = Then::Ends;
  // The run ends as a power cut ends it, its last events only in the WAL beside the damaged file.
  bool powerCut = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.label; }

// The run ends as a power cut ends it, its last events only in the WAL.
bool inWal(const Row& row) {
  return row.powerCut || row.damage == Damage::WalHeader || row.damage == Damage::WalFrame ||
         row.damage == Damage::EmptiedBesideWal || row.damage == Damage::CutInsideHeaderBesideWal;
}
// The file's first page is lost, and the WAL beside it holds pages of it.
bool headerlessBesideWal(Damage damage) {
  return damage == Damage::EmptiedBesideWal || damage == Damage::CutInsideHeaderBesideWal ||
         damage == Damage::CutInsideHeaderBesideCheckpointedWal;
}

// What an event was when it was written.
struct Written {
  std::string name;
  std::optional<std::string> link;
  platform::Date date;
};

class DamageTable : public DatabaseTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    ZORVEL_ASSERT_DISPLAY();
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(address) << "the display's session bus";
    server = std::make_unique<NotificationServer>(address);
  }
  void TearDown() override {
    quit();
    if (manager) close(manager);
  }

  // `leaveDamageToReads`: the store opens a file damaged while no store had it as it is, and leaves
  // the damage to the reads that meet it (as it does a file past the size the start checks),
  // rather than setting it aside at the start.
  ZRVDatabaseManager::Ptr openIn(const fs::path& folder, bool leaveDamageToReads = false) {
    ZRVDatabaseManagerSetup setup;
    setup.directory = folder / "data";
    if (leaveDamageToReads) {
      setup.options = ZRVDatabaseManager::storeOptions();
      setup.options->setAsideFileDamagedWhileClosed = false;
    }
    // As the application's own manager does.
    setup.eventsKnownElsewhere = [](const fs::path& data) {
      return ZRVUserNotificationStore::inFolder(data).scheduledEvents();
    };
    setup.bundle =
        writeBundle(folder, Value(ValueArray{collectionEntry("C1", "Nature", {skinEntry("S1", "forest")})}),
                    Value(ValueDictionary{
                        {"triggers", Value(ValueArray{triggerEntry("T1", platform::CalendarUnitDay, 1, true),
                                                      triggerEntry("T2", platform::CalendarUnitHour, 1, true),
                                                      triggerEntry("T3", platform::CalendarUnitMinute, 10, true)})}}));
    platform::ErrorPtr error;
    ZRVDatabaseManager::Ptr made = ZRVDatabaseManager::create(setup, &error);
    EXPECT_TRUE(made) << (error ? error->description() : "");
    // What the opening posts reaches the application launched next, as in the program.
    return made;
  }

  // The application starts over the manager and opens its panel.
  void launch(const fs::path& folder) {
    ZRVAppDelegateEnvironment environment;
    environment.databaseManager = manager;
    environment.startCloud = false;
    environment.statusItemDelay = 0.05;
    environment.defaults = platform::UserDefaults::withFile(folder / "Preferences.plist");
    delegate = ZRVAppDelegate::make(environment);
    delegate->applicationDidFinishLaunching(nullptr);
    ASSERT_FALSE(delegate->launchFailed());
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return delegate->popover() != nullptr; }, 10));
    ASSERT_TRUE(nextFrame(delegate->popover()->window()));
    ASSERT_TRUE(flushMainQueue());
  }
  // The application ends; nothing of it holds the manager any more.
  void quit() {
    if (!delegate) return;
    delegate->applicationWillTerminate();
    std::weak_ptr<ZRVAppDelegate> gone = delegate;
    delegate = nullptr;
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return gone.expired(); }, 20)) << "the application stayed";
    EXPECT_TRUE(flushMainQueue());
  }

  // The scheduled reminders, by the key of their event.
  std::map<std::string, std::set<std::string>> reminders() const {
    std::map<std::string, std::set<std::string>> byEvent;
    if (!delegate || !delegate->notificationManager()) return byEvent;
    delegate->notificationManager()->transport()->getScheduledNotificationsWithCompletionHandler(
        [&](const ZRVUserNotificationTransportProtocol::Notifications& scheduled) {
          for (const auto& n : scheduled) byEvent[n->event().value_or("")].insert(n->identifier().value_or(""));
        });
    return byEvent;
  }
  std::size_t reminderCount() const {
    std::size_t count = 0;
    for (const auto& [event, ids] : reminders()) count += ids.size();
    return count;
  }

  // The notice shown now in the panel's banner ("title\nmessage"), when its title is `title`.
  std::optional<std::string> notice(std::string_view title) const {
    GtkWidget* banner = delegate && delegate->promptPresenter() ? delegate->promptPresenter()->banner() : nullptr;
    if (!banner) return std::nullopt;
    const std::string text = noticeBannerText(banner);
    if (!text.starts_with(title)) return std::nullopt;
    return text;
  }
  // Answers it with its OK, as a click does.
  void dismissNotice() {
    GtkWidget* banner = delegate->promptPresenter()->banner();
    ASSERT_TRUE(banner);
    g_signal_emit_by_name(ZRVNoticeBanner::buttons(banner).at(0), "clicked");
    ASSERT_TRUE(flushMainQueue());
  }
  // What is told and not answered yet, shown or waiting ("" when nothing).
  std::string untold() const {
    std::string all;
    if (delegate && delegate->promptPresenter())
      for (const auto& notice : delegate->promptPresenter()->unanswered()) all += notice.title + "\n" + notice.message;
    return all;
  }

  // The counts of the summary bar (complete, active, archived) and the rows the list shows in
  // those sections (a row whose event cannot be read shows nothing).
  std::array<std::int64_t, 3> headerCounts() const {
    std::array<std::int64_t, 3> counts{};
    const auto& summary = delegate->mainViewController()->summaryView();
    for (std::size_t i = 0; i < 3; ++i) {
      if (gtk_widget_get_parent(summary->allViews()[i]->widget()) != summary->view()->widget()) continue;
      counts[i] = std::stoll(gtk_label_get_text(GTK_LABEL(summary->valueLabel(i))));
    }
    return counts;
  }
  std::array<std::int64_t, 3> listedRows() const {
    std::array<std::int64_t, 3> rows{};
    const auto& list = delegate->mainViewController()->list();
    for (std::size_t section = 0; section < list->numberOfSections() && section < 3; ++section)
      for (std::size_t item = 0; item < list->numberOfItemsInSection(section); ++item)
        rows[section] += !list->identifierAt({section, item}).empty();
    return rows;
  }
  // Waits until the bar counts no more than the list shows, and says what both showed.
  bool headerWithinList(bool equal, std::string* said) {
    const bool met = platform::runMainLoopUntil(
        [&] {
          const auto header = headerCounts();
          const auto rows = listedRows();
          for (std::size_t i = 0; i < 3; ++i)
            if (equal ? header[i] != rows[i] : header[i] > rows[i]) return false;
          return true;
        },
        10);
    const auto header = headerCounts();
    const auto rows = listedRows();
    *said = platform::format("bar %@/%@/%@, list %@/%@/%@", std::to_string(header[0]), std::to_string(header[1]),
                             std::to_string(header[2]), std::to_string(rows[0]), std::to_string(rows[1]),
                             std::to_string(rows[2]));
    return met;
  }

  // The panel's open editor, once one shows (null after a few seconds without).
  ZRVMainEditEventController::Ptr openEditor() {
    ZRVMainEditEventController::Ptr found;
    platform::runMainLoopUntil(
        [&] {
          for (const auto& item : delegate->mainViewController()->list()->visibleItems())
            if (auto editor = std::dynamic_pointer_cast<ZRVMainEditCollectionViewItem>(item);
                editor && editor->editor() && editor->editor()->event())
              found = editor->editor();
          return found != nullptr;
        },
        10);
    return found;
  }
  // Types a name (and a date) into the open editor, as the user does, and saves; the key of its
  // event.
  std::string typeAndSave(const ZRVMainEditEventController::Ptr& editor, const std::string& name,
                          const std::string& date) {
    gtk_editable_set_text(GTK_EDITABLE(editor->outlet("eventNameTextField")), name.c_str());
    if (!date.empty())
      gtk_editable_set_text(GTK_EDITABLE(PellDatePicker::fromWidget(editor->outlet("eventDatePicker"))->entry()),
                            date.c_str());
    const std::string key = editor->event()->uuid().value_or("");
    editor->acceptButtonDidPressed();
    return key;
  }
  // The stored event under `key` once it is active with the name `name`; null after a few seconds.
  std::shared_ptr<ZRVEvent> storedOnceSaved(const std::string& key, const std::string& name) {
    std::shared_ptr<ZRVEvent> event;
    platform::runMainLoopUntil(
        [&] {
          event = storedObject<ZRVEvent>(manager->backgroundDatabaseConnection(), key, ZRVEventsCollection);
          return event && event->name() == name && event->state() == ZRVEventStateActive;
        },
        10);
    return event && event->name() == name ? event : nullptr;
  }

  std::unique_ptr<NotificationServer> server;
  ZRVDatabaseManager::Ptr manager;
  ZRVAppDelegatePtr delegate;
};

// The sentence of the counts the notice at the restart says (the total known from before the
// damage).
std::string countsSentence(std::size_t carried, std::size_t total) {
  if (carried == total) return platform::format("All %@ events came over.", std::to_string(total));
  if (carried == 0) return platform::format("None of your %@ events could be read.", std::to_string(total));
  return platform::format("%@ of your %@ events came over; %@ could not be read.", std::to_string(carried),
                          std::to_string(total), std::to_string(total - carried));
}

// One row: the run that enters the events, the damage, and the starts after it.
TEST_P(DamageTable, EveryEventOnAnIntactLeafPageComesBackWithItsRemindersAndTheNoticesSayTheCounts) {
  const Row& row = GetParam();
  const fs::path folder = dir / row.label;

  // ---- The run that enters the events ----
  manager = openIn(folder);
  ASSERT_TRUE(manager);
  const fs::path file = manager->database()->databasePath();
  std::map<std::string, Written> written;
  std::vector<std::string> entered;  // the keys, in the order entered
  auto enter = [&](std::size_t i) {
    auto event = makeEvent(ZRVEventStateActive, localDate(2025 + int(i % 7), 1 + int(i % 12), 1 + int(i % 28), 9),
                           "Event " + std::to_string(i));
    // Some events carry long names and links: their rows run over onto overflow pages (one page
    // for a link alone).
    if (i % 20 == 7) {
      event->setName("Event " + std::to_string(i) + " " + std::string(3000, 'n'));
      event->setLink("https://example.org/" + std::string(6000, 'l'));
    } else if (i % 20 == 13) {
      event->setLink("https://example.org/" + std::string(3800, 'k'));
    }
    platform::ErrorPtr refusal;
    ASSERT_TRUE(manager->saveEvent(event, &refusal)) << (refusal ? refusal->description() : std::string("no refusal"));
    written[*event->uuid()] = {*event->name(), event->link(), *event->date()};
    entered.push_back(*event->uuid());
  };
  ASSERT_TRUE(flushMainQueue());
  for (std::size_t i = 0; i < kEvents - kEventsWhileRunning; ++i) ASSERT_NO_FATAL_FAILURE(enter(i));
  ASSERT_TRUE(flushMainQueue());
  const fs::path older = folder / "older";
  if (row.damage == Damage::OlderCopy) {
    // A copy of the file and its WAL as they are now, before the last events. A reader holds the
    // WAL meanwhile: a checkpoint that emptied it between the two copies would leave a file that
    // lacks what the WAL held and a WAL that no longer holds it, a damaged copy.
    fs::create_directories(older);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(db, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN; SELECT count(*) FROM database2;", nullptr, nullptr, nullptr), SQLITE_OK);
    copyWhileWritten(file, older / "file");
    if (fs::exists(file.string() + "-wal")) copyWhileWritten(file.string() + "-wal", older / "wal");
    ASSERT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ASSERT_NO_FATAL_FAILURE(launch(folder));
  // A reader that keeps the last events out of the file (the WAL rows).
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> reader(nullptr, &sqlite3_close);
  if (inWal(row)) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    reader.reset(db);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN; SELECT count(*) FROM database2;", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  for (std::size_t i = kEvents - kEventsWhileRunning; i < kEvents; ++i) ASSERT_NO_FATAL_FAILURE(enter(i));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return reminderCount() == kEvents * kTriggers; }, 20))
      << reminderCount() << " reminders scheduled";
  auto remindersBefore = reminders();
  const fs::path crash = folder / "crash";
  // With the WAL checkpointed into the file (its frames stay until a writer starts it again).
  const bool checkpointed = row.damage == Damage::CutInsideHeaderBesideCheckpointedWal;
  if (checkpointed) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    int unused = 0;
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &unused);
    sqlite3_busy_timeout(db, 5000);
    // A handle takes the file for one in WAL mode once it has read it.
    EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr), SQLITE_OK);
    int frames = -1;
    int done = -1;
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &done), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_GT(frames, 0) << "the WAL holds frames";
    ASSERT_EQ(done, frames) << "every frame checkpointed";
  }
  // What a power cut leaves beside the file, as it is now: the count of its events and the record
  // of the WAL's base.
  const fs::path countFile = ZRVDatabaseManager::eventCountPath(file);
  const fs::path walBase = file.string() + "-walbase";
  if (reader || checkpointed) {
    // The files as a power cut leaves them.
    fs::create_directories(crash);
    copyWhileWritten(file, crash / "file");
    copyWhileWritten(file.string() + "-wal", crash / "wal");
    fs::copy_file(countFile, crash / "count");
    if (fs::exists(walBase)) fs::copy_file(walBase, crash / "walbase");
  }
  quit();
  close(manager);
  if (reader || checkpointed) {
    reader.reset();
    fs::copy_file(crash / "file", file, fs::copy_options::overwrite_existing);
    fs::copy_file(crash / "wal", file.string() + "-wal", fs::copy_options::overwrite_existing);
    fs::copy_file(crash / "count", countFile, fs::copy_options::overwrite_existing);
    fs::remove(walBase);
    if (fs::exists(crash / "walbase")) fs::copy_file(crash / "walbase", walBase);
    fs::remove(file.string() + "-shm");
  } else {
    ASSERT_FALSE(fs::exists(file.string() + "-wal")) << "a run that ended leaves its rows in the file";
  }

  // ---- The damage ----
  const EventsLayout layout = layoutOf(file, folder / "layout");
  std::set<std::string> lost;  // the events whose leaf page is damaged
  const fs::path wal = file.string() + "-wal";
  // The pages the WAL beside the file holds newer copies of: SQLite reads those, never the file's.
  const std::set<std::int64_t> walPages =
      fs::exists(wal) ? committedWalPages(wal, layout.pageSize) : std::set<std::int64_t>();
  // Where the damage lies in the file (not its WAL), and the bytes it wrote there.
  std::int64_t damageOffset = -1;
  std::string damageWritten;
  auto damageFile = [&](std::int64_t offset, std::int64_t length) {
    scramble(file, offset, length);
    damageOffset = offset;
    damageWritten = bytesAt(file, offset, length);
  };
  switch (row.damage) {
    case Damage::HeaderPage:
      damageFile(0, layout.pageSize);
      break;
    case Damage::RootPage:
      ASSERT_GT(layout.keysOnLeaf.size(), 1u) << "the root is an interior page";
      damageFile((layout.rootPage - 1) * layout.pageSize, layout.pageSize);
      break;
    case Damage::InteriorPage:
      // The table has no interior page but its root: the root of its key index is one.
      ASSERT_GT(layout.indexLeafPages, 1) << "the index's root is an interior page";
      damageFile((layout.indexRootPage - 1) * layout.pageSize, layout.pageSize);
      break;
    case Damage::LeafPage: {
      // A leaf page in the middle of the table holding several events.
      std::vector<std::int64_t> leaves;
      for (const auto& [page, keys] : layout.keysOnLeaf)
        if (keys.size() >= 3 && !walPages.contains(page)) leaves.push_back(page);
      ASSERT_GT(leaves.size(), 4u);
      const std::int64_t page = leaves[leaves.size() / 2];
      lost.insert(layout.keysOnLeaf.at(page).begin(), layout.keysOnLeaf.at(page).end());
      damageFile((page - 1) * layout.pageSize, layout.pageSize);
      break;
    }
    case Damage::OverflowPage: {
      // The first page of a chain of several: its link to the next page goes with it.
      std::vector<std::string> chained;
      for (const auto& [key, chain] : layout.overflowOfKey)
        if (chain.size() >= 2 && !walPages.contains(chain.front())) chained.push_back(key);
      ASSERT_FALSE(chained.empty()) << "no event runs over two pages";
      const std::string& key = chained[chained.size() / 2];
      lost.insert(key);
      damageFile((layout.overflowOfKey.at(key).front() - 1) * layout.pageSize, layout.pageSize);
      break;
    }
    case Damage::OnlyOverflowPage:
    case Damage::OverflowPageAfterItsLink: {
      // The only overflow page of an event with a long link, the last such in the file (which a
      // file that shrinks moves). SQLite reads the row's bytes from it without a check: the event
      // reads as garbage. Past its link to a next page (none), no check of the file sees it.
      std::int64_t page = 0;
      std::string key;
      for (const auto& [k, chain] : layout.overflowOfKey)
        if (chain.size() == 1 && chain.front() > page) std::tie(page, key) = std::tie(chain.front(), k);
      ASSERT_GT(page, 0) << "no event runs over exactly one page";
      lost.insert(key);
      const std::int64_t link = row.damage == Damage::OverflowPageAfterItsLink ? 4 : 0;
      damageFile((page - 1) * layout.pageSize + link, layout.pageSize - link);
      break;
    }
    case Damage::WalHeader:
      ASSERT_TRUE(fs::exists(wal));
      scramble(wal, 0, 4);
      break;
    case Damage::CutShort: {
      // In the middle of the page after the middle leaf page of the table: what lies on the pages
      // after it is lost, and so is a row whose overflow chain runs onto them.
      std::vector<std::int64_t> leaves;
      for (const auto& [page, keys] : layout.keysOnLeaf) leaves.push_back(page);
      ASSERT_GT(leaves.size(), 4u);
      const std::int64_t kept = leaves[leaves.size() / 2];
      // A page cut off that the WAL holds comes back from it.
      auto gone = [&](std::int64_t page) { return page > kept && !walPages.contains(page); };
      for (const auto& [page, keys] : layout.keysOnLeaf)
        if (gone(page)) lost.insert(keys.begin(), keys.end());
      for (const auto& [key, chain] : layout.overflowOfKey)
        if (std::any_of(chain.begin(), chain.end(), gone)) lost.insert(key);
      ASSERT_GT(std::int64_t(fs::file_size(file)), (kept + 1) * layout.pageSize) << "nothing to cut";
      fs::resize_file(file, std::uintmax_t(kept * layout.pageSize + layout.pageSize / 2));
      break;
    }
    case Damage::Emptied:
      for (const auto& [key, event] : written) lost.insert(key);
      fs::resize_file(file, 0);
      break;
    case Damage::OlderCopy:
      lost.insert(entered.begin() + std::ptrdiff_t(kEvents - kEventsWhileRunning), entered.end());
      fs::copy_file(older / "file", file, fs::copy_options::overwrite_existing);
      fs::remove(wal);
      if (fs::exists(older / "wal")) fs::copy_file(older / "wal", wal);
      fs::remove(file.string() + "-shm");
      break;
    case Damage::EmptiedBesideWal:
    case Damage::CutInsideHeaderBesideWal:
    case Damage::CutInsideHeaderBesideCheckpointedWal: {
      // What the WAL's committed frames hold comes back: the events whose leaf page and every
      // overflow page are among them.
      ASSERT_TRUE(fs::exists(wal));
      const std::set<std::int64_t> pages = committedWalPages(wal, layout.pageSize);
      for (const auto& [page, keys] : layout.keysOnLeaf) {
        for (const std::string& key : keys) {
          bool whole = pages.contains(page);
          if (const auto chain = layout.overflowOfKey.find(key); chain != layout.overflowOfKey.end())
            for (const std::int64_t overflow : chain->second) whole = whole && pages.contains(overflow);
          if (!whole) lost.insert(key);
        }
      }
      ASSERT_LT(lost.size(), written.size()) << "the WAL holds no event whole";
      fs::resize_file(file, row.damage == Damage::EmptiedBesideWal ? 0 : 50);
      break;
    }
    case Damage::WalFrame: {
      // A frame in the middle of the WAL's commits: a copy of a leaf page of the table that a later
      // commit wrote again. What it held is in that later copy too, so no event is lost with it.
      const std::vector<std::int64_t> frames = walFramePages(wal, layout.pageSize);
      std::vector<std::size_t> superseded;
      for (std::size_t i = 0; i < frames.size(); ++i)
        if (layout.keysOnLeaf.contains(frames[i]) &&
            std::find(frames.begin() + std::ptrdiff_t(i) + 1, frames.end(), frames[i]) != frames.end())
          superseded.push_back(i);
      ASSERT_GT(superseded.size(), 2u) << "the commits in the WAL wrote the table's pages again and again";
      const std::size_t frame = superseded[superseded.size() / 2];
      scramble(wal, 32 + std::int64_t(frame) * (24 + layout.pageSize) + 24, layout.pageSize);
      break;
    }
  }

  // The damaged file and its WAL as the next start finds them.
  const std::string damagedBytes = bytesAt(file, 0, std::int64_t(fs::file_size(file)));
  const std::optional<std::string> damagedWal =
      fs::exists(wal) ? std::optional<std::string>(bytesAt(wal, 0, std::int64_t(fs::file_size(wal)))) : std::nullopt;

  // ---- The next start ----
  // A run that writes after meeting the damage meets it by a read.
  manager = openIn(folder, row.then != Row::Then::Ends);
  ASSERT_TRUE(manager);
  ASSERT_NO_FATAL_FAILURE(launch(folder));
  std::set<std::string> deletedAfterTheDamage;
  std::string addedAfterTheDamage, editedAfterTheDamage;
  // A file SQLite reads whole, which holds fewer events than were counted: no damage.
  const bool sound = row.damage == Damage::OlderCopy;
  const bool metByARead = !sound && !manager->damagedFileCopy();
  if (metByARead) {
    // Found by the first read that meets it (the list's): told at once, with what the next start
    // does with the reminders.
    std::optional<std::string> told;
    ASSERT_TRUE(
        platform::runMainLoopUntil([&] { return (told = notice(ZRVDamagedAtRunTimeNoticeTitle)).has_value(); }, 10))
        << "the damage is not told";
    EXPECT_NE(told->find("The reminders of the events it recovers are kept; those of the events it cannot read "
                         "are removed."),
              std::string::npos)
        << *told;
    EXPECT_EQ(told->find("Your scheduled notifications are kept"), std::string::npos) << *told;
    // With the table's root page damaged the list shows nothing: the notice says they come back.
    if (row.damage == Damage::RootPage)
      EXPECT_NE(told->find("so the list cannot show them now"), std::string::npos) << *told;
    else
      EXPECT_NE(told->find("some events may be missing from the list"), std::string::npos) << *told;
    std::string said;
    EXPECT_TRUE(headerWithinList(false, &said)) << "the bar counts more than the list shows: " << said;
    EXPECT_EQ(reminders(), remindersBefore) << "no reminder goes while the file is damaged";
    ASSERT_NO_FATAL_FAILURE(dismissNotice());
    if (row.then == Row::Then::AddsAndEdits) {
      // "+" opens an editor; the event typed there is saved, and nothing more is told.
      auto& controller = delegate->mainViewController();
      g_signal_emit_by_name(controller->outlet("addButton"), "clicked");
      auto editor = openEditor();
      ASSERT_TRUE(editor) << "\"+\" opened no editor";
      EXPECT_EQ(untold(), "") << "\"+\" was told";
      addedAfterTheDamage = typeAndSave(editor, "Added after the damage", "2031-05-01");
      auto added = storedOnceSaved(addedAfterTheDamage, "Added after the damage");
      ASSERT_TRUE(added) << "the new event was not saved";
      written[addedAfterTheDamage] = {*added->name(), added->link(), *added->date()};
      // A readable event's edit button opens the editor; the new name is saved.
      ASSERT_TRUE(platform::runMainLoopUntil([&] { return !openEditor(); }, 10)) << "the editor stayed open";
      std::shared_ptr<ZRVMainCollectionViewItem> readable;
      for (const auto& item : controller->list()->visibleItems()) {
        auto shown = std::dynamic_pointer_cast<ZRVMainCollectionViewItem>(item);
        auto at = shown ? controller->list()->indexPathForItem(*shown) : std::nullopt;
        auto event = at ? controller->dataSource()->eventAtIndexPath(*at) : nullptr;
        if (event && written.contains(*event->uuid()) && *event->uuid() != addedAfterTheDamage &&
            shown->outlet("actionButton")) {
          readable = shown;
          editedAfterTheDamage = *event->uuid();
          break;
        }
      }
      ASSERT_TRUE(readable) << "no event of the list reads";
      g_signal_emit_by_name(readable->outlet("actionButton"), "clicked");
      editor = openEditor();
      ASSERT_TRUE(editor) << "the edit button opened no editor";
      EXPECT_EQ(editor->event()->uuid(), std::optional<std::string>(editedAfterTheDamage));
      typeAndSave(editor, "Edited after the damage", "");
      auto edited = storedOnceSaved(editedAfterTheDamage, "Edited after the damage");
      ASSERT_TRUE(edited) << "the edited event was not saved";
      written[editedAfterTheDamage].name = *edited->name();
      ASSERT_TRUE(flushMainQueue());
      // The new event's reminders are scheduled: they are the user's from now on.
      ASSERT_TRUE(platform::runMainLoopUntil([&] { return reminderCount() == (kEvents + 1) * kTriggers; }, 20))
          << reminderCount() << " reminders scheduled; " << reminders()[addedAfterTheDamage].size()
          << " of the new event, " << reminders()[editedAfterTheDamage].size() << " of the edited one, "
          << reminders().size() << " events";
      remindersBefore = reminders();
      EXPECT_EQ(untold(), "") << "told";
    } else if (row.then != Row::Then::Ends) {
      // The run goes on writing (and checkpoints as it ends).
      std::vector<std::string> gone;
      for (const auto& [key, was] : written)
        if (!lost.contains(key) && !layout.overflowOfKey.contains(key) && gone.size() < 2) gone.push_back(key);
      if (row.then == Row::Then::DeletesLongEvents)
        for (const auto& [key, chain] : layout.overflowOfKey)
          if (!lost.contains(key)) gone.push_back(key);
      for (const std::string& key : gone) {
        std::shared_ptr<ZRVEvent> event;
        manager->backgroundDatabaseConnection()->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
          event = transaction.objectForKey(key, ZRVEventsCollection).as<ZRVEvent>();
        });
        ASSERT_TRUE(event) << "an intact event does not read";
        ASSERT_TRUE(manager->deleteEvent(*event));
        written.erase(key);
        deletedAfterTheDamage.insert(key);
      }
    }
    quit();
    close(manager);
    // The long events went, and the file's commits, once the damage was met, moved no page: the
    // damaged one is where it was.
    if (row.then == Row::Then::DeletesLongEvents)
      EXPECT_TRUE(bytesAt(file, damageOffset, std::int64_t(damageWritten.size())) == damageWritten)
          << "a commit of the damaged file moved its pages";
    // The restart sets the file aside.
    manager = openIn(folder);
    ASSERT_TRUE(manager);
    ASSERT_NO_FATAL_FAILURE(launch(folder));
  }
  std::string copy;
  if (sound) {
    // Used as it is: nothing is set aside or copied.
    EXPECT_FALSE(manager->damagedFileCopy());
    EXPECT_FALSE(manager->database()->hasMetDamage());
  } else {
    ASSERT_TRUE(manager->damagedFileCopy()) << "the damaged file is set aside";
    copy = manager->damagedFileCopy()->string();
  }
  if (!sound && !metByARead) {
    // Set aside by the start: the damaged file and its WAL as they were, byte for byte.
    EXPECT_TRUE(bytesAt(copy, 0, std::int64_t(damagedBytes.size()) + 1) == damagedBytes)
        << "the copy " << copy << " is not the damaged file";
    if (damagedWal) {
      ASSERT_TRUE(fs::exists(copy + "-wal")) << "the copy keeps its WAL";
      EXPECT_TRUE(bytesAt(copy + "-wal", 0, std::int64_t(damagedWal->size()) + 1) == *damagedWal)
          << "the copy's WAL is not the damaged file's";
    }
  }
  // Every copy that stays is the one named: the copy made when a read met the damage and, where
  // the run changed the file after it, the file as the run left it (nothing else when it did not).
  std::set<std::string> copies;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    if (entry.path().extension() == ".corrupt") copies.insert(entry.path().string());
  std::set<std::string> named;
  if (!copy.empty()) named.insert(copy);
  if (manager->damagedFileLastRun()) named.insert(manager->damagedFileLastRun()->string());
  EXPECT_EQ(copies, named);
  // Beside the WAL of a run that did not end, the start checks the file before anything
  // checkpoints into it: the damaged file goes aside as it was found, and is the one copy.
  if (row.powerCut) EXPECT_FALSE(metByARead) << "the file was set aside only after a read met the damage";
  if (metByARead)
    // (A checkpoint of the WAL into the file as the run ends writes nothing the copy lacks.)
    EXPECT_EQ(manager->damagedFileLastRun().has_value(), row.then != Row::Then::Ends)
        << "the run wrote after the damage, or not";
  if (row.then == Row::Then::AddsAndEdits) {
    // The copy made at the damage holds nothing written after it.
    const std::string copied =
        bytesAt(copy, 0, std::int64_t(fs::file_size(copy))) +
        (fs::exists(copy + "-wal") ? bytesAt(copy + "-wal", 0, std::int64_t(fs::file_size(copy + "-wal"))) : "");
    EXPECT_EQ(copied.find("Added after the damage"), std::string::npos) << "the copy holds a later write";
    EXPECT_EQ(copied.find("Edited after the damage"), std::string::npos) << "the copy holds a later write";
  } else if (row.then != Row::Then::Ends) {
    ASSERT_TRUE(metByARead) << "the damage was not met by a read";
    ASSERT_GE(damageOffset, 0);
    // The copy is the file as the damage left it, made before the run wrote anything more: the
    // damaged bytes are in it, and every event the run deleted afterwards.
    EXPECT_TRUE(bytesAt(copy, damageOffset, std::int64_t(damageWritten.size())) == damageWritten)
        << "the damaged bytes are not in the copy " << copy;
    ASSERT_TRUE(haveSqliteShell()) << "the sqlite3 shell is missing: scripts/install-deps.sh installs it";
    const std::set<std::string> inCopy = eventKeysTheShellReads(copy, 2 * kEvents, folder / "shell");
    for (const std::string& key : deletedAfterTheDamage)
      EXPECT_TRUE(inCopy.contains(key)) << "the copy misses an event deleted after the damage";
  }

  // Every event of an intact leaf page is back, as it was written.
  const auto stored = storedEvents(manager->backgroundDatabaseConnection());
  std::set<std::string> missing;
  for (const auto& [key, event] : written)
    if (!stored.contains(key) && !lost.contains(key)) missing.insert(key);
  EXPECT_TRUE(missing.empty()) << missing.size() << " events on intact pages did not come back, " << stored.size()
                               << " came back, " << lost.size() << " were on the damaged page";
  for (const std::string& key : deletedAfterTheDamage)
    EXPECT_FALSE(stored.contains(key)) << "an event deleted after the damage came back";
  // Where the damage says which events went, exactly those are missing.
  if (row.damage == Damage::CutShort || row.damage == Damage::Emptied || row.damage == Damage::OlderCopy ||
      headerlessBesideWal(row.damage))
    EXPECT_EQ(stored.size(), written.size() - lost.size());
  for (const auto& [key, event] : stored) {
    ASSERT_TRUE(written.contains(key)) << "an event nobody wrote: " << key;
    ASSERT_TRUE(event) << key;
    const Written& was = written.at(key);
    EXPECT_EQ(event->name(), was.name);
    EXPECT_EQ(event->link(), was.link);
    EXPECT_EQ(event->date(), was.date);
    EXPECT_EQ(event->state(), std::uint64_t(ZRVEventStateActive));
  }

  // Told once the panel is up: how many came over, how many could not be read, and where every copy
  // is; of a sound file, how many events it holds of how many were counted, and never that it is
  // damaged.
  std::optional<std::string> told;
  const std::string_view title = sound ? ZRVEventsMissingNoticeTitle : ZRVDamagedFileNoticeTitle;
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return (told = notice(title)).has_value(); }, 10))
      << "the restart tells nothing";
  if (sound) {
    // How many events the reminders pending named, and how many of them the older copy lacks.
    ASSERT_TRUE(manager->eventsMissingFromFile());
    const ZRVDatabaseManager::EventsMissing& missing = *manager->eventsMissingFromFile();
    EXPECT_EQ(missing.held, stored.size());
    EXPECT_EQ(missing.counted, written.size());
    std::uint64_t lacking = 0;
    for (const auto& [event, ids] : remindersBefore) lacking += stored.contains(event) ? 0 : 1;
    EXPECT_EQ(missing.reminded, remindersBefore.size());
    EXPECT_EQ(missing.remindedLacking, lacking);
    EXPECT_FALSE(missing.isAnotherCollection());
    EXPECT_NE(told->find(ZRVAppDelegate::eventsMissingNoticeMessage(file.string(), missing)), std::string::npos)
        << *told;
    EXPECT_EQ(told->find("damaged"), std::string::npos) << *told;
  } else {
    EXPECT_NE(told->find(countsSentence(stored.size(), written.size())), std::string::npos) << *told;
    for (const std::string& path : named) EXPECT_NE(told->find("\"" + path + "\""), std::string::npos) << *told;
  }

  // Nothing goes before the user has read the notice: neither a reminder nor the count of the
  // damaged file kept beside it.
  EXPECT_EQ(reminders(), remindersBefore) << "a reminder went before the user was told";
  std::optional<KeptEventCount> kept = keptEventCount(file);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->events, written.size());
  EXPECT_EQ(kept->after, sound ? "missing" : "untold");

  // The bar counts what the list shows.
  std::string said;
  EXPECT_TRUE(headerWithinList(true, &said)) << said;
  EXPECT_EQ(headerCounts()[1], std::int64_t(stored.size())) << said;

  ASSERT_NO_FATAL_FAILURE(dismissNotice());
  EXPECT_EQ(untold(), "") << "a second notice";

  // Then the reminders of the events that came back stay as they were; the others are gone; and
  // the count is the new file's.
  const auto remindersAfter = reminders();
  for (const auto& [key, ids] : remindersBefore) {
    if (stored.contains(key))
      EXPECT_EQ(remindersAfter.contains(key) ? remindersAfter.at(key) : std::set<std::string>{}, ids)
          << "the reminders of " << written.at(key).name.substr(0, 12);
    else
      EXPECT_FALSE(remindersAfter.contains(key)) << "a reminder of a lost event stays";
  }
  kept = keptEventCount(file);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->events, stored.size());
  EXPECT_NE(kept->after, "untold");
  EXPECT_NE(kept->after, "missing");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rows, DamageTable, ::testing::Values(
    Row{"HeaderPage", "page 1 (the file header)", Damage::HeaderPage},
    Row{"RootPage", "the root page of the table", Damage::RootPage},
    Row{"InteriorPage", "an interior page (the root of the key index)", Damage::InteriorPage},
    Row{"LeafPage", "a leaf page", Damage::LeafPage, Row::Then::DeletesShortEvents},
    Row{"LeafPageNothingWrittenAfter", "a leaf page, the run writing nothing after it", Damage::LeafPage},
    Row{"OverflowPage", "an overflow page", Damage::OverflowPage, Row::Then::DeletesShortEvents},
    Row{"OnlyOverflowPage", "the only overflow page of a long link", Damage::OnlyOverflowPage,
        Row::Then::DeletesShortEvents},
    Row{"OverflowPageAfterItsLink", "that page after its link", Damage::OverflowPageAfterItsLink,
        Row::Then::DeletesLongEvents},
    Row{"LeafPageThenAddedAndEdited", "a leaf page, then an event added and one edited", Damage::LeafPage,
        Row::Then::AddsAndEdits},
    Row{"WalHeader", "the WAL's header", Damage::WalHeader},
    Row{"WalFrame", "a frame of the WAL", Damage::WalFrame},
    Row{"CutShort", "the file cut short in the middle of a page", Damage::CutShort},
    Row{"LeafPageBesideWal", "a leaf page, beside a WAL holding what the file lacks", Damage::LeafPage,
        Row::Then::Ends, true},
    Row{"OverflowPageBesideWal", "an overflow page, beside a WAL holding what the file lacks",
        Damage::OverflowPage, Row::Then::Ends, true},
    Row{"CutShortBesideWal", "the file cut short, beside a WAL holding what it lacks", Damage::CutShort,
        Row::Then::Ends, true},
    Row{"Emptied", "the file emptied", Damage::Emptied},
    Row{"OlderCopy", "an older copy of the file put back", Damage::OlderCopy},
    Row{"EmptiedBesideWal", "the file emptied beside a WAL holding what it lacks", Damage::EmptiedBesideWal},
    Row{"CutInsideHeaderBesideWal", "the file cut to 50 bytes beside a WAL holding what it lacks",
        Damage::CutInsideHeaderBesideWal},
    Row{"CutInsideHeaderBesideCheckpointedWal", "the file cut to 50 bytes beside its checkpointed WAL",
        Damage::CutInsideHeaderBesideCheckpointedWal}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
