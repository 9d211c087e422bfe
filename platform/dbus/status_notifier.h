#pragma once

// The names of the desktop's status-notifier protocol over D-Bus: the watcher a panel runs, which
// items register with; the item's interface at its usual path; the menu's interface (dbusmenu).
// Both sides of the protocol use them: the status item (platform/interface/status_item.h) and
// whatever plays the panel's part (the tests' stand-in panel), which need not link the toolkit.
//
// Failure: none (constants). Threads: any.

namespace platform::dbus::status_notifier {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// Where an item is exported when it registers by bus name alone.
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

}  // namespace platform::dbus::status_notifier
