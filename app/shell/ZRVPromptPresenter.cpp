#include "app/shell/ZRVPromptPresenter.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {

// A dialog that comes up while the user is typing elsewhere (a notice of a file replaced under the
// editor, a write that failed) would be answered by the keys meant for that: Space or Return in a
// name, Escape for a pop-up. So its buttons take no keys until it has been on screen for a moment
// with no key pressed (a key pressed meanwhile starts the moment again): until then every key
// pressed on it does nothing, and none of its buttons has the focus (the
// default one gets it once keys answer). A click answers at once.

// What a dialog keeps while it holds its keys (the dialog owns it).
struct KeyHold {
  guint milliseconds = 0;
  int buttons = 0;
  bool held = true;
  guint timer = 0;
  GdkFrameClock* clock = nullptr;  // held while its paints are followed
  gulong painted = 0;

  ~KeyHold() {
    if (timer) g_source_remove(timer);
    if (clock) {
      g_signal_handler_disconnect(clock, painted);
      g_object_unref(clock);
    }
  }
};
constexpr const char* kKeyHoldKey = "zorvel-prompt-key-hold";

KeyHold* keyHoldOf(gpointer dialog) { return static_cast<KeyHold*>(g_object_get_data(G_OBJECT(dialog), kKeyHoldKey)); }

void releaseKeys(GtkWidget* dialog) {
  KeyHold* hold = keyHoldOf(dialog);
  if (!hold || !hold->held) return;
  hold->held = false;
  for (int i = 0; i < hold->buttons; ++i)
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), i))
      gtk_widget_set_focusable(button, true);
  if (GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0)) gtk_widget_grab_focus(first);
}

// Removed with the hold, which goes with the dialog.
void startMoment(GtkWidget* dialog, KeyHold* hold) {
  hold->timer = g_timeout_add(
      hold->milliseconds,
      +[](gpointer dialog) {
        if (KeyHold* hold = keyHoldOf(dialog)) hold->timer = 0;
        releaseKeys(GTK_WIDGET(dialog));
        return G_SOURCE_REMOVE;
      },
      dialog);
}

// The moment starts once the dialog is painted on screen, not when it was asked for: it may wait
// behind another one, or for the window manager.
void dialogPainted(GdkFrameClock* clock, GtkWidget* dialog) {
  KeyHold* hold = keyHoldOf(dialog);
  if (!hold || hold->clock != clock || !gtk_widget_get_mapped(dialog)) return;
  g_signal_handler_disconnect(std::exchange(hold->clock, nullptr), std::exchange(hold->painted, 0));
  g_object_unref(clock);
  startMoment(dialog, hold);
}

void dialogMapped(GtkWidget* dialog, gpointer) {
  KeyHold* hold = keyHoldOf(dialog);
  if (!hold || !hold->held || hold->timer || hold->clock) return;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(dialog);
  if (!clock) {
    startMoment(dialog, hold);
    return;
  }
  hold->clock = GDK_FRAME_CLOCK(g_object_ref(clock));
  hold->painted = g_signal_connect(clock, "after-paint", G_CALLBACK(dialogPainted), dialog);
}

gboolean keyWhileHeld(GtkEventControllerKey*, guint, guint, GdkModifierType, gpointer dialog) {
  KeyHold* hold = keyHoldOf(dialog);
  if (!hold || !hold->held) return FALSE;
  // Someone still typing what was meant for elsewhere: the moment starts again from this key, so
  // that the keys are taken only after a pause in them.
  if (hold->timer) {
    g_source_remove(std::exchange(hold->timer, 0));
    startMoment(GTK_WIDGET(dialog), hold);
  }
  return TRUE;
}

// Makes `dialog` (not shown yet), with its buttons for the responses 0 to `buttons` - 1, hold its
// keys from now until it has been on screen for a moment.
void holdKeysUntilSeen(GtkWidget* dialog, int buttons, std::chrono::milliseconds holdFor) {
  g_object_set_data_full(G_OBJECT(dialog), kKeyHoldKey,
                         new KeyHold{guint(std::clamp<std::int64_t>(holdFor.count(), 0, G_MAXUINT)), buttons},
                         [](gpointer hold) { delete static_cast<KeyHold*>(hold); });
  // No button can have the focus (GTK gives it to one as the dialog comes up).
  for (int i = 0; i < buttons; ++i)
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), i))
      gtk_widget_set_focusable(button, false);
  // Ahead of every control of the dialog and of its own key bindings (Return, Escape).
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(keyWhileHeld), dialog);
  gtk_widget_add_controller(dialog, keys);
  g_signal_connect(dialog, "map", G_CALLBACK(dialogMapped), nullptr);
  // The hold goes with the dialog, not later when the last reference to it does.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* dialog, gpointer) {
                     g_object_set_data(G_OBJECT(dialog), kKeyHoldKey, nullptr);
                   }),
                   nullptr);
}

}  // namespace

std::shared_ptr<ZRVPromptPresenter> ZRVPromptPresenter::create(GtkApplication* application,
                                                               std::chrono::milliseconds keysHeldFor) {
  return platform::make<ZRVPromptPresenter>(Key{}, application, keysHeldFor);
}

ZRVPromptPresenter::ZRVPromptPresenter(Key, GtkApplication* application, std::chrono::milliseconds keysHeldFor)
    : application_(application), keysHeldFor_(keysHeldFor) {
  if (application_) g_object_ref(application_);
}

ZRVPromptPresenter::~ZRVPromptPresenter() {
  // Questions still open when the presenter goes are dropped unanswered.
  if (dialog_) gtk_window_destroy(GTK_WINDOW(std::exchange(dialog_, nullptr)));
  if (application_) g_object_unref(application_);
}

void ZRVPromptPresenter::present(const std::string& title, const std::string& message,
                                 const std::vector<std::string>& buttons,
                                 std::function<void(std::size_t pressed)> completion) {
  if (buttons.empty()) {
    if (completion) completion(0);
    return;
  }
  if (!gtk_is_initialized() || !gdk_display_get_default()) {
    if (completion) completion(buttons.size() - 1);
    return;
  }
  waiting_.push_back({title, message, buttons, std::move(completion)});
  if (!dialog_) showNext();
}

void ZRVPromptPresenter::notify(const std::string& title, const std::string& message, std::function<void()> done) {
  if (!gtk_is_initialized() || !gdk_display_get_default()) {
    if (done) done();
    return;
  }
  std::function<void(std::size_t)> completion;
  if (done) completion = [done = std::move(done)](std::size_t) { done(); };
  waiting_.push_back({title, message, {std::string(kNoticeButton)}, std::move(completion), true});
  if (!dialog_) showNext();
}

void ZRVPromptPresenter::raise() {
  if (dialog_) gtk_window_present(GTK_WINDOW(dialog_));
}

void ZRVPromptPresenter::showNext() {
  if (dialog_ || waiting_.empty()) return;
  current_ = std::move(waiting_.front());
  waiting_.pop_front();
  GtkWindow* parent = application_ ? gtk_application_get_active_window(application_) : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL),
                                             current_.notice ? GTK_MESSAGE_WARNING : GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", current_.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", current_.message.c_str());
  for (std::size_t i = 0; i < current_.buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), current_.buttons[i].c_str(), int(i));
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  gtk_widget_set_name(dialog, current_.notice ? "noticeDialog" : "promptDialog");
  gtk_window_set_title(GTK_WINDOW(dialog), current_.title.c_str());
  if (application_) gtk_window_set_application(GTK_WINDOW(dialog), application_);
  using Holder = std::weak_ptr<ZRVPromptPresenter>;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
        if (auto presenter = static_cast<Holder*>(data)->lock()) presenter->dialogDidEnd(response);
      }),
      new Holder(std::static_pointer_cast<ZRVPromptPresenter>(shared_from_this())),
      [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  holdKeysUntilSeen(dialog, int(current_.buttons.size()), keysHeldFor_);
  dialog_ = dialog;
  gtk_window_present(GTK_WINDOW(dialog));
}

void ZRVPromptPresenter::dialogDidEnd(int response) {
  if (!dialog_) return;
  gtk_window_destroy(GTK_WINDOW(std::exchange(dialog_, nullptr)));
  Question answered = std::move(current_);
  current_ = {};
  // Closing the dialog (a negative response) is the last button: the kit's cancel.
  const std::size_t last = answered.buttons.size() - 1;
  const std::size_t pressed = response >= 0 && std::size_t(response) <= last ? std::size_t(response) : last;
  // Kept alive while the completion runs: it may drop the last reference to the presenter.
  auto self = shared_from_this();
  if (answered.completion) answered.completion(pressed);
  showNext();
}
