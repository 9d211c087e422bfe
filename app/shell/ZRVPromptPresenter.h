#pragma once

// What Zorvel tells and asks on its own, in the panel: the application's notices (a write the store
// refused, a damaged data file set aside, a data file replaced or found unwritable...) and the crash
// kit's questions (the permission to send a crash report of an earlier run: "Send" / "Always Send" /
// "Don't Send"; a newer test build: "Install" / "Cancel"). None of them answers something the person
// just did, and each may come up while they type, so none takes the keys or blocks anything: each is
// a banner inside the panel under its toolbar (ZRVNoticeBanner.h), never a window of its own, with no
// grab. A notice has its title, its message and one button, "OK"; a question the kit's title,
// message and one button per answer, in the kit's order. A banner stays until one of its buttons is
// clicked, or is reached with the keyboard (the first stop after the toolbar) and pressed with Return
// or Space, which answers at once; then its completion runs (never before: what it lets go of, such
// as the marker of a replaced data file, stays until then, so a run that ends first tells it again
// at its next start).
//
// One at a time, in the order they were raised: the next shows in the same place once the one
// before is answered (a notice raised from an answer waits behind those already waiting), and the
// banner says which of them it is while more wait ("2 of 3": counted from the first shown since
// none waited). While the panel is closed they wait, and the first of them shows when it next
// opens (setNoticeArea); one shown when the panel closes unanswered shows again at the next
// opening.
//
// A notice raised again while the same one (its title and message) waits or shows is not shown
// twice (each refused write would add another "not saved" banner, each with its own OK): it is the
// one waiting, and its `done` runs with that one's when it is answered. At most kMostNotices
// notices wait: one raised beyond them is not shown, and its `done` does not run (what a notice
// with a `done` tells is told again at the next start, as one left unanswered is); the journal
// says so. The crash kit's questions always wait their turn.
//
// A notice whose news no longer holds (a write it says was refused has gone through since) is
// withdrawn by whoever raised it (withdraw): it is taken out of the queue, or out of the panel
// where it shows, as if the person had answered it, and the next one shows in its place.
//
// A notice whose words depend on what holds when it is read (how many reminders its OK stops, of
// the data file in use then) is raised with what composes its message: composed as it comes to the
// front of the queue (shown, or shown again at the panel's next opening), and again at each
// recompose() while it shows, its banner then saying the new words in place (the keys stay where
// they are). One raised so is never folded with another.
//
// One notice stays a dialog: notifyInDialog, for what has no panel to show in and never will (a
// start that cannot go on, "Zorvel cannot start", before any panel exists, which ends the program
// once dismissed). It is a modal warning dialog named "noticeDialog" with the notice's title, its
// message and "OK" (Return answers it; closing it dismisses it too); it answers the person's own
// start of the program. The crash kit's questions, asked during the start, wait for the panel the
// start opens two seconds later like the notices: the newer-build question comes whenever the kit's
// check answers, while the person may type in the panel.
//
// Failure: without a display (GTK not initialised) nothing can be shown: a question is answered at
// once with the last button, as the kit's presenters do, and a notice is dismissed at once. A
// question without buttons is answered with 0 at once.
//
// Threads: main thread only (the kit asks there); the completions run on the main thread.

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crashreporting/BBXPromptPresenter.h"
#include "platform/interface/view.h"
#include "platform/runtime/object.h"

class ZRVPromptPresenter : public platform::Object, public BBXPromptPresenter {
  ZORVEL_CLASS(ZRVPromptPresenter, platform::Object)

 public:
  // The one button of a notice.
  static constexpr std::string_view kNoticeButton = "OK";
  // How many notices wait at most (the shown one among them).
  static constexpr std::size_t kMostNotices = 8;

  // `application` (held): the dialog belongs to it (null: to none).
  static std::shared_ptr<ZRVPromptPresenter> create(GtkApplication* application);
  ~ZRVPromptPresenter() override;
  ZRVPromptPresenter(const ZRVPromptPresenter&) = delete;
  ZRVPromptPresenter& operator=(const ZRVPromptPresenter&) = delete;

  // A question of the crash kit, shown as a banner.
  void present(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
               std::function<void(std::size_t pressed)> completion) override;

  // Shows a notice of the application (title, message, "OK") as a banner; `done` (may be empty)
  // runs once it has been answered (or at once, without a display).
  void notify(const std::string& title, const std::string& message, std::function<void()> done = nullptr);
  // The same, its message composed by `compose` as it comes to the front and at each recompose()
  // (see above). `compose` runs on the main thread; it holds what it reads weakly.
  void notify(const std::string& title, std::function<std::string()> compose, std::function<void()> done = nullptr);
  // The notice shown now says again what its composer says now (where it was raised with one).
  void recompose();
  // Takes back the notice with this title and message, waiting or shown, as if answered: its `done`
  // runs, and the next notice shows in its place. Whether one was waiting. (Keys on its banner go
  // back where they came from, as after an answer.)
  bool withdraw(const std::string& title, const std::string& message);
  // Shows a notice in a dialog of its own, for where there is no panel to show it in (see above);
  // one raised while another is up shows once that one is dismissed.
  void notifyInDialog(const std::string& title, const std::string& message, std::function<void()> done = nullptr);

  // Where the banners show: the panel's notices view (a vertical GtkBox, held weakly), or null
  // while the panel is closed. The banner of the first waiting notice is put into it at once.
  // `changed` (may be empty) runs each time a banner has been put into the area or taken out.
  void setNoticeArea(GtkWidget* area, std::function<void()> changed = nullptr);

  // Brings the dialog shown now (if any) in front again: a window of the application opened after
  // it would otherwise cover it.
  void raise();

  // A notice or question not answered yet, as it is told.
  struct Shown {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
  };
  // Those not answered yet, in order (the first is the one the banner shows while there is an area).
  // One raised with a composer that waits is told as it would be shown now.
  std::vector<Shown> unanswered() const;
  // The banner shown now (null while none is: nothing waits, or the panel is closed).
  GtkWidget* banner() const;
  // The dialog of notifyInDialog while it is up (null otherwise).
  GtkWidget* dialog() const { return dialog_; }

 private:
  struct Question {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
    std::function<void(std::size_t pressed)> completion;
    std::uint64_t id = 0;
    std::function<std::string()> compose;  // empty: the message is as raised
  };
  struct Key {
    explicit Key() = default;
  };

 public:
  ZRVPromptPresenter(Key, GtkApplication* application);

 private:
  // Puts the first waiting question's banner into the area, where there is one and none is shown;
  // whether it did.
  bool showNext();
  // Puts a question or notice raised at the end of the queue (a notice beyond the most is dropped).
  void enqueue(Question raised);
  // Tells the banner shown which of the notices waiting it is.
  void updatePlace();
  static bool isNotice(const Question& question);
  void answered(std::uint64_t id, std::size_t pressed);
  void dialogDidEnd();

  GtkApplication* application_ = nullptr;
  std::deque<Question> waiting_;
  // Those answered since none waited (the banner's place counts from them).
  std::size_t answeredInRow_ = 0;
  std::uint64_t nextId_ = 1;
  std::weak_ptr<platform::View> area_;
  std::function<void()> areaChanged_;
  std::weak_ptr<platform::View> banner_;
  std::uint64_t shownId_ = 0;
  // Shows the first dialog notice waiting, when none is up.
  void showNextDialog();

  struct DialogNotice {
    std::string title;
    std::string message;
    std::function<void()> done;
  };
  std::deque<DialogNotice> dialogs_;  // the first is up while dialog_ is
  GtkWidget* dialog_ = nullptr;
};
