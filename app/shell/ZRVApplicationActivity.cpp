/*
 * Turns focus changes of the process's GTK toplevel windows into activity notifications on the
 * default centre. start() hooks GTK's toplevel list and the is-active property of each window
 * added to it. Each change bumps generation_ and schedules settle() after settleSeconds_, so only
 * the last change in a burst compares anyWindowActive() with active_ and posts on a flip.
 * Callbacks hold the object weakly, and terminate() ends all posting.
 */
#include "app/shell/ZRVApplicationActivity.h"

#include <string>
#include <utility>

#include "TallyKit/TLYEvent.h"
#include "platform/dispatch/dispatch.h"
#include "platform/services/notification_center.h"

// The analytics kit listens for these very names.
static_assert(ZRVApplicationDidBecomeActiveNotification == kTLYApplicationDidBecomeActiveNotification);
static_assert(ZRVApplicationWillResignActiveNotification == kTLYApplicationWillResignActiveNotification);
static_assert(ZRVApplicationWillTerminateNotification == kTLYApplicationWillTerminateNotification);

namespace {

using Holder = std::weak_ptr<ZRVApplicationActivity>;

// Destroy notifier for each connection: frees the heap-allocated weak pointer once its handler is
// disconnected or its instance finalised.
void deleteHolder(gpointer data, GClosure*) { delete static_cast<Holder*>(data); }

}  // namespace

std::shared_ptr<ZRVApplicationActivity> ZRVApplicationActivity::start(double settleSeconds) {
  // Without GTK there is no toplevel list to follow, so the caller gets null.
  if (!gtk_is_initialized()) return nullptr;
  auto activity = platform::make<ZRVApplicationActivity>(Key{}, settleSeconds);
  activity->toplevels_ = gtk_window_get_toplevels();
  activity->toplevelsHandler_ =
      g_signal_connect_data(activity->toplevels_, "items-changed",
                            G_CALLBACK(+[](GListModel*, unsigned position, unsigned, unsigned added, gpointer data) {
                              // lock() fails once the last shared owner is gone, so a late signal
                              // does nothing.
                              if (auto self = static_cast<Holder*>(data)->lock())
                                self->toplevelsChanged(position, added);
                            }),
                            new Holder(activity), deleteHolder, GConnectFlags(0));
  // Windows already open are handled as one insertion at position 0; with 2 windows, items 0 and 1
  // get followed and a first settle is scheduled.
  activity->toplevelsChanged(0, g_list_model_get_n_items(activity->toplevels_));
  return activity;
}

ZRVApplicationActivity::ZRVApplicationActivity(Key, double settleSeconds) : settleSeconds_(settleSeconds) {}

ZRVApplicationActivity::~ZRVApplicationActivity() {
  // The windows' handlers hold this object weakly and do nothing once it has gone.
  if (toplevelsHandler_) g_signal_handler_disconnect(toplevels_, toplevelsHandler_);
}

void ZRVApplicationActivity::terminate() {
  if (terminated_) return;
  terminated_ = true;
  // A settle already scheduled now sees a stale generation and posts nothing.
  ++generation_;
  // exchange zeroes the id, so the destructor does not disconnect it a second time.
  if (toplevelsHandler_) g_signal_handler_disconnect(toplevels_, std::exchange(toplevelsHandler_, 0));
  platform::NotificationCenter::defaultCenter()->post(std::string(ZRVApplicationWillTerminateNotification));
}

void ZRVApplicationActivity::follow(GtkWidget* window) {
  g_signal_connect_data(window, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                          if (auto self = static_cast<Holder*>(data)->lock()) self->focusMayHaveChanged();
                        }),
                        new Holder(std::static_pointer_cast<ZRVApplicationActivity>(shared_from_this())), deleteHolder,
                        GConnectFlags(0));
}

void ZRVApplicationActivity::toplevelsChanged(unsigned position, unsigned added) {
  for (unsigned i = position; i < position + added; ++i) {
    auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels_, i));
    if (!window) continue;
    follow(window);
    // g_list_model_get_item returns a new reference, dropped once the handler is attached.
    g_object_unref(window);
  }
  // A window that went may have been the active one.
  focusMayHaveChanged();
}

void ZRVApplicationActivity::focusMayHaveChanged() {
  if (terminated_) return;
  // Focus flips at 0 ms and 0.1 ms take generations 1 and 2; only generation 2's settle goes on
  // after 0.25 s.
  const std::uint64_t generation = ++generation_;
  Holder weak = std::static_pointer_cast<ZRVApplicationActivity>(shared_from_this());
  platform::DispatchQueue::main()->after(settleSeconds_, [weak, generation] {
    if (auto self = weak.lock()) self->settle(generation);
  });
}

void ZRVApplicationActivity::settle(std::uint64_t generation) {
  // A later change restarted the wait.
  if (terminated_ || generation != generation_) return;
  const bool active = anyWindowActive();
  // Posting only on a change keeps the notifications alternating, starting from inactive.
  if (active == active_) return;
  active_ = active;
  platform::NotificationCenter::defaultCenter()->post(
      std::string(active ? ZRVApplicationDidBecomeActiveNotification : ZRVApplicationWillResignActiveNotification));
}

bool ZRVApplicationActivity::anyWindowActive() {
  GListModel* toplevels = gtk_window_get_toplevels();
  bool active = false;
  for (unsigned i = 0; i < g_list_model_get_n_items(toplevels) && !active; ++i) {
    auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
    // A window counts only when it is both visible and active.
    active = gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_is_active(window);
    g_object_unref(window);
  }
  return active;
}
