#pragma once

// ZRVApplicationActivity: the application's activity told as the notifications the kits listen
// for (the analytics kit records each one as a lifecycle event and starts a new event log at each
// activation boundary; the crash kit follows whether the application is in the background). They
// are posted on the default notification centre, object nil:
//
//   ZRVApplicationDidBecomeActiveNotification   a window of the program took the focus while none
//                                               had it (the first one after the start too)
//   ZRVApplicationWillResignActiveNotification  no window of the program has the focus any more
//                                               (it went to another program, or the window closed)
//   ZRVApplicationWillTerminateNotification     the application shuts down (terminate())
//
// Active means: one of the program's toplevel windows (any GtkWindow: the panel, its sheet, the
// dialogs, the launch window) is active (GtkWindow:is-active). The focus moves between our own
// windows, and flips off and on again when a popover of ours opens or closes (within 0.1 ms,
// measured), so a change counts once it has held for the settle time: shorter flips post nothing,
// and the two activity notifications alternate, starting with did-become-active. After
// terminate() nothing more is posted.
//
// Threads: main thread only (GTK's); the notifications are posted there.

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/runtime/object.h"

inline constexpr std::string_view ZRVApplicationDidBecomeActiveNotification =
    "NSApplicationDidBecomeActiveNotification";
inline constexpr std::string_view ZRVApplicationWillResignActiveNotification =
    "NSApplicationWillResignActiveNotification";
inline constexpr std::string_view ZRVApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

class ZRVApplicationActivity : public platform::Object {
  ZORVEL_CLASS(ZRVApplicationActivity, platform::Object)

 public:
  static constexpr double kSettleSeconds = 0.25;

  // Follows every toplevel window of the process, those there now and those made later. Needs GTK
  // initialised (null otherwise: nothing is posted then).
  static std::shared_ptr<ZRVApplicationActivity> start(double settleSeconds = kSettleSeconds);
  ~ZRVApplicationActivity() override;
  ZRVApplicationActivity(const ZRVApplicationActivity&) = delete;
  ZRVApplicationActivity& operator=(const ZRVApplicationActivity&) = delete;

  // Whether the last notification posted said active.
  bool isActive() const { return active_; }
  // Posts the will-terminate notification once and stops following the windows.
  void terminate();

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  ZRVApplicationActivity(Key, double settleSeconds);

 private:
  void follow(GtkWidget* window);
  void toplevelsChanged(unsigned position, unsigned added);
  void focusMayHaveChanged();
  void settle(std::uint64_t generation);
  static bool anyWindowActive();

  const double settleSeconds_;
  GListModel* toplevels_ = nullptr;  // GTK's own list (not ours to free)
  gulong toplevelsHandler_ = 0;
  bool active_ = false;
  bool terminated_ = false;
  std::uint64_t generation_ = 0;
};
