#pragma once

// Where the keys go: to a text field clicked anywhere, and back to a window once a second window of
// ours over it has gone.
//
// The keyboard's way back to a window once a window of ours over it has gone (the unsaved-data
// alert, the Preferences sheet). The window manager does not always give the focus back to the
// window below (a panel kept out of the taskbar is passed over, and without a window manager the
// focus falls to the screen's root), and keys would then go nowhere until the panel is clicked.
//
// ZRVFocusReturn remembers the control that has the window's focus when the second window (or a
// pop-up of ours that takes the keys: About, the share picker) opens, and, when it has gone,
// presents the window again after a second window (asking the window manager to make it active,
// or setting the input focus where there is none) and gives that control the focus back. A text
// field gets its caret and selection back as they were, never its whole text selected (GTK selects
// it all when it moves the focus into a field itself, as after a pop-up that had the keys closes):
// the next key goes on where the user was. A control that has gone meanwhile (its row left the
// list, it was hidden or made insensitive) is replaced by the fallback; a focus inside a pop-up
// counts as on the pop-up's parent (the pop-up closes with the second window's opening).
//
// Failure: none; a window that is gone is left alone.
// Threads: main thread only.

#include <gtk/gtk.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "platform/interface/view.h"

// A click anywhere on a text field gives it the keys: GTK's entry leaves the focus where it was on
// a click on its frame or padding (beside its text), though the click opens what opens on the field
// (the date field's calendar). The caret goes where the click is (where the text puts it on the
// text, at the start or the end beside it), or with `selectAll` the whole text is selected, for
// what is typed to take its place. Later clicks, on a field that has the keys, are the field's own.
void ZRVFocusFieldOnClick(GtkEntry* field, bool selectAll = false);

// Sets a control's sensitivity. A control that loses it while it has its window's keys gives them
// to the first of `neighbours` that can take them (a text field without its text selected): GTK
// would leave them with no control, and the next keys would go nowhere. A control that takes them
// shows its focus ring (the window's focus is made visible): keys that were on a control, even by a
// click on it, are the keyboard's, and must be seen where they went. Set the neighbours that become
// sensitive first.
void ZRVSetSensitiveKeepingKeys(GtkWidget* control, bool sensitive, std::initializer_list<GtkWidget*> neighbours);

// What a key typed into a text field would put there, for keys held back to be handed on to one:
// its character (UTF-8), "\b" for Backspace, "" for a key that types nothing (a shortcut, a lone
// modifier, a key that moves).
std::string ZRVTypedText(guint keyval, GdkModifierType state);

// Asks the window manager to make `window` active, at the window system's present time: the time of
// the user's last input (GTK's choice) may lie before a second window took the focus (closed by the
// window manager, or by a program), and a request older than the last change of focus is ignored.
void ZRVPresentNow(GtkWindow* window);

// Brings `window` to the workspace the person is on, where the window manager keeps it on another
// one (not on all of them): true where it was away. Nothing without a window manager that keeps
// workspaces.
bool ZRVBringToCurrentDesktop(GtkWindow* window);

// Whether the window manager keeps `window` (shown) on another workspace than the one the person is
// on, not on all of them. False without a window manager that keeps workspaces.
bool ZRVIsOnAnotherDesktop(GtkWindow* window);

// Whether the window manager says no window is active on `display` now (its _NET_ACTIVE_WINDOW names
// none): the keys go to no program. False where it does not say (no such window manager, not X11).
bool ZRVNoWindowActive(GdkDisplay* display);

class ZRVFocusReturn {
 public:
  ZRVFocusReturn() = default;
  // Remembers the control that has the focus in `window` now (held weakly), and `fallback`.
  ZRVFocusReturn(GtkWindow* window, GtkWidget* fallback);
  // Gives the keys to `control` (held weakly) in its window: the button whose pop-up takes them.
  static ZRVFocusReturn to(GtkWidget* control);

  // Gives the focus back to the remembered control (a text field's caret and selection as they
  // were), or to the fallback when that control cannot take it any more, presenting the window
  // again first with `present` (after a second window; a pop-up leaves its window as it is, and one
  // that closes for another window must not bring its own to the front). Nothing when the window
  // has gone.
  void restore(bool present = true) const;

 private:
  std::weak_ptr<platform::View> window_;
  std::weak_ptr<platform::View> focused_;
  std::weak_ptr<platform::View> fallback_;
  // A text field's caret and the other end of its selection (the caret itself when none).
  int caret_ = -1;
  int anchor_ = -1;
};
