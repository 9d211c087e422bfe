#pragma once

// The application's status item on the Linux desktop: an item of the StatusNotifierItem protocol
// (org.kde.StatusNotifierItem) with a small menu of the com.canonical.dbusmenu protocol, shown by
// whatever status-item host the desktop runs (a panel's tray, GNOME's AppIndicator extension).
//
// On start() the item owns the bus name "org.kde.StatusNotifierItem-<pid>-<n>", exports the item at
// /StatusNotifierItem and its menu at /MenuBar, and follows "org.kde.StatusNotifierWatcher": each
// time a watcher appears (a panel restarting, an extension enabled later) the item registers with
// it again. The host handler hears whether a host can show the item, so the caller can show a
// window of its own when none can.
//
// The item is drawn by the host from IconName, an icon of the icon theme, looked up also in
// IconThemePath when given (a folder laid out as the icon themes are); a name ending in
// "-symbolic" is an icon the host draws in its own text colour, so it reads on light and dark
// panels alike. Hosts that take only pixels draw IconPixmap: ARGB32 pixels in network byte order
// at 22 and 44 pixels, made from the PNG of the given GResource path (its "@2x" sibling, where the
// resource has one, gives the 44-pixel image; otherwise the PNG is scaled).
//
// The desktop's look: when it changes (GTK's theme settings, or xfce4-panel's dark mode, which
// xfconf announces on the bus), the item announces a new icon (NewIcon) a moment later, offering
// its icon under the other of its two names (IconName and its alternate, in turn), so that a host
// that draws the icon again only when what it reads changed (xfce4-panel's tray) draws it in its
// new colours. A host busy at the change may read the icon before it has taken on its new look: so
// after a host has read the icon announced for a change, the item announces it twice more, half a
// second and two seconds after the reads, under its other name each time.
//
// Failure: a missing or unreadable icon resource is reported as a diagnostic and leaves IconPixmap
// empty (the host shows a blank item). A name that cannot be owned, a watcher that refuses the
// registration, or a bus that goes away count as "no host": the host handler hears false and
// isRegistered() answers false.
//
// Threads: main thread only. Create, start and stop the item, and set its handlers, on the thread
// whose default main context (GLib's, shared with GTK and the main run loop) serves the bus's
// calls; every handler and menu action runs there. The item's own replies and the watcher's
// callbacks hold the item weakly: dropping the last reference stops it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace platform::interface {

struct StatusItemState;

class StatusItem {
 public:
  // One menu entry: its label as shown (underscores are shown as they are) and what a click runs.
  struct MenuEntry {
    std::string label;
    std::function<void()> action;
  };
  struct Options {
    std::string id;             // the item's "Id" ("zorvel")
    std::string title;          // its "Title" ("Zorvel")
    std::string iconResource;   // GResource path of the PNG the IconPixmap is made from
    std::string iconName;       // its "IconName" ("" for none: the host draws the pixmap)
    std::string iconThemePath;  // its "IconThemePath" ("" for the host's theme folders only)
    // The same icon under a second name, offered in turn with iconName at each announcement for a
    // change of look ("" to offer iconName alone: a host that compares sees no change then).
    std::string alternateIconName;
  };

  // Creates the item on `bus` (the session bus when null). Nothing is exported until start().
  static std::shared_ptr<StatusItem> create(Options options, GDBusConnection* bus = nullptr);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Owns the item's bus name, exports the item and its menu, and follows the watcher. Does nothing
  // when started already.
  void start();
  // Releases the name, unexports the objects and drops the watch. No handler is called. The item
  // may be started again.
  void stop();

  // Called for Activate(x, y) and SecondaryActivate(x, y), with the point the host gave (in screen
  // coordinates; (0, 0) when the host gives none).
  void setActivateHandler(std::function<void(int x, int y)> handler);
  // Replaces the menu; a host showing it is told its layout changed. A click on an entry runs its
  // action after the host's call was answered.
  void setMenu(std::vector<MenuEntry> entries);
  // Called when a watcher appears (true, once registered with it; false when it refused) or
  // vanishes (false); also once after start() with the first state found, so the caller can show
  // its own window when no host is there. Set it before start() to hear that first state.
  void setHostHandler(std::function<void(bool hostPresent)> handler);

  // Whether the item is registered with a watcher now.
  bool isRegistered() const;
  // Whether the host handler's first answer since start() is still to come while a watcher is on
  // the bus (the item's registration with it under way, or its name still to be owned): a host
  // that answers slowly (a panel busy as it starts) is waited for, not taken for none.
  bool isAwaitingHost() const;
  // The bus name the item owns while started ("org.kde.StatusNotifierItem-<pid>-<n>").
  std::string busName() const;
  // The activation token a host gave last (ProvideXdgActivationToken), cleared on read; empty when
  // none was given since the last read.
  std::string takeActivationToken();

 private:
  explicit StatusItem(std::shared_ptr<StatusItemState> state);
  std::shared_ptr<StatusItemState> state_;
};

}  // namespace platform::interface
