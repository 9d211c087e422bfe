#pragma once

// ZRVMainEditEventController: the content of the event editor — name, link, date and time, the
// skin collection and the pager through its skins, the countdown, and accept, cancel and delete.
// The list's editor item hosts its view (view()) and binds an event with updateWithEvent(); the
// controller then works on a private copy and never writes to the store itself: accept, cancel and
// delete go to its editing delegate, which by default carries them out on the store through the
// database manager (carryOut()).
//
// While bound, Return and Escape in the editor's window act as accept and cancel (a local key
// monitor on the window the view is in when it is bound). Return accepts only when the copy can be
// saved (a name and a date later than now), as the disabled accept button does; while the date
// field's calendar is open it saves nothing: in the calendar it picks the marked day, in the field
// it reads what was typed and closes the calendar, the keys staying in the field. Escape first
// closes what is open in the editor (the calendar, the drop-down's list); then, when the copy has
// changes, it asks at once with the unsaved-data alert, the fields' messages and the refusal's line
// going on the way and coming back should the user go on editing (ZRVUnsavedDataAlert.h:
// "Ok" cancels, "Cancel", the default, goes on editing; either way the editor's window is presented
// again with the focus where it was, and the keys typed from the answer on go there, those that
// still reach the alert as it goes too: ZRVUnsavedDataAlertAnswered); without changes it cancels at
// once, a field's message or the refusal's line shown going first. The same question comes before
// anything else would drop an edit with changes
// (askBeforeDropping: "+", which opens a new editor in its place). A Return or Escape the editor
// acts on is not passed on to the focused control. Accept, cancel, delete and reuse close the
// drop-down's list, the calendar, the messages and the alert.
//
// A skin the store does not know (removed from the catalogue) or no skin at all: the copy wears
// the first skin of the first collection, or no skin when there are none; the editor shows what
// the copy wears and never an entry that does not exist.
//
// A save (Return in any field, the accept button) stores what the fields show: the time and date
// fields, which read their text when they lose the focus or take Return, are read first. Text they
// cannot read is never dropped nor clamped: a date field's text that is no date (the picker reads
// the ISO form and the locale's numeric and written ones, DateUtilities::dateFromTypedText), an
// hour or minute out of range or not a number ("25", "75", "abc") stays in its field, the save
// stops, and a message under the field says why; typing there takes it away. Text that is no date
// is also told as Tab or Shift+Tab leave the date field with it (the keys go on); text that is no
// time is told as it is typed, and again as the keys leave its field with it. Messages are lines
// of the editor under its fields (see messages below), never surfaces of their own; the editor
// grows where they need more room than its skin preview gives up (preferredHeight).
//
// Why Save is greyed is told: on the button (a tooltip), and under the time fields while the copy's
// time is not later than now ("This time has passed..."), once each time it passes (as soon as the
// editor opens on such a copy, or when the time passes while it is open); the name field says that
// a name is needed when the user empties it. These two are notes: Escape takes them away on its way
// without stopping there, and the user going on editing after the question Escape then asks (its
// Cancel) brings back those that still hold.
//
// The name field takes at most kMaxNameLength characters: the field lays its whole line out again
// on every key, so an unbounded name made each key slower (tens of milliseconds at tens of
// thousands of characters). Text typed or pasted beyond that is cut, and a message under the field
// says so until the name changes again. A longer name made elsewhere (another device) is shown
// whole.
//
// The link: a web address, http or https, with a host a browser can reach (a name of at least two
// dot-separated labels of letters of any script, digits and hyphens; localhost; an IP address) and
// an optional port. Text with its scheme ("https://...") is kept as it is, text without one is
// taken as https ("example.com" becomes "https://example.com"). Text that is no web address
// (spaces, another scheme such as file: or mailto:, a malformed host) is never dropped: the save
// stops, and a message under the link field says why. The field holds at most kMaxLinkBytes (GTK's
// entry cuts its text there): text typed or pasted that would make the link longer is refused
// whole, the field keeps what it had (the selection it would have replaced too), and a message
// under it says why until the link changes. A longer link made elsewhere is kept whole unless the
// user changes it; a note under the field says so.
//
// The name field takes the keys when the editor is bound, with the caret at the end of the name and
// nothing selected: a letter typed adds to the name, never replaces it. A click anywhere on the
// name, link or date field gives it the keys (ZRVFocusFieldOnClick). The countdown follows the time
// fields as they are typed in (an hour is counted as soon as it reads as one), not only once the
// keys leave them; while a time field holds text that is no time ("52" for an hour, or nothing) it
// shows dashes (kNoCountdown) rather than a countdown to a time nobody typed. A control that greys
// with the keys on it gives them to its neighbour: a skin arrow pressed to the end of the skins to
// the other arrow, Save to Cancel, else the name field.
//
// The date the copy takes from the date and time fields is on a whole minute, as they show it: the
// seconds of the moment a new event was made are not kept in it. A date the user leaves as it was
// is kept as it was.
//
// The draft: draft() is what the editor holds now (its copy's values and the text of its link,
// date, hour and minute fields, read or not), for the store to keep while the edit is open
// (ZRVDatabaseManager::keepDraft); restoreDraft() puts a kept one back into an editor bound to the
// same event, as it was typed (text a field has not read stays unread, and is read or refused as
// typed text is), with the notes that hold for it, and the caret at the end of the name, nothing
// selected. The editor keeps its draft as the user edits, so that an end that runs none of the
// program's own code (kill -9, a crash, the display gone) loses at most the last moment typed: a
// change of any field or of the skin has the draft kept by its draft keeper draftDelay() later
// (changes meanwhile go with it), and at once when the keys leave a field (to another field, or
// the window losing them). The default keeper is keepDraft on the database manager: one small
// commit, which changes nothing the list shows. A store that refuses it is logged, and the next
// change tries again. Accept, cancel, delete and reuse drop a change not kept yet: the store ends
// the draft with the edit. The panel closing and the program's termination keep the draft as well
// (the view controller's keepEditorDraft).
//
// Failure: carryOut() reports whether the store committed; a failed write is logged by the
// database manager and the event stays as stored. The editor then stays open with what was typed
// and says why on a line above its buttons (sayRefused(): the refusal's sentence, "The event was
// not saved: the data file is damaged. ..."); the line goes with the next accept, cancel or delete
// and with Escape, as the fields' messages do (with changes, Escape asks at once all the same).
// Threads: main thread only: the controls, the key monitor's handler and the delegate run there.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ZRVMainEditEventValidator.h"
#include "app/ZRVMainItemCounter.h"
#include "app/database/ZRVDatabaseManager.h"
#include "app/model/ZRVCollection.h"
#include "app/model/ZRVEvent.h"
#include "app/model/ZRVEventDraft.h"
#include "app/model/ZRVSkin.h"
#include "app/ui/ZRVEventMonitor.h"
#include "app/ui/ZRVFocus.h"
#include "platform/runtime/object.h"

enum ZRVMainEditAction : std::uint64_t {
  ZRVMainEditActionAccept = 0,
  ZRVMainEditActionCancel = 1,
  ZRVMainEditActionDelete = 2,
};

class ZRVMainEditEventController : public platform::Object {
  ZORVEL_CLASS(ZRVMainEditEventController, platform::Object)

 public:
  using Ptr = std::shared_ptr<ZRVMainEditEventController>;
  // The most characters the user can type into the name field.
  static constexpr int kMaxNameLength = 256;
  // The most the link field holds, in bytes of UTF-8 (one per plain ASCII character): GTK's entry
  // buffer cuts longer text there.
  static constexpr int kMaxLinkBytes = 65534;
  // Told of an accept, cancel or delete with the working copy.
  using EditingDelegate =
      std::function<void(ZRVMainEditEventController&, ZRVMainEditAction, const std::shared_ptr<ZRVEvent>&)>;

  // Loads the editor's layout file; null when it does not build.
  static Ptr create(ZRVDatabaseManager::Ptr databaseManager);
  ~ZRVMainEditEventController() override;

  // The editor's root widget, for the item to host.
  GtkWidget* view() const { return view_; }
  GtkWidget* outlet(const char* name) const;

  // Binds the editor to a copy of `event`; the view should be in its window, whose keys the
  // editor then watches.
  void updateWithEvent(const ZRVEvent& event);
  // What the editor holds now (see "The draft" above); null while unbound.
  std::shared_ptr<ZRVEventDraft> draft() const;
  // Puts a draft of the bound event back (see above); nothing for a draft of another event.
  void restoreDraft(const ZRVEventDraft& draft);
  // Empties the fields, drops the validator and stops the key monitor (the item is reused).
  void prepareForReuse();
  // Counts down from `now` to the copy's date and redraws the counter (the main timer's tick).
  void updateCounterWithCurrentDate(platform::Date now);

  // The height the editor needs at its width: its layout's 236, or more while the messages under
  // its fields take more room than its skin preview gives up.
  double preferredHeight() const;
  // Called on the main queue, after the messages shown changed, when preferredHeight() changed.
  void setPreferredHeightDidChange(std::function<void()> handler) { heightDidChange_ = std::move(handler); }

  const std::shared_ptr<ZRVEvent>& event() const { return event_; }
  const std::shared_ptr<ZRVMainEditEventValidator>& validator() const { return validator_; }
  bool isKeyMonitorStarted() const { return monitor_ && monitor_->isStarted(); }

  // Replaces the default delegate (carryOut on the controller's database manager).
  void setEditingDelegate(EditingDelegate delegate) { editingDelegate_ = std::move(delegate); }

  // Keeps a draft of the open edit (see "The draft"); false when it was not kept.
  using DraftKeeper = std::function<bool(const std::shared_ptr<ZRVEventDraft>&)>;
  // Replaces the default keeper (keepDraft on the controller's database manager); an empty one
  // keeps nothing.
  void setDraftKeeper(DraftKeeper keeper) { draftKeeper_ = std::move(keeper); }
  // How long after a change the draft is kept, in seconds: kDraftDelay, for every editor of the
  // process (the program the tests drive sets another).
  static constexpr double kDraftDelay = 0.3;
  static double draftDelay();
  static void setDraftDelay(double seconds);
  // Whether the user changed something that the keeper has not been given yet.
  bool hasChangesNotKept() const { return changesNotKept_; }
  // Gives the keeper the draft now where a change has not been kept yet (with `evenUnchanged`, in
  // any case while bound); false when the keeper did not keep it (the change then counts as not
  // kept, for the next try). True when there was nothing to keep.
  [[nodiscard]] bool keepDraftNow(bool evenUnchanged = false);
  // Gives the name field the keys, the caret at the end of the name and nothing selected.
  void giveKeysToName();

  // What an editing action does to the store: accept stores the copy as active (a new event gets
  // its creation date now) and reports the skin chosen; cancel returns an edited event to active
  // and removes a new one; delete removes the event. One commit each; false when it failed.
  // `refusal`, when given, takes the store's refusal (ZRVDatabaseManager::saveEvent): the caller
  // then says it (sayRefused).
  [[nodiscard]] static bool carryOut(ZRVDatabaseManager& manager, ZRVMainEditAction action, const ZRVEvent& event,
                                     platform::ErrorPtr* refusal = nullptr);
  // Says on the line above the buttons why the store refused an accept, cancel or delete, and gives
  // the editor its Return and Escape back (also where no refusal was given).
  void sayRefused(const platform::ErrorPtr& refusal);

  // The control actions (also what the buttons and keys call).
  void acceptButtonDidPressed();
  void cancelButtonDidPressed();
  // Escape (see above).
  void escapePressed();
  // Return typed at the editor (its key monitor's, or one typed while it was on its way): saves as
  // the accept button does, the focused field's text read first. False where it takes no Return
  // (the calendar open, a copy that cannot be saved): the key goes on to the focused control.
  bool returnPressed();
  // Whether the copy differs from the event as it was bound, once the time and date fields have
  // read what they show; a field holding text it cannot read ("31 Febr", an hour of "52", an
  // emptied hour, a link that is no web address) holds a change, the user's typing.
  [[nodiscard]] bool hasChanges();
  // Before something drops the edit without a save: where the copy has changes, asks with the
  // unsaved-data alert (one at a time: a question up already, the status item's or the editor's
  // own, is brought to the front) and answers true; "Ok" then runs `drop`, "Cancel" (the default)
  // goes on editing, the keys back on the control that had them. False, asking nothing, without
  // changes: the caller drops the edit at once.
  [[nodiscard]] bool askBeforeDropping(std::function<void(ZRVMainEditEventController&)> drop);
  // The editor's unsaved-data alert while it is up (null otherwise).
  GtkWidget* alert() const { return alert_; }
  // While askBeforeDropping's `drop` runs: the text typed into the question before "Ok" answered it
  // (typed on as it came up, and as "Ok" was clicked), which the drop puts where the keys go from
  // the answer on (empty otherwise). Typed as "Cancel" was clicked, it goes on in the field that has
  // the keys again; typed on as the question came up, it was for what the drop opens, and goes.
  const std::string& keysTypedWithAnswer() const { return typedWithAnswer_; }
  void deleteButtonDidPressed();
  void nextSkinButtonPressed();
  void prevSkinButtonPressed();

  // The pager: the skins of the copy's collection and the selected index.
  const std::vector<std::shared_ptr<ZRVSkin>>& pagerSkins() const { return pagerSkins_; }
  std::size_t selectedSkinIndex() const { return selectedIndex_; }

  // The messages under the name and link fields and under the date and time fields: lines of the
  // editor (labels, hidden while they say nothing), never surfaces of their own.
  GtkWidget* nameMessage() const { return nameMessage_; }
  GtkWidget* linkMessage() const { return linkMessage_; }
  GtkWidget* dateMessage() const { return dateMessage_; }
  GtkWidget* timeMessage() const { return timeMessage_; }
  GtkWidget* refusalMessage() const { return refusalMessage_; }
  static constexpr std::string_view kNameCutMessage = "A name has at most 256 characters: the rest was left out.";
  // The same for a longer name made elsewhere, which takes no more.
  static constexpr std::string_view kLongNameFullMessage =
      "This name is already longer than 256 characters: nothing more was added.";
  static constexpr std::string_view kLinkRefusedMessage =
      "This is not a web address: correct the link, or empty the field, to save.";
  static constexpr std::string_view kLinkTooLongMessage =
      "That would make the link too long: it holds at most 65,534 characters (fewer with accents or other "
      "scripts). Nothing was added.";
  static constexpr std::string_view kLinkLongerThanFieldMessage =
      "This link is longer than the field holds: it is kept whole unless you change it here.";
  static constexpr std::string_view kDateRefusedMessage =
      "This is not a date: type the day, month and year, or pick a day in the calendar.";
  static constexpr std::string_view kHourRefusedMessage =
      "The hour is a whole number from 0 to 23: correct it to save.";
  static constexpr std::string_view kMinuteRefusedMessage =
      "The minute is a whole number from 0 to 59: correct it to save.";
  // Why Save is greyed (on the button; the time's also under the time fields, the name's under the
  // name field when the user empties it).
  // What each countdown label shows while a time field holds text that is no time.
  static constexpr std::string_view kNoCountdown = "--";
  static constexpr std::string_view kTimePassedMessage = "This time has passed: choose a later date or time to save.";
  static constexpr std::string_view kNoNameMessage = "The event needs a name to be saved.";

  // The number a time field's text stands for: digits alone (surrounding spaces left out) from
  // `lower` to `upper`; nullopt for anything else ("25" for an hour, "abc", "").
  static std::optional<int> timeFieldValue(std::string_view text, int lower, int upper);

  // The address a link field's text stands for: the text itself when it names its scheme, else
  // "https://" and the text; nullopt when that is no web address as above (a space anywhere,
  // another scheme, no host or a malformed one). Surrounding spaces are left out; empty text is no
  // web address either.
  static std::optional<std::string> webAddressForText(std::string_view text);

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  ZRVMainEditEventController(Key, ZRVDatabaseManager::Ptr databaseManager);

 private:
  bool load();
  void setupSkinCollectionPopUp();
  void connectControls();
  void updateCounterLabels();
  // Whether both time fields read their text as a time.
  bool timeFieldsRead();
  void updateDatePicker();
  void updateNameTextField();
  void updateLinkTextField();
  void updateSkinCollectionPopUp();
  void updatePageController();
  void updateSkinSwitchButtons();
  void updateButtons();
  // A message under a field (its label, `note` or an answer), and none.
  void showFieldMessage(GtkWidget* label, std::string_view text, bool note = false);
  void hideFieldMessage(GtkWidget* label);
  // A message came or went: the height is checked once the main loop is back (heightDidChange_).
  void messagesDidChange();
  void nameDidChange();
  // Text is about to go into the name field (typed, pasted): tells when the field will cut it.
  void nameWillInsert(const char* text, int length);
  void linkDidChange();
  // Text is about to go into the link field (typed, pasted): false when it would not fit, and then
  // the text it replaced is back and the message says why.
  bool linkWillInsert(GtkEditable* text, const char* inserted, int length, int* position);
  void datePickerDidChange();
  void timePickerDidChange();
  void skinCollectionPopUpDidChange();
  // The user changed a field or the skin: the draft is kept draftDelay() later.
  void draftDidChange();
  void cancelDraftTimer();
  void send(ZRVMainEditAction action);
  // Reads the text the time and date fields hold but have not read yet into the copy; false when
  // a field holds text that is no time or date (the field keeps it, the copy its value).
  [[nodiscard]] bool readTypedValues();
  // After a read that failed: a message under each field whose text is no time or date, and, with
  // `moveFocus`, the focus in the first of them.
  void tellUnreadFields(bool moveFocus);
  // As a time field's text changes: the message under the time fields says why text typed in them
  // cannot be read, and goes (unless it is a note) once they can read what they hold.
  void tellTimeAsTyped();
  // False (and the link field's message shown) when the link field holds text that is no web
  // address.
  bool linkCanBeSaved();
  // Closes the drop-down's list, the calendar and the fields' messages; whether any was open.
  bool closePopups();
  // Closes the skin drop-down's list and the calendar; whether one was open.
  bool closeLists();
  void alertDidEnd(int response);
  void dismissAlert();
  std::shared_ptr<ZRVCollection> collectionOfCopy() const;

  ZRVDatabaseManager::Ptr databaseManager_;
  GtkWidget* view_ = nullptr;  // held (a reference of ours); the outlets are its descendants
  GtkBuilder* builder_ = nullptr;
  std::vector<std::shared_ptr<ZRVCollection>> availableCollections_;
  std::vector<std::shared_ptr<ZRVSkin>> pagerSkins_;
  std::size_t selectedIndex_ = 0;
  std::shared_ptr<ZRVEvent> event_;
  std::shared_ptr<ZRVMainEditEventValidator> validator_;
  std::shared_ptr<ZRVMainItemCounter> counter_;
  ZRVEventMonitor::Ptr monitor_;
  EditingDelegate editingDelegate_;
  DraftKeeper draftKeeper_;
  // A change not given to the keeper yet, and the timer that will (0: none).
  bool changesNotKept_ = false;
  guint draftTimer_ = 0;
  // Set while the controller itself fills the controls, so their change signals are not edits.
  bool updating_ = false;
  // The fields' messages, parented to the fields (the time's to the box of both time fields).
  GtkWidget* nameMessage_ = nullptr;
  GtkWidget* linkMessage_ = nullptr;
  GtkWidget* dateMessage_ = nullptr;
  GtkWidget* timeMessage_ = nullptr;
  // Why the store refused the last action (above the buttons).
  GtkWidget* refusalMessage_ = nullptr;
  // Whether the note that the copy's time has passed was shown since it last passed.
  bool timePassedTold_ = false;
  // The notes Escape took away on its way to the alert, shown again when the user goes on editing.
  std::vector<GtkWidget*> notesBeforeAlert_;
  // The other messages (and the refusal's line) Escape took away on its way to the alert, with what
  // they said: shown again as they were when the user goes on editing.
  std::vector<std::pair<GtkWidget*, std::string>> answersBeforeAlert_;
  // The link field's text a change is deleting (a selection typed or pasted over) and where, until
  // the change ends; and the text left after a refused insertion, whose message stays until the
  // text differs.
  std::optional<std::pair<std::string, int>> linkDeleted_;
  std::optional<std::string> linkRefusedAt_;
  // Told when preferredHeight() changed; the height last told, and whether a check is due.
  std::function<void()> heightDidChange_;
  double toldHeight_ = 0;
  bool heightCheckPending_ = false;
  // The alert the editor asked with, while it is up, the control that had the keys before it, and
  // what its "Ok" does.
  GtkWidget* alert_ = nullptr;
  std::function<void(ZRVMainEditEventController&)> dropOnOk_;
  std::string typedWithAnswer_;
  ZRVFocusReturn focusBeforeAlert_;
};
