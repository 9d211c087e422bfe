#pragma once

// The crash kit's questions as GTK message dialogs: the permission to send a crash report of an
// earlier run ("Send" / "Always Send" / "Don't Send") and the notice of a newer test build
// ("Install" / "Cancel"). Each question is a modal message dialog with the kit's title as its
// text, the kit's message as its secondary text and one button per answer, in the kit's order;
// the first button is the default (Return), and closing the dialog (Escape, the window manager's
// close button) answers with the last button, the kit's cancel. One question is shown at a time:
// a question asked while another is up waits until that one is answered.
//
// The application's own notices go the same way (a write the store refused, a damaged data file
// set aside): a warning dialog named "noticeDialog" with the notice's title, its message and one
// button, "OK". They queue with the questions, so that there is never more than one dialog up.
//
// A question or notice may come up while the user is typing in the panel: the keys meant for the
// editor must not answer it unseen. So a dialog takes no keys until it has been on screen (painted)
// for a moment (`keysHeldFor`, measured from its first paint, not from when it was asked for: it may
// wait behind another one; a key pressed meanwhile starts the moment again): keys pressed on it until then do nothing,
// and none of its buttons has the focus; then its first button gets the focus, and Return (or Space) answers with it. A
// click on a button answers at once.
//
// Failure: without a display (GTK not initialised) a question cannot be shown and is answered at
// once with the last button, as the kit's presenters do. A question without buttons is answered
// with 0 at once.
//
// Threads: main thread only (the kit asks there); the completions run on the main thread.

#include <gtk/gtk.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crashreporting/BBXPromptPresenter.h"
#include "platform/runtime/object.h"

class ZRVPromptPresenter : public platform::Object, public BBXPromptPresenter {
  ZORVEL_CLASS(ZRVPromptPresenter, platform::Object)

 public:
  // The one button of a notice.
  static constexpr std::string_view kNoticeButton = "OK";
  // How long a dialog on screen takes no keys.
  static constexpr std::chrono::milliseconds kKeysHeldFor{1000};

  // `application` (held): the dialogs belong to it (null: to none); they are transient for its
  // active window when it has one.
  static std::shared_ptr<ZRVPromptPresenter> create(GtkApplication* application,
                                                    std::chrono::milliseconds keysHeldFor = kKeysHeldFor);
  ~ZRVPromptPresenter() override;
  ZRVPromptPresenter(const ZRVPromptPresenter&) = delete;
  ZRVPromptPresenter& operator=(const ZRVPromptPresenter&) = delete;

  void present(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
               std::function<void(std::size_t pressed)> completion) override;

  // Shows a notice of the application (title, message, "OK"); `done` (may be empty) runs once it
  // has been dismissed (or at once, without a display).
  void notify(const std::string& title, const std::string& message, std::function<void()> done = nullptr);

  // Brings the question shown now (if any) in front again: a window of the application opened
  // after it would otherwise cover it.
  void raise();

  // The dialog of the question or notice shown now (null when none is), and how many wait behind it.
  GtkWidget* dialog() const { return dialog_; }
  std::size_t waitingCount() const { return waiting_.size(); }

 private:
  struct Question {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
    std::function<void(std::size_t pressed)> completion;
    bool notice = false;
  };
  struct Key {
    explicit Key() = default;
  };

 public:
  ZRVPromptPresenter(Key, GtkApplication* application, std::chrono::milliseconds keysHeldFor);

 private:
  void showNext();
  void dialogDidEnd(int response);

  GtkApplication* application_ = nullptr;
  std::chrono::milliseconds keysHeldFor_;
  GtkWidget* dialog_ = nullptr;
  Question current_;
  std::deque<Question> waiting_;
};
