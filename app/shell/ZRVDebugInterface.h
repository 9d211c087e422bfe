#pragma once

// A debug D-Bus interface that lets tests look at the running program's interface without
// comparing pixels: org.zorvel.Zorvel.Debug at /org/zorvel/Zorvel/Debug on the application's bus
// connection, exported only when the environment variable ZORVEL_DEBUG_INTERFACE is "1", and only
// by the program with the test hooks (zorvel-test-hooks): the installed program never links it.
//
//   WidgetTree() -> (s)   a JSON dump: {"panel": bool, "alert": bool, "launchWindow": bool,
//                         "statusItemRegistered": bool, "fallbackWindow": bool,
//                         "listAnimating": bool, "draftChangesNotKept": bool,
//                         "listedEventsKnown": bool, "notices": [notices],
//                         "windowEvents": [events], "windows": [window nodes]}
//
// "notices" lists the notices and questions of the prompt presenter not answered yet, in order:
// {"title", "message", "buttons": [labels], "shown": bool}; "shown" is true on the first while its
// banner is on screen in the panel (false while the panel is closed: it waits for the next
// opening). The banner itself is in the panel's widget tree: "noticeBanner", its texts
// "noticeTitleLabel" and "noticeMessageLabel", its buttons "noticeButton" (ZRVNoticeBanner.h); tests
// click them, or Tab to them and press Return.
// "listAnimating" is true while the panel's list plays a batch (rows sliding and fading).
// "draftChangesNotKept" is true while the open editor has changes its draft keeper has not been
// given yet (ZRVMainEditEventController::hasChangesNotKept).
// "listedEventsKnown" is true once the database manager holds every event it lists
// (ZRVDatabaseManager::knowsListedEvents): what it writes back into a copy written over the file.
// "windowEvents" tells, in the order they happened since the interface was exported, when each
// of the program's windows was mapped, first painted after being mapped, and unmapped:
// {"window": "launchWindow" | "panel" | the window's id, "event": "mapped" | "painted" |
// "unmapped", "at": microseconds of the wall clock (g_get_real_time, not the program's clock)}.
// Scripts wait on these instead of on time: a window is on screen from its "painted" to its
// "unmapped".
//
// Every shown toplevel window is a node of the visible widget tree: {"type", "id" (the layout
// file's id, else the widget's name), "text" (labels, buttons, entries), "visible", "sensitive",
// "opacity" (below 1 only), "focus" (on the focused widget only), "geometry": {"x", "y", "width",
// "height"} in screen coordinates (X11; window coordinates elsewhere), "children": [...]} (see
// platform/interface/widget_tree.h). Hidden widgets are listed, marked, without their children.
//
// Failure: a connection that refuses the object leaves the program without the interface (logged).
// Threads: main thread only.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dbus/exported_object.h"

class ZRVAppDelegate;

class ZRVDebugInterface {
 public:
  static constexpr const char* kEnvironmentVariable = "ZORVEL_DEBUG_INTERFACE";
  static constexpr const char* kObjectPath = "/org/zorvel/Zorvel/Debug";
  static constexpr const char* kInterfaceName = "org.zorvel.Zorvel.Debug";

  // Whether the environment asks for the interface.
  static bool isRequested();
  // Exports the interface on `connection` (the delegate is held weakly). Null when it could not.
  static std::unique_ptr<ZRVDebugInterface> exportOn(GDBusConnection* connection,
                                                     std::weak_ptr<ZRVAppDelegate> delegate);
  ~ZRVDebugInterface();
  ZRVDebugInterface(const ZRVDebugInterface&) = delete;
  ZRVDebugInterface& operator=(const ZRVDebugInterface&) = delete;

  // The window events recorded so far (see above), as WidgetTree lists them, and what the method
  // calls read (the delegate, held weakly, and those events).
  struct WindowEvents;
  struct Served;

  // The dump WidgetTree answers; `events` may be null (no "windowEvents").
  static std::string widgetTreeJSON(const std::shared_ptr<ZRVAppDelegate>& delegate,
                                    const WindowEvents* events = nullptr);

 private:
  ZRVDebugInterface() = default;
  std::shared_ptr<Served> served_;
  GListModel* toplevels_ = nullptr;
  gulong toplevelsHandler_ = 0;
  platform::dbus::ExportedObject object_;  // last: taken off the bus first
};
