/*
 * Exercises platform::interface::StatusItem end to end over D-Bus. Each test gets a private bus
 * and a main-thread connection to it, and usually a StatusItemHost that plays the desktop's
 * watcher and host; it then drives the item and runs the main loop until the host's record or the
 * item's handlers show the expected result. The fixture owns the bus, connection, host and item,
 * and keeps every host-presence call and activation the item's handlers receive; freshState clears
 * all of these so a table-driven test can run several rows on one bus. callAndWait and
 * ProgramOutput turn asynchronous GDBus and stream callbacks into values a waitFor can poll. The
 * last test runs the separate status-host program and talks to it through its standard input and
 * output.
 */
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dbus/exported_object.h"
#include "platform/dispatch/run_loop.h"
#include "platform/interface/status_item.h"
#include "support/context_thread.h"
#include "support/interface/test_window.h"
#include "support/notification_server.h"  // PrivateBus
#include "support/status_item_host.h"

// Registers the test's GResource bundle, whose paths start with kResources; SetUp calls it so that
// the resource() paths the items load from can be found.
extern "C" void zorvel_status_item_test_register_resource(void);

namespace {

using platform::interface::StatusItem;
using zorvel::test::PrivateBus;
using zorvel::test::StatusItemHost;

constexpr const char* kResources = "/org/zorvel/tests/status_item/";
// Seconds handed to runMainLoopUntil as the limit for each wait in this file.
constexpr double kTimeout = 10;

// Builds the full resource path of a bundled file, e.g. resource("icon.png") gives
// "/org/zorvel/tests/status_item/icon.png".
std::string resource(const std::string& name) { return kResources + name; }

// Runs the main loop until condition holds or kTimeout passes, and returns what runMainLoopUntil
// reports, so callers wrap it in ASSERT or EXPECT.
bool waitFor(const std::function<bool()>& condition) { return platform::runMainLoopUntil(condition, kTimeout); }

// A connection of the test's main thread to the private bus: its calls and exported objects are
// served by the main loop, as the application's are.
GDBusConnection* connect(const std::string& address) {
  GError* error = nullptr;
  // On failure connectToBus fills error and returns null; the failure is recorded here and null is
  // still returned, so every caller checks with ASSERT_NE before using it.
  GDBusConnection* connection = zorvel::test::connectToBus(address, &error);
  if (!connection) {
    ADD_FAILURE() << "no connection: " << error->message;
    g_error_free(error);
  }
  return connection;
}

// Calls a method and runs the main loop until the answer: the reply printed with its types, or
// "error". A floating `parameters` is consumed; any other stays the caller's.
std::string callAndWait(GDBusConnection* connection, const std::string& destination, const std::string& path,
                        const std::string& interface, const std::string& method, GVariant* parameters) {
  // Shared between this frame and the reply callback: if the wait below gives up and this function
  // returns, a late reply still writes into a live Out.
  struct Out {
    std::string answer;
    bool done = false;
  };
  auto out = std::make_shared<Out>();
  g_dbus_connection_call(
      connection, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap-allocated shared_ptr passed as user data, so it is released on both
        // the reply and the error path.
        std::unique_ptr<std::shared_ptr<Out>> out(static_cast<std::shared_ptr<Out>*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          // TRUE prints type annotations, which is why expected answers read like "(uint32 2,
          // ...)" and "(<uint32 3>,)".
          gchar* text = g_variant_print(reply, TRUE);
          (*out)->answer = text;
          g_free(text);
          g_variant_unref(reply);
        } else {
          (*out)->answer = "error";
          g_error_free(error);
        }
        (*out)->done = true;
      },
      new std::shared_ptr<Out>(out));
  // On timeout the answer stays empty, which matches no expected reply, so the caller's comparison
  // fails as well.
  EXPECT_TRUE(waitFor([&] { return out->done; }));
  return out->answer;
}

class StatusItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zorvel_status_item_test_register_resource();
    // GTK first (its settings are part of the desktop's look the item follows): bringing a test
    // bus down takes DISPLAY out of the environment.
    ASSERT_TRUE(zorvel::test::initGtk()) << "no display: the status item's tests run under run_with_display.sh";
    // A bus of its own for each test, so names taken in one test cannot be seen by the next.
    bus_ = std::make_unique<PrivateBus>();
    connection_ = connect(bus_->address());
    ASSERT_NE(connection_, nullptr);
  }

  void TearDown() override {
    // Item and host go first, while the connection and bus they use are still there.
    item_.reset();
    host_.reset();
    // What the item left on the main loop (dropped watches, cancelled calls) ends before the bus.
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      // Drains the default context until nothing is pending, bounded by kTimeout.
      platform::runMainLoopUntil([] { return !g_main_context_pending(nullptr); }, kTimeout);
      g_object_unref(connection_);
    }
    bus_.reset();
  }

  // No host, item or record, for the next row of a table (on the same bus: the items' names
  // differ).
  void freshState() {
    // Item before host, in the same order as TearDown.
    item_.reset();
    host_.reset();
    // Drains before clearing, so host-state or activation calls still queued from the previous row
    // land in the old record and are discarded, not counted in the next row.
    platform::runMainLoopUntil([] { return !g_main_context_pending(nullptr); }, kTimeout);
    hostStates_.clear();
    activations_.clear();
  }

  // The item (kept by the fixture), with handlers that record what they hear.
  StatusItem& makeItem(const std::string& icon = resource("icon.png")) {
    // The fields come back in the tests as Id "zorvel", Title "Zorvel", the pixmaps from the icon
    // resource, IconName, IconThemePath, and the alternate symbolic name offered when the
    // desktop's look changes.
    item_ = StatusItem::create(
        {"zorvel", "Zorvel", icon, "zorvel-symbolic", "/opt/zorvel/icons", "zorvel-alternate-symbolic"}, connection_);
    // The handlers capture pointers to the fixture's vectors, which live as long as the fixture
    // itself.
    item_->setHostHandler([states = &hostStates_](bool present) { states->push_back(present); });
    item_->setActivateHandler([activations = &activations_](int x, int y) { activations->emplace_back(x, y); });
    return *item_;
  }

  bool nameHasOwner(const std::string& name) {
    // Asks the bus daemon directly; an owned name prints exactly as "(true,)", so "(false,)" or an
    // error both count as not owned.
    return callAndWait(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "NameHasOwner", g_variant_new("(s)", name.c_str())) == "(true,)";
  }

  void startHost(bool ownWatcherName = true) {
    host_ = std::make_unique<StatusItemHost>(bus_->address(), ownWatcherName);
    // Without the watcher's name the host stands for a desktop without a watcher, so there is no
    // ownership to check.
    if (ownWatcherName) {
      ASSERT_TRUE(host_->ownsName());
    }
  }

  bool hostSaw(const std::string& line) {
    // host_ must be set; the wait polls the host's saw() until that exact line appears.
    return waitFor([&] { return host_->saw(line); });
  }

  bool hostStatesReach(std::size_t count) {
    // Waits for at least count calls rather than exactly count, so it ends as soon as enough calls
    // came; callers then compare the whole vector, which catches any extra call.
    return waitFor([&] { return hostStates_.size() >= count; });
  }

  std::unique_ptr<PrivateBus> bus_;
  GDBusConnection* connection_ = nullptr;
  std::unique_ptr<StatusItemHost> host_;
  std::shared_ptr<StatusItem> item_;
  // One bool for each call of the host handler: true when told a host is there, false when told
  // there is none.
  std::vector<bool> hostStates_;
  // One (x, y) for each call of the activate handler, in the order the main loop ran them.
  std::vector<std::pair<int, int>> activations_;
};

// --- Registration and what the host reads -------------------------------------------------------

struct IconCase {
  const char* label;
  std::string icon;
  // Expected (width, height) of each pixmap the host reads, in order; empty when the item should
  // offer none at all.
  std::vector<std::pair<int, int>> sizes;
  // The first pixel (A, R, G, B) of each image, and the last pixel of the first row of each.
  std::vector<std::vector<std::uint8_t>> firstPixels;
  std::vector<std::vector<std::uint8_t>> topRightPixels;
};

TEST_F(StatusItemTest, RegistersWithTheWatcherWhichReadsItsPropertiesAndImages) {
  // Bytes in A, R, G, B order, the same order in which pixmap.argb is indexed below.
  const std::vector<std::uint8_t> red = {255, 255, 0, 0};
  const std::vector<std::uint8_t> halfGreen = {128, 0, 255, 0};  // not premultiplied
  // The broken and the missing resource yield no pixmaps, yet the item still registers and the
  // host still reads every other property.
  const std::vector<IconCase> cases = {
      {"a 22-pixel image and its @2x sibling",
       resource("icon.png"),
       {{22, 22}, {44, 44}},
       {red, {255, 10, 20, 30}},
       {halfGreen, {255, 10, 20, 30}}},
      {"a 22-pixel image alone, doubled",
       resource("single.png"),
       {{22, 22}, {44, 44}},
       {red, red},
       {halfGreen, halfGreen}},
      {"a 44-pixel image without alpha",
       resource("opaque.png"),
       {{22, 22}, {44, 44}},
       {{255, 1, 2, 3}, {255, 1, 2, 3}},
       {{255, 1, 2, 3}, {255, 1, 2, 3}}},
      {"a resource that is no image", resource("broken.png"), {}, {}, {}},
      {"a missing resource", resource("missing.png"), {}, {}, {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    // Each row drops the previous row's host and item and starts a new pair on the same bus.
    freshState();
    startHost();
    auto& item = makeItem(row.icon);
    // rfind from position 0 is a prefix test: the name starts with the protocol's prefix, this
    // process's id and a dash, and what follows is not checked.
    const std::string expectedName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
    EXPECT_EQ(item.busName().rfind(expectedName, 0), 0u) << item.busName();
    item.start();
    // Waits for the property read, not just the registration, so every field compared below is
    // already filled in.
    ASSERT_TRUE(waitFor([&] { return host_->lastItem() && host_->lastItem()->propertiesRead; }));
    ASSERT_TRUE(hostStatesReach(1));
    EXPECT_EQ(hostStates_, std::vector<bool>{true});
    EXPECT_TRUE(item.isRegistered());

    // A copy, so a later read by the host cannot change the values compared here.
    const auto seen = *host_->lastItem();
    EXPECT_EQ(seen.service, item.busName());
    EXPECT_EQ(seen.category, "ApplicationStatus");
    EXPECT_EQ(seen.id, "zorvel");
    EXPECT_EQ(seen.title, "Zorvel");
    EXPECT_EQ(seen.status, "Active");
    EXPECT_EQ(seen.iconName, "zorvel-symbolic");
    EXPECT_EQ(seen.iconThemePath, "/opt/zorvel/icons");
    EXPECT_FALSE(seen.itemIsMenu);
    EXPECT_EQ(seen.menuPath, "/MenuBar");
    ASSERT_EQ(seen.pixmaps.size(), row.sizes.size());
    for (std::size_t i = 0; i < row.sizes.size(); ++i) {
      const auto& pixmap = seen.pixmaps[i];
      EXPECT_EQ(std::pair(pixmap.width, pixmap.height), row.sizes[i]);
      // Four bytes per pixel: 22x22 gives 1936 bytes and 44x44 gives 7744.
      ASSERT_EQ(pixmap.argb.size(), static_cast<std::size_t>(pixmap.width * pixmap.height * 4));
      EXPECT_EQ(std::vector<std::uint8_t>(pixmap.argb.begin(), pixmap.argb.begin() + 4), row.firstPixels[i]);
      // The last pixel of the first row starts at (width - 1) * 4, which is byte 84 for width 22
      // and byte 172 for width 44.
      const auto topRight = pixmap.argb.begin() + (pixmap.width - 1) * 4;
      EXPECT_EQ(std::vector<std::uint8_t>(topRight, topRight + 4), row.topRightPixels[i]);
    }
  }
}

TEST_F(StatusItemTest, NothingIsOnTheBusBeforeStartNorAfterStop) {
  startHost();
  auto& item = makeItem();
  // Before start() the item holds no bus name and the watcher has no registration.
  EXPECT_FALSE(nameHasOwner(item.busName()));
  EXPECT_EQ(host_->registrations(), 0u);

  item.start();
  ASSERT_TRUE(hostSaw("registered " + item.busName()));
  EXPECT_TRUE(nameHasOwner(item.busName()));

  item.stop();
  // The watcher forgets an item whose name went away.
  ASSERT_TRUE(hostSaw("unregistered " + item.busName()));
  EXPECT_FALSE(nameHasOwner(item.busName()));
  EXPECT_FALSE(item.isRegistered());
  EXPECT_EQ(hostStates_, std::vector<bool>{true}) << "stopping tells no handler";
}

TEST_F(StatusItemTest, ADroppedItemLeavesTheBus) {
  startHost();
  // The name is copied out first, because the item is dropped below.
  const std::string name = makeItem().busName();
  item_->start();
  ASSERT_TRUE(hostSaw("registered " + name));
  // Dropping the fixture's reference, without calling stop(), must still take the item off the
  // bus.
  item_.reset();
  ASSERT_TRUE(hostSaw("unregistered " + name));
  EXPECT_FALSE(nameHasOwner(name));
}

// A connection exports one item; a program with two items gives each a connection.
TEST_F(StatusItemTest, ItemsOfOneProcessHaveNamesOfTheirOwn) {
  startHost();
  // A second connection from the same process, because one connection exports only one item.
  GDBusConnection* second = connect(bus_->address());
  ASSERT_NE(second, nullptr);
  {
    auto one = StatusItem::create({"one", "One", resource("icon.png"), "", "", ""}, connection_);
    auto two = StatusItem::create({"two", "Two", resource("icon.png"), "", "", ""}, second);
    EXPECT_NE(one->busName(), two->busName());
    one->start();
    two->start();
    // Waits first for both registrations and then for both property reads, so the titles compared
    // below are known.
    ASSERT_TRUE(waitFor([&] { return host_->items().size() == 2; }));
    ASSERT_TRUE(waitFor([&] {
      const auto items = host_->items();
      return std::all_of(items.begin(), items.end(), [](const auto& seen) { return seen.propertiesRead; });
    }));
    std::vector<std::string> titles;
    for (const auto& seen : host_->items()) titles.push_back(seen.title);
    EXPECT_THAT(titles, ::testing::UnorderedElementsAre("One", "Two"));
  }
  // Closed only after both items went out of scope above, so neither item outlives its connection.
  g_dbus_connection_close_sync(second, nullptr, nullptr);
  g_object_unref(second);
}

// --- Activation ---------------------------------------------------------------------------------

TEST_F(StatusItemTest, ActivationsReachTheHandlerWithTheirPoint) {
  struct Case {
    const char* label;
    std::function<void(StatusItemHost&)> click;
    std::string answer;
    std::vector<std::pair<int, int>> heard;
  };
  // Only Activate and SecondaryActivate reach the activate handler, each with its point;
  // ContextMenu and Scroll are answered but record nothing, so their heard lists are empty.
  const std::vector<Case> cases = {
      {"primary click", [](StatusItemHost& host) { host.activate(640, 0); }, "activated 640 0", {{640, 0}}},
      {"middle click",
       [](StatusItemHost& host) { host.secondaryActivate(-5, 700); },
       "secondary-activated -5 700",
       {{-5, 700}}},
      {"context menu request", [](StatusItemHost& host) { host.contextMenu(3, 4); }, "context-menu 3 4", {}},
      {"scroll", [](StatusItemHost& host) { host.scroll(120, "vertical"); }, "scrolled 120 vertical", {}},
  };
  startHost();
  makeItem().start();
  // The host needs a registered item before it has anything to call.
  ASSERT_TRUE(waitFor([&] { return item_->isRegistered(); }));
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    // Cleared for each row, so heard is compared with this row's calls alone.
    activations_.clear();
    row.click(*host_);
    // The handler runs in the same turn of the main loop that answers the host.
    ASSERT_TRUE(hostSaw(row.answer));
    EXPECT_EQ(activations_, row.heard);
  }
}

TEST_F(StatusItemTest, KeepsTheLastActivationTokenUntilRead) {
  startHost();
  makeItem().start();
  ASSERT_TRUE(waitFor([&] { return item_->isRegistered(); }));
  // Empty before any token has been provided.
  EXPECT_EQ(item_->takeActivationToken(), "");
  host_->provideActivationToken("first");
  host_->provideActivationToken("second");
  // Waits for the later token only; the test relies on both calls arriving in order, so "second"
  // replaces "first".
  ASSERT_TRUE(hostSaw("token second"));
  EXPECT_EQ(item_->takeActivationToken(), "second");
  EXPECT_EQ(item_->takeActivationToken(), "") << "a token is used once";
}

TEST_F(StatusItemTest, TheHostCanDriveTheItemFromSeveralThreadsAtOnce) {
  startHost();
  makeItem().start();
  ASSERT_TRUE(waitFor([&] { return item_->isRegistered(); }));
  // 4 threads of 25 clicks make 100 activations; a thread's x is its index and y runs from 0 to
  // 24.
  constexpr int kThreads = 4;
  constexpr int kClicks = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread also reads the host's record while the other threads click, so reads during
    // calls are exercised too.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kClicks; ++i) {
        host_->activate(t, i);
        (void)host_->lines();
        (void)host_->lastItem();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The handler runs on the main loop, so the count is polled there after every thread has joined.
  ASSERT_TRUE(waitFor([&] { return activations_.size() == kThreads * kClicks; }));
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> clicks;
    // Selects thread t's clicks by their x value.
    for (const auto& [x, y] : activations_) {
      if (x == t) clicks.push_back(y);
    }
    ASSERT_EQ(clicks.size(), static_cast<std::size_t>(kClicks));
    // Each thread's clicks arrive in the order it sent them.
    EXPECT_TRUE(std::is_sorted(clicks.begin(), clicks.end())) << "thread " << t;
  }
}

// --- The menu -----------------------------------------------------------------------------------

TEST_F(StatusItemTest, TheHostReadsTheMenuAndAClickedEntryRunsItsAction) {
  std::vector<std::string> ran;
  startHost();
  auto& item = makeItem();
  // On the wire the item sends "Save__as" (see AnswersTheMenuProtocol), while the host's printed
  // line shows "Save_as".
  item.setMenu({{"Open Zorvel", [&] { ran.push_back("open"); }},
                {"Quit", [&] { ran.push_back("quit"); }},
                {"Save_as", [&] { ran.push_back("save"); }}});
  item.start();
  ASSERT_TRUE(waitFor([&] { return host_->lastItem() && host_->lastItem()->menuRead; }));
  EXPECT_TRUE(host_->saw("menu Open Zorvel|Quit|Save_as")) << "an underscore is shown as it is";
  // 3 is also what the menu's Version property reports in AnswersTheMenuProtocol.
  EXPECT_EQ(host_->lastItem()->menuVersion, 3u);

  struct Case {
    const char* label;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"Quit", {"quit"}},
      {"Open Zorvel", {"open"}},
      {"Save_as", {"save"}},
  };
  // The rows click in a different order from the menu's, so each entry is found by its label, not
  // by its position.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    ran.clear();
    ASSERT_TRUE(host_->clickMenu(row.label));
    ASSERT_TRUE(hostSaw(std::string("clicked ") + row.label));
    EXPECT_EQ(ran, row.ran);
  }
}

TEST_F(StatusItemTest, ANewMenuReachesTheHostAndClicksOnTheOldOneRunNothing) {
  std::vector<std::string> ran;
  startHost();
  auto& item = makeItem();
  item.setMenu({{"Open Zorvel", [&] { ran.push_back("open"); }}, {"Quit", [&] { ran.push_back("quit"); }}});
  item.start();
  ASSERT_TRUE(hostSaw("menu Open Zorvel|Quit"));
  // Kept so that entries of the first menu, with their old ids, can still be clicked after the
  // menu is replaced.
  const auto oldMenu = host_->lastItem()->menu;
  const auto oldRevision = host_->lastItem()->menuRevision;

  item.setMenu({{"Close Zorvel", [&] { ran.push_back("close"); }}});
  ASSERT_TRUE(hostSaw("menu Close Zorvel"));
  // The layout's revision grows with each new menu.
  EXPECT_GT(host_->lastItem()->menuRevision, oldRevision);

  for (const auto& entry : oldMenu) {
    SCOPED_TRACE(entry.label);
    // Sends the old id straight to the item; it answers with an error, which the host records as a
    // line starting with "error Event".
    host_->sendMenuEvent(entry.id, "clicked");
    // lines().back() is the newest line, so the wait needs this row's error to be the last thing
    // the host printed.
    ASSERT_TRUE(waitFor([&] { return host_->lines().back().rfind("error Event", 0) == 0; }));
    EXPECT_TRUE(ran.empty());
    host_->sendMenuEvent(0, "opened");  // a line that is no error, before the next row
    ASSERT_TRUE(hostSaw("event 0 opened"));
  }
  ASSERT_TRUE(host_->clickMenu("Close Zorvel"));
  ASSERT_TRUE(hostSaw("clicked Close Zorvel"));
  EXPECT_EQ(ran, std::vector<std::string>{"close"});
}

TEST_F(StatusItemTest, AnActionMayReplaceTheMenuOrStopTheItem) {
  int replaced = 0;
  startHost();
  auto& item = makeItem();
  // The action replaces the menu from inside its own click, and the new entry's action stops the
  // item from inside its click.
  item.setMenu({{"Replace", [&] {
                   ++replaced;
                   // Captures item by reference; it is the fixture's item_, which stays alive for
                   // the whole test.
                   item.setMenu({{"Stop", [&] { item.stop(); }}});
                 }}});
  item.start();
  ASSERT_TRUE(hostSaw("menu Replace"));
  ASSERT_TRUE(host_->clickMenu("Replace"));
  ASSERT_TRUE(hostSaw("menu Stop"));
  EXPECT_EQ(replaced, 1);
  ASSERT_TRUE(host_->clickMenu("Stop"));
  // Stopping from within an action still releases the name, and the watcher then forgets the item.
  ASSERT_TRUE(hostSaw("unregistered " + item.busName()));
  EXPECT_FALSE(item.isRegistered());
}

// The menu's methods as a host calls them, answered as printed GVariants.
TEST_F(StatusItemTest, AnswersTheMenuProtocol) {
  // No host in this test: client calls the item's menu object directly, using the item's bus name.
  auto& item = makeItem();
  item.setMenu({{"Open Zorvel", [] {}}, {"Save_as", [] {}}});
  item.start();
  GDBusConnection* client = connect(bus_->address());
  ASSERT_NE(client, nullptr);
  struct Case {
    const char* label;
    const char* method;
    std::string parameters;  // GVariant text
    std::string answer;      // printed reply, or "error"
  };
  // The root is id 0 and the entries get ids 1 and 2 in order, with underscores doubled in their
  // labels. Unknown ids are left out of GetGroupProperties, and an empty id list means every
  // entry. AboutToShowGroup and EventGroup return the unknown ids in their second or only list,
  // and fail when every id is unknown.
  const std::vector<Case> cases = {
      {"the whole layout", "GetLayout", "(0, -1, @as [])",
       "(uint32 2, (0, {'children-display': <'submenu'>}, [<(1, {'type': <'standard'>, 'label': <'Open Zorvel'>, "
       "'enabled': <true>, 'visible': <true>}, @av [])>, <(2, {'type': <'standard'>, 'label': <'Save__as'>, "
       "'enabled': <true>, 'visible': <true>}, @av [])>]))"},
      {"the root alone", "GetLayout", "(0, 0, ['children-display'])",
       "(uint32 2, (0, {'children-display': <'submenu'>}, @av []))"},
      {"one entry, its label only", "GetLayout", "(2, -1, ['label'])",
       "(uint32 2, (2, {'label': <'Save__as'>}, @av []))"},
      {"an unknown parent", "GetLayout", "(7, -1, @as [])", "error"},
      {"labels of some entries", "GetGroupProperties", "([1, 7], ['label'])", "([(1, {'label': <'Open Zorvel'>})],)"},
      {"labels of all entries", "GetGroupProperties", "(@ai [], ['label'])",
       "([(0, @a{sv} {}), (1, {'label': <'Open Zorvel'>}), (2, {'label': <'Save__as'>})],)"},
      {"one property", "GetProperty", "(1, 'enabled')", "(<true>,)"},
      {"a property no entry has", "GetProperty", "(1, 'icon-name')", "error"},
      {"a property of an unknown entry", "GetProperty", "(7, 'label')", "error"},
      {"about to show the root", "AboutToShow", "(0,)", "(false,)"},
      {"about to show an unknown entry", "AboutToShow", "(7,)", "error"},
      {"about to show a group", "AboutToShowGroup", "([0, 1, 7],)", "(@ai [], [7])"},
      {"events for known and unknown entries", "EventGroup",
       "([(0, 'opened', <0>, uint32 0), (9, 'clicked', <0>, 0)],)", "([9],)"},
      {"events for unknown entries only", "EventGroup", "([(9, 'clicked', <0>, uint32 0)],)", "error"},
      {"an event for an unknown entry", "Event", "(9, 'clicked', <0>, uint32 0)", "error"},
      {"the protocol's version", "org.freedesktop.DBus.Properties.Get", "('com.canonical.dbusmenu', 'Version')",
       "(<uint32 3>,)"},
      {"the menu's status", "org.freedesktop.DBus.Properties.Get", "('com.canonical.dbusmenu', 'Status')",
       "(<'normal'>,)"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    std::string method = row.method;
    std::string interface = "com.canonical.dbusmenu";
    // A dotted method names its interface before the last dot, e.g.
    // "org.freedesktop.DBus.Properties.Get" gives interface "org.freedesktop.DBus.Properties" and
    // method "Get"; any other method belongs to com.canonical.dbusmenu.
    if (auto dot = method.rfind('.'); dot != std::string::npos) {
      interface = method.substr(0, dot);
      method = method.substr(dot + 1);
    }
    GError* parseError = nullptr;
    // A parsed value is no floating reference: the call takes a reference of its own, and this one
    // stays ours to drop.
    std::unique_ptr<GVariant, decltype(&g_variant_unref)> parameters(
        g_variant_parse(nullptr, row.parameters.c_str(), nullptr, nullptr, &parseError), &g_variant_unref);
    ASSERT_NE(parameters, nullptr) << parseError->message;
    // /MenuBar is the path the host reads as Menu in the registration test.
    EXPECT_EQ(callAndWait(client, item.busName(), "/MenuBar", interface, method, parameters.get()), row.answer);
  }
  g_dbus_connection_close_sync(client, nullptr, nullptr);
  g_object_unref(client);
}

// --- Following the desktop's look ----------------------------------------------------------------

// xfce4-panel's tray draws the item's symbolic icon in the colours the panel has when it reads the
// icon, and draws again only when what it reads changes: a live switch of its mode (or of the
// theme) left the icon nearly invisible, and so did a panel that read the icon before taking on its
// new look. So the item offers its icon under its other name with each announcement, and after the
// host's read announces it twice more. The panel's dark mode reaches the item from xfconf (the real
// xfconfd on the test's bus), the theme from GTK's settings of this process; other changes leave
// it be.
TEST_F(StatusItemTest, TheIconIsOfferedAnewWhenTheDesktopsLookChanges) {
  // This process's GTK settings; the rows below change them and the end of the test restores them.
  GtkSettings* settings = gtk_settings_get_default();
  gchar* theme = nullptr;
  // The current theme name, kept so it can be restored at the end.
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  // xfconfd on the test's bus (its address is the session bus's while the bus is up), ended with the test.
  struct Daemon {
    // Ends the daemon when the test leaves scope, including through an early ASSERT return:
    // SIGTERM, then a wait until the process has exited.
    GSubprocess* process = nullptr;
    ~Daemon() {
      if (!process) return;
      g_subprocess_send_signal(process, SIGTERM);
      g_subprocess_wait(process, nullptr, nullptr);
      g_object_unref(process);
    }
  } xfconfd;
  GError* error = nullptr;
  const gchar* const argv[] = {ZORVEL_XFCONFD, nullptr};
  xfconfd.process = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &error);
  ASSERT_NE(xfconfd.process, nullptr) << error->message;
  // Waits until the daemon owns its bus name, so the xfconf-query calls below reach it.
  ASSERT_TRUE(waitFor([&] { return nameHasOwner("org.xfce.Xfconf"); })) << "xfconfd did not start";
  auto xfconf = [](const std::string& property, const std::string& value) {
    // -n creates the property if it is absent and -t bool gives its type; only a zero exit status
    // counts as success.
    const std::string command = "xfconf-query -c xfce4-panel -p " + property + " -n -t bool -s " + value;
    gint status = -1;
    return g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr) && status == 0;
  };
  gboolean dark = FALSE;
  // The current preference; one row flips it and the end of the test restores it.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  struct Case {
    const char* label;
    std::function<bool()> change;
    bool announced;
  };
  // Only the panel's dark-mode property, GTK's dark preference and GTK's theme change the look;
  // the panel-1 position lock must cause no announcement.
  const Case cases[] = {
      {"xfce4-panel's dark mode on", [&] { return xfconf("/panels/dark-mode", "true"); }, true},
      {"xfce4-panel's dark mode off", [&] { return xfconf("/panels/dark-mode", "false"); }, true},
      {"another setting of xfce4-panel", [&] { return xfconf("/panels/panel-1/position-locked", "true"); }, false},
      {"GTK's dark preference",
       [&] {
         g_object_set(settings, "gtk-application-prefer-dark-theme", !dark, nullptr);
         return true;
       },
       true},
      {"GTK's theme",
       [&] {
         g_object_set(settings, "gtk-theme-name", "HighContrast", nullptr);
         return true;
       },
       true},
  };
  startHost();
  auto& item = makeItem();
  item.start();
  ASSERT_TRUE(waitFor([&] { return host_->lastItem() && host_->lastItem()->propertiesRead; }));
  // The icon's names the host read, in order.
  auto namesRead = [&] {
    std::vector<std::string> names;
    for (const auto& line : host_->lines()) {
      const auto at = line.find(" IconName=");
      if (line.rfind("properties ", 0) != 0 || at == std::string::npos) continue;
      const auto start = at + std::string(" IconName=").size();
      names.push_back(line.substr(start, line.find(' ', start) - start));
    }
    return names;
  };
  // Only the read after registration so far, with no follow-ups.
  ASSERT_EQ(namesRead(), std::vector<std::string>{"zorvel-symbolic"});
  EXPECT_EQ(host_->lastItem()->iconThemePath, "/opt/zorvel/icons");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<std::string> before = namesRead();
    // Changes the look and needs the change itself to succeed; a failed xfconf-query stops the
    // test here rather than reading as no announcement.
    ASSERT_TRUE(c.change());
    if (c.announced) {
      // Read three times (the announcement and its two follow-ups), each time under the other name.
      EXPECT_TRUE(waitFor([&] { return namesRead().size() >= before.size() + 3; }))
          << "the host read the icon " << namesRead().size() - before.size() << " times";
      const std::vector<std::string> after = namesRead();
      // Exactly three: a fourth read that arrived during the wait fails here.
      ASSERT_EQ(after.size(), before.size() + 3) << "announced more than thrice";
      // Starts at before.size(), so the row's first read is compared with the previous row's last
      // read; every new read must offer the other of the two names.
      for (std::size_t i = before.size(); i < after.size(); ++i) {
        EXPECT_NE(after[i], after[i - 1]) << "read " << i << " offered the name read before it";
        EXPECT_TRUE(after[i] == "zorvel-symbolic" || after[i] == "zorvel-alternate-symbolic") << after[i];
      }
    } else {
      // There is nothing to wait for, so the loop runs for a fixed second, after which the reads
      // must not have grown.
      platform::runMainLoopUntil([] { return false; }, 1.0);
      EXPECT_EQ(namesRead(), before) << "announced without a change of look";
    }
  }
  // No follow-up after the third read (each row above would have seen one in the next row's reads).
  const std::size_t readsAtTheEnd = namesRead().size();
  // 2.5 seconds without any change; any further read would be an extra follow-up.
  platform::runMainLoopUntil([] { return false; }, 2.5);
  EXPECT_EQ(namesRead().size(), readsAtTheEnd) << "announced more than thrice";
  // A stopped item follows nothing (and the settings are as they were for the tests after this one).
  item.stop();
  // Restored after stop(), so the stopped item reacts to none of these changes.
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, "gtk-theme-name", theme, nullptr);
  g_free(theme);
  platform::runMainLoopUntil([] { return false; }, 1.0);
}

// --- Following the watcher ----------------------------------------------------------------------

TEST_F(StatusItemTest, FollowsTheWatcherAndTellsWhetherAHostIsThere) {
  enum class Step { Start, Stop, HostUp, HostDown, FallbackHostUp };
  struct Case {
    const char* label;
    std::vector<std::pair<Step, std::vector<bool>>> steps;  // each step, and the handler's calls after it
  };
  // HostDown removes the watcher: the item hears false if a watcher was there (third row) and
  // nothing new if there was none (second row). HostUp later brings true. Stop adds no call, and a
  // later Start reports the host again.
  const std::vector<Case> cases = {
      {"no watcher at start, one appears later", {{Step::Start, {false}}, {Step::HostUp, {false, true}}}},
      {"a desktop whose host owns no watcher name",
       {{Step::FallbackHostUp, {}}, {Step::Start, {false}}, {Step::HostDown, {false}}, {Step::HostUp, {false, true}}}},
      {"the watcher goes and comes back",
       {{Step::HostUp, {}},
        {Step::Start, {true}},
        {Step::HostDown, {true, false}},
        {Step::HostUp, {true, false, true}},
        {Step::HostDown, {true, false, true, false}},
        {Step::HostUp, {true, false, true, false, true}}}},
      {"stopped and started again",
       {{Step::HostUp, {}}, {Step::Start, {true}}, {Step::Stop, {true}}, {Step::Start, {true, true}}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    freshState();
    auto& item = makeItem();
    for (const auto& [step, expected] : row.steps) {
      // Counted before the step, so a Start can be checked to add exactly one registration.
      std::size_t registrationsBefore = host_ ? host_->registrations() : 0;
      switch (step) {
        case Step::Start:
          item.start();
          break;
        case Step::Stop:
          item.stop();
          ASSERT_TRUE(hostSaw("unregistered " + item.busName()));
          break;
        case Step::HostUp:
          startHost();
          // A new host has counted no registrations yet.
          registrationsBefore = 0;
          break;
        case Step::FallbackHostUp:
          startHost(false);
          break;
        case Step::HostDown:
          // Destroying the host is the watcher leaving the bus.
          host_.reset();
          break;
      }
      ASSERT_TRUE(hostStatesReach(expected.size()));
      EXPECT_EQ(hostStates_, expected);
      // Stopping tells no handler, but the item is no longer registered.
      const bool present = step != Step::Stop && !expected.empty() && expected.back();
      EXPECT_EQ(item.isRegistered(), present);
      // Checked only where the item has just registered: after Start, or after HostUp brought a
      // watcher.
      if (present && (step == Step::HostUp || step == Step::Start)) {
        // Registered with the watcher there now, once more.
        EXPECT_TRUE(waitFor([&] { return host_->registrations() == registrationsBefore + 1; }));
        EXPECT_EQ(host_->items().size(), 1u);
      }
    }
  }
}

// A watcher on the bus that has not answered the registration yet (a panel busy as it starts) is
// awaited: the item says so until the first answer, and the handler hears nothing meanwhile. Without
// a watcher, or once it answered, nothing is awaited.
TEST_F(StatusItemTest, AWatcherThatHasNotAnsweredYetIsAwaited) {
  struct Case {
    const char* label;
    bool watcher;
  };
  for (const Case& c : {Case{"a watcher slow to answer", true}, Case{"no watcher", false}}) {
    SCOPED_TRACE(c.label);
    freshState();
    startHost(c.watcher);
    // The host keeps the item's registration calls unanswered until answerRegistrations().
    if (c.watcher) host_->holdRegistrations();
    auto& item = makeItem();
    EXPECT_FALSE(item.isAwaitingHost()) << "not started";
    item.start();
    if (!c.watcher) {
      // Without a watcher the item hears false right away and awaits nothing.
      ASSERT_TRUE(hostStatesReach(1));
      EXPECT_EQ(hostStates_, std::vector<bool>{false});
      EXPECT_FALSE(item.isAwaitingHost());
      continue;
    }
    // The call has reached the host but has had no answer yet.
    ASSERT_TRUE(waitFor([&] { return host_->heldRegistrations() == 1; }));
    EXPECT_TRUE(item.isAwaitingHost());
    EXPECT_TRUE(hostStates_.empty());
    // Only the answer lets the handler hear true and ends the wait.
    host_->answerRegistrations();
    ASSERT_TRUE(hostStatesReach(1));
    EXPECT_EQ(hostStates_, std::vector<bool>{true});
    EXPECT_FALSE(item.isAwaitingHost());
    EXPECT_TRUE(item.isRegistered());
  }
}

TEST_F(StatusItemTest, AWatcherThatRefusesTheItemMeansNoHost) {
  // A watcher of the protocol's name that answers every call with an error.
  GDBusConnection* refuser = connect(bus_->address());
  ASSERT_NE(refuser, nullptr);
  // Only RegisterStatusNotifierItem is declared, with the one string argument the item sends.
  static const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'><method name='RegisterStatusNotifierItem'>"
      "<arg direction='in' type='s'/></method></interface></node>";
  // A method-call handler alone; the property getter and setter are null.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         GDBusMethodInvocation* invocation,
         gpointer) { g_dbus_method_invocation_return_dbus_error(invocation, "org.zorvel.Refused", "Not today"); },
      nullptr,
      nullptr,
      {}};
  platform::dbus::ExportedObject watcher(refuser, "/StatusNotifierWatcher", kXml, "org.kde.StatusNotifierWatcher",
                                         &vtable, nullptr, nullptr, nullptr);
  ASSERT_TRUE(watcher);
  // Takes the watcher's well-known name, so the item finds this object as its watcher.
  const guint owner = g_bus_own_name_on_connection(refuser, "org.kde.StatusNotifierWatcher",
                                                   G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  auto& item = makeItem();
  item.start();
  // The error reply counts as no host: one false call and no registration.
  ASSERT_TRUE(hostStatesReach(1));
  EXPECT_EQ(hostStates_, std::vector<bool>{false});
  EXPECT_FALSE(item.isRegistered());
  // Name, then object, then connection, the reverse of the setup order.
  g_bus_unown_name(owner);
  watcher.reset();
  g_dbus_connection_close_sync(refuser, nullptr, nullptr);
  g_object_unref(refuser);
}

TEST_F(StatusItemTest, OnAClosedConnectionNoHostIsThere) {
  // Closed before the item is made on it, so the item's bus calls cannot go through and the host
  // sees no registration.
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  startHost();
  auto& item = makeItem();
  item.start();
  ASSERT_TRUE(hostStatesReach(1));
  EXPECT_EQ(hostStates_, std::vector<bool>{false});
  EXPECT_FALSE(item.isRegistered());
  EXPECT_EQ(host_->registrations(), 0u);
}

// --- The stand-in host program ------------------------------------------------------------------

// Reads the program's output lines on the main loop, for as long as the program writes.
struct ProgramOutput : std::enable_shared_from_this<ProgramOutput> {
  GDataInputStream* stream = nullptr;
  std::vector<std::string> lines;
  bool ended = false;

  ~ProgramOutput() { g_object_unref(stream); }

  // Chains one asynchronous read per line; each pending read holds a shared_ptr to this object, so
  // the reader outlives the test's own reference until the stream ends.
  void readNext() {
    g_data_input_stream_read_line_async(
        stream, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<ProgramOutput>> self(static_cast<std::shared_ptr<ProgramOutput>*>(data));
          gchar* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
          // Null comes both at the end of the stream and on an error, which is not asked for here;
          // either way reading stops and ended is set.
          if (!line) {
            (*self)->ended = true;
            return;
          }
          (*self)->lines.emplace_back(line);
          g_free(line);
          (*self)->readNext();
        },
        new std::shared_ptr<ProgramOutput>(shared_from_this()));
  }
  // Exact match on a whole line, so a prefix of a line does not count.
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

TEST_F(StatusItemTest, TheStandaloneHostPrintsWhatItSeesAndTakesCommands) {
  struct Case {
    const char* label;
    std::vector<const char*> arguments;
    bool hostPresent;
  };
  const std::vector<Case> cases = {
      {"as the desktop's watcher", {}, true},
      {"as a desktop without one", {"--no-watcher"}, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    freshState();
    // Both pipes: standard input carries the commands and standard output the program's lines.
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE));
    // Points the program at this test's private bus in place of the real session bus.
    g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), TRUE);
    std::vector<const char*> argv = {ZORVEL_STATUS_HOST_PROGRAM};
    argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
    argv.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* program = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    ASSERT_NE(program, nullptr) << error->message;
    auto output = std::make_shared<ProgramOutput>();
    output->stream = g_data_input_stream_new(g_subprocess_get_stdout_pipe(program));
    output->readNext();
    GOutputStream* input = g_subprocess_get_stdin_pipe(program);
    auto send = [&](const std::string& command) {
      const std::string line = command + "\n";
      ASSERT_TRUE(g_output_stream_write_all(input, line.data(), line.size(), nullptr, nullptr, nullptr));
    };
    // Waits for the program's first line, "watcher" or "no-watcher", before the item starts, so
    // the program is ready when the item registers.
    ASSERT_TRUE(waitFor([&] { return output->has(row.hostPresent ? "watcher" : "no-watcher"); }));

    std::vector<std::string> ran;
    auto& item = makeItem();
    item.setMenu({{"Open Zorvel", [&] { ran.push_back("open"); }}, {"Quit", [&] { ran.push_back("quit"); }}});
    item.start();
    ASSERT_TRUE(hostStatesReach(1));
    // With --no-watcher the item hears false, and none of the host's lines are checked.
    EXPECT_EQ(hostStates_, std::vector<bool>{row.hostPresent});
    if (row.hostPresent) {
      ASSERT_TRUE(waitFor([&] { return output->has("menu Open Zorvel|Quit"); }));
      EXPECT_TRUE(output->has("registered " + item.busName()));
      // The whole property line in the program's fixed field order; IconPixmap lists both image
      // sizes.
      EXPECT_TRUE(output->has(
          "properties Category=ApplicationStatus Id=zorvel Title=Zorvel Status=Active IconName=zorvel-symbolic "
          "IconThemePath=/opt/zorvel/icons ItemIsMenu=false "
          "Menu=/MenuBar IconPixmap=22x22,44x44"));
      send("activate 7 8");
      ASSERT_TRUE(waitFor([&] { return output->has("activated 7 8"); }));
      EXPECT_EQ(activations_, (std::vector<std::pair<int, int>>{{7, 8}}));
      send("menu Quit");
      ASSERT_TRUE(waitFor([&] { return output->has("clicked Quit"); }));
      EXPECT_EQ(ran, std::vector<std::string>{"quit"});
      send("menu Nothing");
      ASSERT_TRUE(waitFor([&] { return output->has("error no menu entry \"Nothing\""); }));
    }
    // quit ends the program in both rows; its standard output then closes, which ends the reader.
    send("quit");
    ASSERT_TRUE(waitFor([&] { return output->ended; }));
    bool exited = false;
    // Waits asynchronously so the main loop keeps running; the callback sets exited once the
    // process has been reaped.
    g_subprocess_wait_async(
        program, nullptr, [](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = true; }, &exited);
    ASSERT_TRUE(waitFor([&] { return exited; }));
    EXPECT_TRUE(g_subprocess_get_if_exited(program));
    // Zero is what the program returns after quit.
    EXPECT_EQ(g_subprocess_get_exit_status(program), 0);
    g_object_unref(program);
  }
}

}  // namespace
