#pragma once

// The unsaved-data alert: asked before an edit is thrown away, when the status item is clicked
// while an event is being added or edited (the application delegate closes the panel on "Ok"), and
// when Escape closes an editor whose event has changes (the editor drops them on "Ok").
//
// A warning dialog titled "Zorvel", modal and transient for the panel, named "unsavedDataAlert",
// with the buttons "Ok" (throw the changes away: ZRVAlertFirstButtonReturn) and "Cancel" (keep
// them: ZRVAlertSecondButtonReturn). Cancel is the default button: Return, like Escape and closing the
// dialog (GTK_RESPONSE_DELETE_EVENT), keeps everything; only "Ok" itself throws anything away. The
// asker connects its "response" and destroys the dialog, or, once the person has answered, lets go
// of it with ZRVUnsavedDataAlertAnswered.
//
// An answered alert is not the question any more (ZRVUnsavedDataAlertShown leaves it out), yet the
// window system gives the keys back to the window it was over only some milliseconds after it goes:
// the keys the person types meanwhile reach the alert, or no window at all when it has gone already.
// So the alert stays until that window has the keys again (at most kAnsweredAlertLimitMs), no longer
// modal, and each key it still gets goes on to that window as if typed there (its own handlers first,
// then its focused control); none reaches the alert's buttons. GTK hands the alert the keys typed
// right after a click before the click itself: the text typed from the pointer's press on the
// alert to the answer its release gave (told by the window system's times) goes to the asker with
// the answer.
//
// A person typing on as the alert comes up has not seen it: the keys typed before it had the keys,
// and those typed at a typist's pace (less than 800 ms apart, the first less than that after the
// alert was asked) from one of them or from a character on, answer nothing. Their Space is a
// character like the others, their Return ends the typing; all of it goes to the asker with the
// answer too, who knows what it was typed for. Once the typing has stopped for 800 ms, or a click
// on the alert came, Return answers as above; Space does too once the person has moved in the
// alert (Tab, an arrow) or clicked on it, if a character went into it. Escape always keeps the
// changes.
//
// Failure: none.
// Threads: main thread only.

#include <gtk/gtk.h>

#include <string>
#include <string_view>

inline constexpr std::string_view ZRVUnsavedDataAlertMessage = "Unsaved data warning";
// The status item's question, and the editor's.
inline constexpr std::string_view ZRVUnsavedDataAlertInformative =
    "All changes to the edited event will be lost. Are you sure you want to close the window?";
inline constexpr std::string_view ZRVUnsavedDataAlertEditorInformative =
    "All changes to the edited event will be lost. Are you sure you want to close the editor?";
inline constexpr std::string_view ZRVUnsavedDataAlertOk = "Ok";
inline constexpr std::string_view ZRVUnsavedDataAlertCancel = "Cancel";
// The alert's answers: the first button, the second.
inline constexpr int ZRVAlertFirstButtonReturn = 1000;
inline constexpr int ZRVAlertSecondButtonReturn = 1001;

// A new alert over `parent` (may be null) saying `informative`, not yet shown.
GtkWidget* ZRVUnsavedDataAlertMake(GtkWindow* parent, std::string_view informative);

// The unsaved-data alert on screen, whoever asked; null when none is.
GtkWidget* ZRVUnsavedDataAlertShown();
// Whether an answered alert is still on its way out (the window it was over has not got the keys
// back yet): the focus that window lacks meanwhile is the alert's, not lost to another program.
bool ZRVUnsavedDataAlertLeaving();

// What was typed into an alert before its answer, Backspace taking back what it follows: all of it
// (those keys typed on as it came up among it), and what was typed from the pointer's press on the
// button that answered (empty for an answer given with the keys).
struct ZRVUnsavedDataAlertTyped {
  std::string beforeAnswer;
  std::string asClicked;
};

// Lets go of an alert the person answered (see above): the keys it still gets go to `keysTo` (may be
// null: the alert then goes at once) until that window is active, and the alert goes then. Call it
// before giving `keysTo` the focus (the alert is modal until then, and window managers give a
// window's focus to its modal dialog). Answers what was typed into it, which comes before any key
// handed on: the caller puts what the answer keeps of it where the keys go from the answer on.
inline constexpr unsigned kAnsweredAlertLimitMs = 1000;
[[nodiscard]] ZRVUnsavedDataAlertTyped ZRVUnsavedDataAlertAnswered(GtkWidget* alert, GtkWindow* keysTo);
