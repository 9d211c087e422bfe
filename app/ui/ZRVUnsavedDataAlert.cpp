#include "app/ui/ZRVUnsavedDataAlert.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/ZRVFocus.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace {

constexpr const char* kAlertName = "unsavedDataAlert";
// An answered alert on its way out: no longer the question.
constexpr const char* kAnsweredAlertName = "unsavedDataAlertAnswered";
constexpr const char* kAnsweredKey = "zorvel-answered-alert";

// An answered alert's way out, kept on the alert (which frees it): the window its keys go to, and
// what ends the wait for that window (its "notify::is-active" handler, the limit's source). Both
// hold a reference to the alert until they are gone.
struct Answered {
  GWeakRef keysTo;
  gulong activeHandler = 0;
  guint limit = 0;
  bool gone = false;

  Answered() { g_weak_ref_init(&keysTo, nullptr); }
  ~Answered() { g_weak_ref_clear(&keysTo); }
  Answered(const Answered&) = delete;
  Answered& operator=(const Answered&) = delete;
};

// The characters typed into the alert, each with its time (the window system's, in milliseconds;
// "\b" for Backspace), and the time of the last pointer press on one of its buttons (none after a key
// that answers): kept on the alert (which frees them). GTK hands the alert the keys typed right after
// a click before the click itself, which came first: their times tell which were typed as the answer
// was clicked.
//
// Also the run of keys typing goes on in: a key less than kTypingRunMs after the one before it (the
// first one, after the alert was asked) continues its run, and a click on the alert ends it. A run
// that began before the alert had the keys, or that put a character into it, is typing that did not
// stop for the alert (the person typing on, into the window under it, as it came up): its Space and
// Return are characters, not answers. A Space stays a character after a pause too, until the person
// moves in the alert (Tab, an arrow) or clicks on it: who typed into it did not read it.
constexpr const char* kTypedKey = "zorvel-alert-typed";
constexpr std::size_t kTypedKept = 512;
constexpr guint32 kTypingRunMs = 800;
struct Character {
  guint32 time = 0;
  std::string text;
  std::uint64_t number = 0;
};
struct Typed {
  std::deque<Character> characters;
  std::uint64_t numbered = 0;
  std::optional<guint32> pressed;
  std::optional<guint32> lastKey;
  // When the alert was asked: the window system's time where it tells it (the keys' times are its),
  // else this process's clock.
  std::optional<guint32> askedAtServer;
  gint64 askedAt = g_get_monotonic_time();
  bool typingOn = false;
  bool hadTheKeys = false;
  // Characters went into the alert since the person last moved in it (Tab, an arrow) or clicked
  // on it: they did not read it, and a Space is one more character.
  bool unread = false;
};

Typed* typedOf(GtkWidget* alert) { return static_cast<Typed*>(g_object_get_data(G_OBJECT(alert), kTypedKey)); }

// Only a press on one of the alert's buttons can answer it: a press elsewhere on it (or a click meant
// for the window under it) starts no answer.
bool pressedOnAButton(GtkWidget* alert, GdkEvent* event) {
  double x = 0;
  double y = 0;
  if (!gdk_event_get_position(event, &x, &y)) return false;
  double dx = 0;
  double dy = 0;
  gtk_native_get_surface_transform(GTK_NATIVE(alert), &dx, &dy);
  GtkWidget* picked = gtk_widget_pick(alert, x - dx, y - dy, GTK_PICK_DEFAULT);
  return picked && gtk_widget_get_ancestor(picked, GTK_TYPE_BUTTON);
}

// Space or Return on the button that has the alert's keys answers with that button once GTK has
// handled what it holds already, and only if the alert is still the question then. GTK hands the
// alert the keys typed right after a click before the click itself, which came first: a Space
// typed as the next letter of a name right after a click on Ok used to answer with the button that
// had the keys (Cancel), in the place of the click. True where the key waits so.
bool isAnsweringKey(guint keyval, GdkModifierType state) {
  const bool answering = keyval == GDK_KEY_space || keyval == GDK_KEY_KP_Space || keyval == GDK_KEY_Return ||
                         keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter;
  return answering && !(state & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK | GDK_SHIFT_MASK));
}

// `character`: the number of the key's character among those typed (none for Return), which is no
// character of what is typed once the key answers.
bool answerLater(GtkWidget* alert, guint keyval, GdkModifierType state, std::optional<std::uint64_t> character) {
  if (!isAnsweringKey(keyval, state)) return false;
  // Once answered, the keys go on to the window (forwardKey).
  if (g_strcmp0(gtk_widget_get_name(alert), kAlertName) != 0) return false;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(alert));
  GtkWidget* button = focus ? gtk_widget_get_ancestor(focus, GTK_TYPE_BUTTON) : nullptr;
  if (!button) return false;
  struct Later {
    GWeakRef alert;
    GWeakRef button;
    std::optional<std::uint64_t> character;
  };
  auto* later = new Later;
  later->character = character;
  g_weak_ref_init(&later->alert, alert);
  g_weak_ref_init(&later->button, button);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        auto* alert = static_cast<GtkWidget*>(g_weak_ref_get(&later->alert));
        auto* button = static_cast<GtkWidget*>(g_weak_ref_get(&later->button));
        // Answered meanwhile (by the click the key followed): the key was a letter of what comes next.
        if (alert && button && gtk_widget_get_visible(alert) &&
            g_strcmp0(gtk_widget_get_name(alert), kAlertName) == 0) {
          if (Typed* typed = typedOf(alert); typed && later->character)
            std::erase_if(typed->characters, [&](const Character& c) { return c.number == *later->character; });
          gtk_widget_activate(button);
        }
        if (alert) g_object_unref(alert);
        if (button) g_object_unref(button);
        return G_SOURCE_REMOVE;
      },
      later,
      [](gpointer data) {
        auto* later = static_cast<Later*>(data);
        g_weak_ref_clear(&later->alert);
        g_weak_ref_clear(&later->button);
        delete later;
      });
  return true;
}

// A key the alert got, as it comes (see noteTyping): noted, and taken where it answers later or is
// a character of typing that did not stop for the alert.
gboolean noteKey(GtkEventControllerKey* controller, guint keyval, guint, GdkModifierType state, gpointer) {
  GtkWidget* alert = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
  Typed* typed = typedOf(alert);
  GdkEvent* event = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(controller));
  const guint32 time = event ? gdk_event_get_time(event) : GDK_CURRENT_TIME;
  // A key that answers or moves in the alert: whatever answer comes now, the keys gave it.
  if (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter ||
      keyval == GDK_KEY_Escape || keyval == GDK_KEY_Tab || keyval == GDK_KEY_ISO_Left_Tab)
    typed->pressed.reset();
  // Typing that began before the alert had the keys, or put a character in it, goes on from key to
  // key while the keys come at a typist's pace.
  const bool active = gtk_window_is_active(GTK_WINDOW(alert));
  // (The window system's times wrap around: a difference taken as 32 bits.)
  gint64 sinceLast = 0;
  if (typed->lastKey)
    sinceLast = std::int32_t(time - *typed->lastKey);
  else if (typed->askedAtServer && time != GDK_CURRENT_TIME)
    sinceLast = std::int32_t(time - *typed->askedAtServer);
  else
    sinceLast = (g_get_monotonic_time() - typed->askedAt) / 1000;
  if (sinceLast >= gint64(kTypingRunMs)) typed->typingOn = false;
  // Typed before the alert was asked, and handed to it: typing that had not seen it.
  if (sinceLast < 0 && !typed->lastKey) typed->typingOn = true;
  if (!typed->hadTheKeys && !active) typed->typingOn = true;
  typed->hadTheKeys = typed->hadTheKeys || active;
  typed->lastKey = time;
  std::string text = ZRVTypedText(keyval, state);
  const bool answering = isAnsweringKey(keyval, state);
  // Space and Return typed on are characters of what is typed (Return's ends it): the question
  // stays until the person, having seen it, answers.
  const bool question = g_strcmp0(gtk_widget_get_name(alert), kAlertName) == 0;
  if (keyval == GDK_KEY_Tab || keyval == GDK_KEY_ISO_Left_Tab || keyval == GDK_KEY_Left || keyval == GDK_KEY_Right ||
      keyval == GDK_KEY_Up || keyval == GDK_KEY_Down)
    typed->unread = false;
  const bool space = keyval == GDK_KEY_space || keyval == GDK_KEY_KP_Space;
  const bool typedOn = question && answering && (typed->typingOn || (space && typed->unread));
  std::optional<std::uint64_t> character;
  if (!text.empty()) {
    character = ++typed->numbered;
    typed->characters.push_back({time, std::move(text), *character});
    if (typed->characters.size() > kTypedKept) typed->characters.pop_front();
    if (question && !answering) {
      typed->typingOn = true;
      typed->unread = true;
    }
  }
  if (typedOn) return TRUE;
  return answerLater(alert, keyval, state, character);
}

// Notes what is typed into the alert and when its pointer is pressed; acts on none of it but Space
// and Return on a button, which it lets answer once what came before them has been handled.
void noteTyping(GtkWidget* alert, GtkWindow* parent) {
  auto* typed = new Typed;
#ifdef GDK_WINDOWING_X11
  if (GdkSurface* surface = parent ? gtk_native_get_surface(GTK_NATIVE(parent)) : nullptr;
      surface && GDK_IS_X11_SURFACE(surface))
    typed->askedAtServer = gdk_x11_get_server_time(surface);
#else
  (void)parent;
#endif
  g_object_set_data_full(G_OBJECT(alert), kTypedKey, typed, [](gpointer data) { delete static_cast<Typed*>(data); });
  GtkEventController* pointer = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(pointer, GTK_PHASE_CAPTURE);
  g_signal_connect(pointer, "event",
                   G_CALLBACK(+[](GtkEventControllerLegacy* controller, GdkEvent* event, gpointer) -> gboolean {
                     if (gdk_event_get_event_type(event) != GDK_BUTTON_PRESS) return FALSE;
                     GtkWidget* alert = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
                     Typed* typed = typedOf(alert);
                     // A click on the alert (not one on the window under it, which GTK hands the
                     // alert too): the person is at the question, and what they type next is
                     // theirs to answer.
                     if (gdk_event_get_surface(event) == gtk_native_get_surface(GTK_NATIVE(alert))) {
                       typed->typingOn = false;
                       typed->unread = false;
                       typed->lastKey = gdk_event_get_time(event);
                     }
                     if (pressedOnAButton(alert, event))
                       typed->pressed = gdk_event_get_time(event);
                     else
                       typed->pressed.reset();
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_add_controller(alert, pointer);
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(noteKey), nullptr);
  gtk_widget_add_controller(alert, keys);
}

// The text typed into the alert from the window system's time `since` on, Backspace taking back
// what it follows.
std::string typedFrom(const Typed& typed, guint32 since) {
  std::string text;
  for (const Character& character : typed.characters) {
    if (character.time < since) continue;
    if (character.text == "\b") {
      while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
      if (!text.empty()) text.pop_back();
    } else {
      text += character.text;
    }
  }
  return text;
}

Answered* answeredOf(GtkWidget* alert) {
  return static_cast<Answered*>(g_object_get_data(G_OBJECT(alert), kAnsweredKey));
}

// The window has the keys again (or the wait is over): the alert goes.
void letGo(GtkWidget* alert) {
  Answered* answered = answeredOf(alert);
  if (!answered || std::exchange(answered->gone, true)) return;
  if (const guint limit = std::exchange(answered->limit, 0)) g_source_remove(limit);
  if (GObject* window = static_cast<GObject*>(g_weak_ref_get(&answered->keysTo))) {
    if (const gulong handler = std::exchange(answered->activeHandler, 0)) g_signal_handler_disconnect(window, handler);
    g_object_unref(window);
  }
  gtk_window_destroy(GTK_WINDOW(alert));
}

// The current key of `controller` handed to those of `widget`'s own controllers that run in `phase`
// (the others sit out meanwhile): whether one of them took it.
bool forwardInPhase(GtkEventControllerKey* controller, GtkWidget* widget, GtkPropagationPhase phase) {
  std::vector<std::pair<GtkEventController*, GtkPropagationPhase>> resting;
  GListModel* controllers = gtk_widget_observe_controllers(widget);
  for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
    auto* other = GTK_EVENT_CONTROLLER(g_list_model_get_item(controllers, i));
    const GtkPropagationPhase own = gtk_event_controller_get_propagation_phase(other);
    if (own != phase && own != GTK_PHASE_NONE) {
      resting.emplace_back(other, own);
      gtk_event_controller_set_propagation_phase(other, GTK_PHASE_NONE);
    } else {
      g_object_unref(other);
    }
  }
  g_object_unref(controllers);
  const bool taken = gtk_event_controller_key_forward(controller, widget);
  for (const auto& [other, own] : resting) {
    gtk_event_controller_set_propagation_phase(other, own);
    g_object_unref(other);
  }
  return taken;
}

// A key the answered alert got: on to the window, as if typed there. It goes the way a key typed
// there goes: the window's controllers that look first (those catching keys for an editor on its
// way, Return and Escape for the open editor), then the control that has the keys, and only then
// the window's own bindings. (Handed to the window whole, Space went to the binding that activates
// the focused control, and never reached the field that had the keys: a name typed right after
// the answer lost its spaces.)
gboolean forwardKey(GtkEventControllerKey* controller, guint, guint, GdkModifierType, gpointer data) {
  auto* answered = static_cast<Answered*>(data);
  auto* window = static_cast<GtkWidget*>(g_weak_ref_get(&answered->keysTo));
  if (!window) return TRUE;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
  if (gtk_widget_get_visible(window)) {
    if (!focus || focus == window)
      static_cast<void>(gtk_event_controller_key_forward(controller, window));
    else if (!forwardInPhase(controller, window, GTK_PHASE_CAPTURE) &&
             !gtk_event_controller_key_forward(controller, focus))
      static_cast<void>(forwardInPhase(controller, window, GTK_PHASE_BUBBLE));
  }
  g_object_unref(window);
  return TRUE;  // taken or not, it was the window's
}

}  // namespace

GtkWidget* ZRVUnsavedDataAlertMake(GtkWindow* parent, std::string_view informative) {
  const std::string message(ZRVUnsavedDataAlertMessage);
  GtkWidget* alert = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL), GTK_MESSAGE_WARNING,
                                            GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", std::string(informative).c_str());
  gtk_window_set_title(GTK_WINDOW(alert), "Zorvel");
  gtk_dialog_add_button(GTK_DIALOG(alert), std::string(ZRVUnsavedDataAlertOk).c_str(), ZRVAlertFirstButtonReturn);
  gtk_dialog_add_button(GTK_DIALOG(alert), std::string(ZRVUnsavedDataAlertCancel).c_str(), ZRVAlertSecondButtonReturn);
  // The safe answer is the default: Return keeps the changes, as Escape does.
  gtk_dialog_set_default_response(GTK_DIALOG(alert), ZRVAlertSecondButtonReturn);
  if (GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), ZRVAlertSecondButtonReturn))
    gtk_window_set_focus(GTK_WINDOW(alert), cancel);
  gtk_widget_set_name(alert, kAlertName);
  noteTyping(alert, parent);
  return alert;
}

namespace {

// The alert named `name` among the toplevels (only a shown one with `shown`); null when there is none.
GtkWidget* alertNamed(const char* name, bool shown) {
  GListModel* toplevels = gtk_window_get_toplevels();
  GtkWidget* found = nullptr;
  for (guint i = 0; i < g_list_model_get_n_items(toplevels) && !found; ++i) {
    auto* window = GTK_WIDGET(g_list_model_get_item(toplevels, i));
    if ((!shown || gtk_widget_get_visible(window)) && g_strcmp0(gtk_widget_get_name(window), name) == 0) found = window;
    g_object_unref(window);
  }
  return found;
}

}  // namespace

GtkWidget* ZRVUnsavedDataAlertShown() { return alertNamed(kAlertName, true); }

bool ZRVUnsavedDataAlertLeaving() { return alertNamed(kAnsweredAlertName, false) != nullptr; }

ZRVUnsavedDataAlertTyped ZRVUnsavedDataAlertAnswered(GtkWidget* alert, GtkWindow* keysTo) {
  if (!alert || answeredOf(alert)) return {};
  gtk_widget_set_name(alert, kAnsweredAlertName);
  ZRVUnsavedDataAlertTyped typed;
  if (const Typed* keys = typedOf(alert)) {
    typed.beforeAnswer = typedFrom(*keys, 0);
    // None without a press: an answer given with the keys is followed by its keys in order.
    if (keys->pressed) typed.asClicked = typedFrom(*keys, *keys->pressed);
  }
  if (!keysTo || !gtk_widget_get_visible(GTK_WIDGET(keysTo)) || gtk_window_is_active(keysTo)) {
    gtk_window_destroy(GTK_WINDOW(alert));
    return typed;
  }
  auto* answered = new Answered;
  g_object_set_data_full(G_OBJECT(alert), kAnsweredKey, answered,
                         [](gpointer data) { delete static_cast<Answered*>(data); });
  g_weak_ref_set(&answered->keysTo, keysTo);
  // The window manager gives the focus to the window asked for, not to a modal dialog of it.
  gtk_window_set_modal(GTK_WINDOW(alert), FALSE);
  // Before any control of the alert: none answers again.
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(forwardKey), answered);
  gtk_widget_add_controller(alert, keys);
  answered->activeHandler = g_signal_connect_data(
      keysTo, "notify::is-active", G_CALLBACK(+[](GtkWindow* window, GParamSpec*, gpointer data) {
        if (gtk_window_is_active(window)) letGo(GTK_WIDGET(data));
      }),
      g_object_ref(alert), [](gpointer data, GClosure*) { g_object_unref(data); }, GConnectFlags(0));
  // A window manager may leave the request for the window's focus unheard while the alert is up (it
  // kept the focus on the alert, or on nothing once the alert went, Escape closing it at once): asked
  // again as it goes, after its unmapping, if the window does not have the keys by then.
  g_signal_connect_after(alert, "unmap", G_CALLBACK(+[](GtkWidget* alert, gpointer) {
                           Answered* answered = answeredOf(alert);
                           auto* window =
                               answered ? static_cast<GtkWindow*>(g_weak_ref_get(&answered->keysTo)) : nullptr;
                           if (!window) return;
                           if (gtk_widget_get_visible(GTK_WIDGET(window)) && !gtk_window_is_active(window)) {
                             ZRVPresentNow(window);
                             gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window)));
                           }
                           g_object_unref(window);
                         }),
                         nullptr);
  answered->limit = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kAnsweredAlertLimitMs,
      [](gpointer data) -> gboolean {
        auto* alert = static_cast<GtkWidget*>(data);
        if (Answered* answered = answeredOf(alert)) answered->limit = 0;
        letGo(alert);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(alert), g_object_unref);
  return typed;
}
