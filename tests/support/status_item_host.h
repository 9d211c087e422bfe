#pragma once

// A status-item host for tests: a real implementation of the watcher and host sides of the
// StatusNotifierItem protocol. It owns org.kde.StatusNotifierWatcher at /StatusNotifierWatcher
// (RegisterStatusNotifierItem, RegisterStatusNotifierHost, the properties
// RegisteredStatusNotifierItems, IsStatusNotifierHostRegistered and ProtocolVersion, the signals
// StatusNotifierItemRegistered/Unregistered and StatusNotifierHostRegistered), forgets an item
// whose bus name goes away, and, like a panel, reads each registered item's properties (GetAll)
// and menu (com.canonical.dbusmenu GetLayout, again on LayoutUpdated). The test plays the user:
// it clicks the item (Activate, SecondaryActivate, ContextMenu, Scroll), hands it an activation
// token, and clicks menu entries (Event "clicked").
//
// It can be told not to own the watcher's name: then it stands for a desktop without any host.
//
// Every observation is also a line of text (`registered <service>`, `properties Category=...
// IconPixmap=22x22,44x44`, `menu Open|Quit`, `activated 10 20`, ...), handed to the observer
// given at construction and kept for lines(); the standalone zorvel-status-host prints them.
//
// Threads: it runs on a connection of its own, served by a thread of its own with its own main
// context, so a program under test that serves the item from its main thread never waits for
// itself. Every member may be called from any thread; the observer is called on the host's
// thread. Calls to the item are sent from the host's thread: their answers show up later, as
// lines and in the accessors below.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvel::test {

class StatusItemHost {
 public:
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;  // as sent: A, R, G, B per pixel
  };
  struct MenuEntry {
    std::int32_t id = 0;
    std::string label;  // as shown: mnemonic marks taken out ("__" is "_")
  };
  // What the host knows of one registered item.
  struct Item {
    std::string service;     // as registered
    std::string busName;     // where the item is served
    std::string objectPath;  // the item's object
    bool propertiesRead = false;
    std::string category, id, title, status, iconName, iconThemePath, menuPath;
    bool itemIsMenu = false;
    std::vector<Pixmap> pixmaps;
    bool menuRead = false;
    std::uint32_t menuRevision = 0;
    std::vector<MenuEntry> menu;
    std::uint32_t menuVersion = 0;  // the menu's Version property
  };
  using Observer = std::function<void(const std::string& line)>;

  // Connects to the bus at `address` and, when `ownWatcherName`, owns the watcher's name and
  // serves it.
  explicit StatusItemHost(const std::string& address, bool ownWatcherName = true, Observer observer = {});
  ~StatusItemHost();
  StatusItemHost(const StatusItemHost&) = delete;
  StatusItemHost& operator=(const StatusItemHost&) = delete;

  // Whether the watcher's name was granted (false when it was not asked for).
  bool ownsName() const;

  std::vector<std::string> lines() const;
  // Whether a line equal to `line` was observed.
  bool saw(const std::string& line) const;
  // RegisterStatusNotifierItem calls accepted so far.
  std::size_t registrations() const;
  // From now on the watcher leaves each RegisterStatusNotifierItem unanswered, the item not
  // registered (a panel too busy to answer as it starts), until answerRegistrations() answers and
  // registers every one held, in the order they came. Held calls left at the end are refused.
  void holdRegistrations();
  void answerRegistrations();
  // The calls held unanswered now.
  std::size_t heldRegistrations() const;
  // The items registered now, in order of registration.
  std::vector<Item> items() const;
  // The item registered last and still there.
  std::optional<Item> lastItem() const;

  // The user's actions on the item registered last (nothing when there is none). Each answer
  // shows up as a line: `activated X Y`, `secondary-activated X Y`, `context-menu X Y`,
  // `scrolled DELTA ORIENTATION`, `token TOKEN`, or `error <method> <message>`.
  void activate(int x, int y);
  void secondaryActivate(int x, int y);
  void contextMenu(int x, int y);
  void scroll(int delta, const std::string& orientation);
  void provideActivationToken(const std::string& token);
  // Sends Event(id, "clicked") for the entry of that label in the layout read last; false when
  // there is none. Answered with `clicked <label>` or `error Event <message>`.
  bool clickMenu(const std::string& label);
  // Sends Event(id, event) for any id (an entry gone since, the root...). Answered with
  // `event <id> <event>` or `error Event <message>`.
  void sendMenuEvent(std::int32_t id, const std::string& event);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorvel::test
