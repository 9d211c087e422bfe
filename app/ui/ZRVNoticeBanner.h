#pragma once

// ZRVNoticeBanner: a notice Zorvel raises on its own (a data file replaced or damaged, a write
// refused, a question of the crash kit) shown inside the panel, as a banner under its toolbar (the
// main view controller's "noticesView"): its title, its message and one button per answer (a
// notice's "OK" beside its title, a question's answers in a row under its message), on a light band
// with a warm edge that reads over the panel's dark colours.
//
// A banner never takes the keys and blocks nothing: it is no window of its own and holds no grab,
// placing it or taking it away moves no focus, and its buttons take no focus on a click (a click
// answers at once, and the keys stay where they were: in the field being typed in). It is reached
// with the keyboard like any control, its first button the first stop after the toolbar in the
// Tab order (the panel's controls are visited in reading order), and Return or Space there answers
// at once; the keys then go back to the control that had them before they came to the banner (else
// to the panel's first control). It has the accessible role "alert" (GTK_ACCESSIBLE_ROLE_ALERT),
// labelled by its title and described by its message, so that a screen reader announces it as it
// shows without moving the focus.
//
// The message leads with what happened and what to do: the paths it names are named there by
// their last parts, and the folders they are in follow it (ZRVNoticeText.h). Where more notices
// wait behind it, the banner says which of them it is beside its title ("1 of 3", setPlace).
// Its texts wrap to the panel's width (a long path breaks between its characters); the message
// shows whole up to kMessageLines lines and scrolls within the banner beyond that, with a scroll
// bar that stays while there is more, so that the banner fits the panel at its smallest size and
// leaves the list (and an editor in it) its room.
//
// Widgets, as the debug interface and tests find them: the banner is named "noticeBanner", its
// texts "noticeTitleLabel", "noticeMessageLabel" (the message as shown) and "noticePlaceLabel"
// ("1 of 3"; hidden for a notice alone), its buttons "noticeButton" (their labels the answers).
// The message as told is the banner's object data kToldMessageKey (a std::string).
//
// Failure: none. Threads: main thread only.

#include <gtk/gtk.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class ZRVNoticeBanner {
 public:
  // Called once, with the index of the button that answered.
  using Answered = std::function<void(std::size_t button)>;
  // How many lines of a message show before it scrolls within the banner.
  static constexpr int kMessageLines = 4;
  // The banner's edge and padding left and right of its message (.noticeBanner in zorvel.css).
  static constexpr int kEdgeAndPadding = 4 + 8 + 8;

  // The key of the message as told, on the banner (g_object_get_data: a const std::string*).
  static constexpr const char* kToldMessageKey = "zorvel-notice-told-message";

  // A new banner (a floating widget, for the caller to place). `buttons` must not be empty.
  static GtkWidget* make(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                         Answered answered);
  // Whether `widget` is a banner made here.
  static bool isBanner(GtkWidget* widget);
  // The keys, where they are on the banner, go back to where they came from into it (else to the
  // panel's first control), as before a banner answered or taken away goes; else nothing moves.
  static void giveKeysBack(GtkWidget* banner);
  // The banner's buttons, in order.
  static std::vector<GtkWidget*> buttons(GtkWidget* banner);
  // The banner says this message instead (the notice's words now), in place: nothing moves the keys.
  static void setMessage(GtkWidget* banner, const std::string& message);
  // Says that the banner is the `place`th (from 1) of `count` notices ("1 of 3"); says nothing
  // where `count` is 1 or less.
  static void setPlace(GtkWidget* banner, std::size_t place, std::size_t count);
};
