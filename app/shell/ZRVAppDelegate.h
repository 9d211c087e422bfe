#pragma once

// ZRVAppDelegate: the spine of the running application. It starts every service in a fixed order,
// shows the launch window, puts the status item on the desktop's panel two seconds later, opens
// and closes the panel (the "popover", a ZRVResizablePopover holding a new ZRVMainViewController
// each time), closes it on clicks elsewhere, guards unsaved edits when the status item is clicked
// while an event is being added or edited, re-synchronises the notifications when the
// notification triggers change, and cleans up at termination.
//
// Launch sequence (applicationDidFinishLaunching, GtkApplication "startup"), in this order:
//    1. registers the user default "NSApplicationCrashOnExceptions" = YES;
//    2. starts the SDK host with the crash kit ("Blackbox"), whose start starts the analytics kit,
//       gives the crash kit its prompt presenter (ZRVPromptPresenter: banners in the panel) and
//       installs the analytics sink. The kits' service endpoints come from the bundle's "Blackbox"
//       dictionary or the environment (BlackboxReportsEndpoint, SettingsEndpoint...); without any
//       the crash reports are kept on this machine and nothing is sent (logged);
//    3. creates the reachability manager (watching the cloud account's server when one is configured,
//       else no host; the cloud manager makes it follow an account configured or moved later);
//    4. takes the database manager (its cloud sync extension made by the cloud manager's factory)
//       and merges the skin catalogue;
//    5. stores the default options;
//    6. starts the cloud manager (its pushes start fetches of the zone's changes);
//    7. creates the notification manager over the desktop's notification service and
//       synchronises the notifications once;
//    8. activates the application; 9. shows the launch window; 10. observes
//       "close_main_window_notification" and the database manager's Did-update notification;
//   11. schedules the delayed start two seconds after the start's work is done (the launch window
//       is seen that long however busy the start kept the main loop); 12. creates the
//       outside-click monitor (not started); 13. registers for pushes (logs only: the cloud manager
//       listens itself).
// A data file that is not where an earlier run of this user had it (the settings keep its path
// under ZRVDataFileDefault: a data folder moved or renamed while Zorvel was closed) is not made
// anew: the launch window says where Zorvel looked and that it starts once the file is back, with
// a button that starts with a new data file there and Quit; the file is checked every quarter
// second, and the launch goes on from step 1 once it is back or the button was pressed.
// Zorvel open on the same data folder in another session of the user (each session has a bus of its
// own, so the two are no first and second instance of one application) is waited for before the
// store is opened: the application holds the data folder's lock (ZRVApplicationLock, released by
// the kernel however the process ends) from its launch on, and a launch that finds it held shows
// the launch window at once, saying that Zorvel is open for this data in another session and that
// it starts here once Zorvel quits there, with Quit; it asks for the lock every quarter second and
// goes on (to the check below) once it has it. Nothing of the data file is touched meanwhile: an
// editor open there, its draft and an edit left open are that application's, and once it ends the
// edit it left open is this launch's to open again (see below). The lock is the application's
// alone: the notifier and any other program on the data file never ask for it.
// A data file another program holds a lock on (DizEvozidiz::isFileLockedElsewhere; the store's own
// wait for it never gives up, on this thread) is not opened: the launch window shows at once, the
// main loop stays free, and the file is checked again every quarter second; after three seconds the
// launch window says that Zorvel is waiting for its data file, which another program is using, with
// a Quit button. Once the file is free the launch goes on from step 1 (the launch window stays).
// Delayed start: starts the status item and opens the panel, which takes the launch window's place,
// once the item's host has answered: under the item (a host on the bus that has not answered yet, as
// a desktop panel busy at its start, is waited for up to kSlowHostAnswerTimeout). When no
// status-item host is on the bus, the panel is shown centred on the screen instead (the fallback
// window); it comes back on a second launch (activate()) or a notification's activation. A host
// that answers only once that panel is open (a desktop panel starting after Zorvel, as at login)
// moves it under the item, where the last click on the item was (ZRVResizablePopover; with no click
// ever kept there is no place known for the item, and it stays centred).
//
// Closing the panel: the status item (an alert first while an event is being added or edited,
// ZRVUnsavedDataAlert.h: "Ok" drops the unsaved events and closes, "Cancel", the default, keeps
// everything and presents the panel again with the focus where it was; while an alert is up the
// click brings it to the front), an outside click (unless
// an event is being added or edited or the main view keeps the window open), and
// "close_main_window_notification" (from any thread; no check). An activation of the status item
// within half a second after an outside click closed the panel is that same click and is ignored.
// A click on any pop-up of the panel is no outside click, wherever the pop-up lies. Closing closes
// the panel's pop-ups and hides it at once; the panel, its controller and main view go a moment
// later, once GTK has handled that (see retirePanel). An editor still open then (the window
// manager's close, the close notification) has its draft kept, which the next panel's editor on the
// event takes back.
//
// An edit left open by an earlier run (an event still being added or edited in the store, as after
// a quit or a kill while the editor was up): nothing of an edit is stored as an event before it is
// saved, so the launch first drops it (the edited event back to active, the added one, never saved,
// removed) and the panel is built, sized and placed as at any other start; once it is shown, the
// editor is opened again the way the user opens one (the event's edit, or "+"), so it comes as a
// normal editor: slid in, the list scrolled to it, the other items dimmed. What that editor held is
// back in it: the run kept the open editor's draft in the store as it was typed, when the panel
// closed and when it ended (Quit in the tray menu, SIGTERM or SIGHUP at the session's end, the
// display lost: see ZRVDatabaseManager's "The editor's draft"); the drop keeps the draft, and a new
// event is added again under the draft's uuid.
//
// Termination (applicationWillTerminate): first the open editor's draft is kept in the store (see
// above), then the status item, the observers, the monitor, the cloud
// manager and the windows go, the database manager ends its run (endOfRun: the events counted once
// more, every commit put into the data file and the WAL emptied, waiting a second at most for the
// store), and the delegate lets go of the store and of every service over it (notifications,
// reviews, cloud), so that a delegate still held afterwards keeps no database open; nothing opens
// any more. Blocks it leaves on the main queue (the delayed start and its time-out) hold it weakly.
// The program then ends without closing the store.
//
// Activity: the application's becoming active and inactive (its windows' focus) and its shutdown
// are posted as the notifications the kits listen for (ZRVApplicationActivity); at the shutdown the
// delegate gives the analytics kit up to kAnalyticsFlushTimeout to write what it was given.
//
// Telling the user: a write of theirs that the store refused ("+" in a read-only data folder, a
// save, an edit...) is shown in a notice naming what failed, the data file and the store's reason
// (the database manager logs it too), withdrawn once it no longer holds (the same event saved, or
// the data folder back and a write gone through: databaseWriteWentThrough), a data folder or file that cannot be
// written is told once when the panel first opens (the notice names it: changes cannot be saved until it can be written
// and Zorvel has been started again), and a damaged data file that the store set aside at this
// start is told once, with the place of every copy that stays (the copy made when a run met the
// damage, and the file as that run left it where it changed it afterwards; their journal files
// where they are beside them) and how many events came over and how many could not be read, when
// the panel first opens; once the user has dismissed that notice, the database manager hears that
// it was told and the reminders of the events that did not come over go (not before). A data file
// found empty is such a file where the pending reminders name events (the shared database manager
// asks them). A sound data file that holds fewer events than were counted (an older copy put back)
// is no damaged file: the same way, a notice says how many events it holds of how many, that it may
// be an older copy and that the missing events are not in it, and their reminders go once it is
// dismissed. A data file beside a journal written for another copy of it (the store set both aside
// and uses the file alone) is told the same way, in that notice or one of its own, naming where
// they are kept. Another data file put in place while Zorvel runs is told at once, naming where
// what Zorvel held is kept; each such notice tells its own replacement (while an earlier one's is
// still up, a later one says only its news), and the one of a start every replacement an earlier run
// left untold. Each says how many reminders its OK stops of the file in use as it is read (composed
// as it comes to the front of the queue, and again while it shows as the file in use changes). A
// notice of it not dismissed before the run ended (SIGTERM at a logout) is shown again when the
// panel first opens at the next start. An editor open as the file is put in place stays open on the new
// file (the database manager carried its edit over), its draft is kept there at once, and the keys stay in it (the
// list's reload gives the editor straight back to its row). At the end of a run the database manager counts the events
// once more, so that a file damaged before the next start can tell what it lost. Notices queue with the crash kit's
// questions (ZRVPromptPresenter): banners in the panel under its toolbar, one at a time, that take no keys and block
// nothing; while the panel is closed they wait for its next opening (setNoticeArea as it opens and closes).
//
// Failure: a database that cannot be opened (or a data folder that cannot be made) stops the launch:
// the database manager raises, and the delegate catches it (as it catches anything a step of the
// launch raises), logs it, shows a notice "Zorvel cannot start" with the reason (in a dialog of its
// own: there is no panel to show it in) and quits once it is
// dismissed (launchFailed(): the program then ends with status 1); an
// SDK host without configuration (no "Harbor" dictionary with an "APIKey": neither kit starts), a missing notification
// service, a missing status-item host or a missing cloud account are logged and the application goes on without them.
// Threads: main thread only (the GLib main context GtkApplication runs). The close notification
// may be posted on any thread; it is handed to the main operation queue.

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/cloud/ZRVCloudKitManager.h"
#include "app/database/ZRVDatabaseManager.h"
#include "app/notifications/ZRVUserNotificationManager.h"
#include "app/review/ZRVReviewManager.h"
#include "app/shell/ZRVApplicationActivity.h"
#include "app/shell/ZRVApplicationLock.h"
#include "app/shell/ZRVPromptPresenter.h"
#include "app/ui/ZRVEventMonitor.h"
#include "app/ui/ZRVFocus.h"
#include "app/ui/ZRVLaunchWindowController.h"
#include "app/ui/ZRVMainView.h"
#include "app/ui/ZRVMainViewController.h"
#include "app/ui/ZRVResizablePopover.h"
#include "app/ui/ZRVUnsavedDataAlert.h"
#include "app/ui/ZRVWorkspaceWatch.h"
#include "platform/interface/status_item.h"
#include "platform/net/trust.h"
#include "platform/runtime/geometry.h"
#include "platform/runtime/object.h"
#include "platform/services/notification_center.h"
#include "platform/services/user_defaults.h"
#include "reactive/RFScheduler.h"

inline constexpr std::string_view ZRVCrashOnExceptionsDefault = "NSApplicationCrashOnExceptions";
// The setting that keeps where the data file of the last launch was (its path).
inline constexpr std::string_view ZRVDataFileDefault = "ZRVDataFile";

// The notices of a refused write and of a damaged data file set aside (the message of the first is
// the database manager's error; the second's is made by damagedFileNoticeMessage()).
inline constexpr std::string_view ZRVWriteFailedNoticeTitle = "Your change was not saved";
inline constexpr std::string_view ZRVDamagedFileNoticeTitle = "Your data file was damaged";
// Where the file was set aside, the new data file's path, what came over ("191 of your 200 events
// came over; 9 could not be read.") and what stays of the damaged file (one copy or two, and their
// journal files where they are beside them).
inline constexpr std::string_view ZRVDamagedFileNoticeMessage =
    "Zorvel could not read all of its data file, so it set the file aside as \"%@\" and made a new one at \"%@\". "
    "%@ %@";
// A sound data file that holds fewer events than were counted before (an older copy put back), and
// one that holds none of the events the pending reminders name (another collection of events).
inline constexpr std::string_view ZRVEventsMissingNoticeTitle = "Your data file holds fewer events";
inline constexpr std::string_view ZRVAnotherCollectionNoticeTitle = "Your data file holds other events";
// A data file beside a journal (its WAL) written over another copy of it, both set aside and the
// file used alone (an older copy put back beside the journal of a run that did not end). Said in
// the notice of the start where there is one, else in a notice of its own: the data file's path
// and where the file and the journal were kept.
inline constexpr std::string_view ZRVUnmatchedJournalNoticeTitle = "Your data file did not match its journal";
inline constexpr std::string_view ZRVUnmatchedJournalNoticeMessage =
    "The journal file beside Zorvel's data file \"%@\" was written for another copy of the file, so the data file "
    "may be an older copy put back. Zorvel did not use the journal: your events are shown as the data file holds "
    "them. %@";
inline constexpr std::string_view ZRVUnmatchedJournalKeptSentence =
    "The data file as it was found is kept as \"%@\", and that journal as \"%@\", named so that no program "
    "reads the two as one.";
// A read or write that met a damaged data file while Zorvel runs (told once; the data file's path,
// named last). It says what to do, and promises what the next start does: the reminders follow the
// events it recovers.
inline constexpr std::string_view ZRVDamagedAtRunTimeNoticeTitle = "Your data file is damaged";
inline constexpr std::string_view ZRVDamagedAtRunTimeNoticeMessage =
    "Zorvel could not read part of its data file, so some events may be missing from the list. Quit Zorvel and "
    "start it again: it then sets the damaged file aside, keeping it, and copies every event it can still read into "
    "a new data file. The reminders of the events it recovers are kept; those of the events it cannot read are "
    "removed. Your data file is \"%@\".";
// The same where the list can show no event at all (the table's root page damaged): it says that
// they come back at the next start, which reads what the list cannot.
inline constexpr std::string_view ZRVDamagedAtRunTimeNothingShownNoticeMessage =
    "Zorvel could not read its events from its data file, so the list cannot show them now. Quit Zorvel and start "
    "it again: it then sets the damaged file aside, keeping it, and copies every event it can still read into a new "
    "data file, and the list shows them again. The reminders of the events it recovers are kept; those of the events "
    "it cannot read are removed. Your data file is \"%@\".";
// Another data file put in place of Zorvel's while it runs (a file-sync tool): the data file's path,
// how many events it holds, how many Zorvel held, and where they are kept. Told each time.
inline constexpr std::string_view ZRVFileReplacedNoticeTitle = "Your data file was replaced";
// The notifications file found damaged while Zorvel was closed (the notifier met it at a reminder's
// time, or the start did), told once when the panel first opens, until answered (also at a later
// start): the file's path, what it meant for the reminders due meanwhile, and where it was set
// aside (damagedRemindersNoticeMessage()).
inline constexpr std::string_view ZRVDamagedRemindersNoticeTitle = "Your reminders file was damaged";
// A data folder or file this process cannot write (read-only permissions or file system), told
// once when the panel first opens: "folder" or "file", and its path. SQLite keeps the file's shared
// memory read-only for as long as the program has it open: writes resume once the program has been
// started again.
inline constexpr std::string_view ZRVUnwritableDataNoticeTitle = "Your changes cannot be saved";
inline constexpr std::string_view ZRVUnwritableDataNoticeMessage =
    "Zorvel cannot write to its data %@ \"%@\" (it is read-only), so nothing you change can be saved until it "
    "can be written. Make it writable, then quit Zorvel and start it again. Your events are shown as they are.";
// A start that cannot go on (the reason, in the user's words).
inline constexpr std::string_view ZRVLaunchFailedNoticeTitle = "Zorvel cannot start";
inline constexpr std::string_view ZRVLaunchFailedNoticeMessage =
    "%@ Zorvel ends now; start it again once this is mended.";

// What the delegate starts and where; every field has the application's own default.
struct ZRVAppDelegateEnvironment {
  // The database manager. Null: the shared instance, with the cloud manager's extension factory.
  ZRVDatabaseManager::Ptr databaseManager;
  // Whether the cloud manager starts, and its container (null: the user's configured account).
  bool startCloud = true;
  platform::CloudContainerPtr cloudContainer;
  // The session bus of the status item and the notifications (null: the session bus).
  GDBusConnection* bus = nullptr;
  // The delay of the delayed start, in seconds.
  double statusItemDelay = 2.0;
  // The user defaults (null: the standard ones) and the main timer's scheduler (null: the main run
  // loop).
  platform::UserDefaultsPtr defaults;
  RFSchedulerPtr tickScheduler;
  // The roots the kits' service (settings, crash reports, beta check, analytics) must present
  // certificates leading to. nullopt: the SDK host's pinned set, on the shared SDK host; given,
  // the kits run on an SDK host of their own that trusts these roots only.
  std::optional<std::vector<platform::CertificatePtr>> kitServiceRoots;
};

class ZRVAppDelegate;
using ZRVAppDelegatePtr = std::shared_ptr<ZRVAppDelegate>;

class ZRVAppDelegate : public platform::Object, public ZRVUserNotificationManagerDelegate {
  ZORVEL_CLASS(ZRVAppDelegate, platform::Object)

 public:
  static ZRVAppDelegatePtr make(ZRVAppDelegateEnvironment environment = {});
  ~ZRVAppDelegate() override;

  // ---- The application's life (GtkApplication startup, activate, shutdown) ----
  void applicationDidFinishLaunching(GtkApplication* application);
  // A later launch of the program toggles the panel (the first activation after the start does
  // nothing), except that a panel a click elsewhere would leave open (an editor open, Preferences, a
  // share under way) is brought to the front as it is, never closed, and without a question; before
  // the launch has finished it only brings the launch window, or the notice of a launch that failed,
  // to the front.
  void applicationDidActivate();
  void applicationWillTerminate();
  // The display's connection is lost, and the process ends right after without its shutdown
  // (ZRVDisplayLoss.h): an open editor's draft is kept in the store. Nothing touches the display.
  void applicationWillLoseDisplay();

  // ---- The panel ----
  // The status item's action; `point` is where it was clicked (screen coordinates), if known.
  void togglePopover(std::optional<platform::Point> point = std::nullopt);
  void popoverShow(bool show, std::optional<platform::Point> point = std::nullopt);
  void popoverDidShow();
  // The outside-click monitor's handler.
  void outsideClick(const ZRVMonitoredEvent& event);

  // ---- Notifications ----
  void userActivatedNotificationForEvent(const std::shared_ptr<ZRVEvent>& event) override;
  void subscribeNotifications();
  void closeMainWindowNotificationHandler(const platform::NotificationPtr& notification);
  void databaseDidUpdated(const platform::NotificationPtr& notification);
  // Whether the Did-update notification holds a row change of the options view that enters,
  // leaves or stays in the triggers' group.
  static bool isAnyOptionsTriggersChangedForNotification(const platform::NotificationPtr& notification);
  void registerPushNotifications();

  // ---- State (tests and the debug interface) ----
  const ZRVResizablePopoverPtr& popover() const { return popover_; }
  const ZRVMainViewControllerPtr& mainViewController() const { return mainViewController_; }
  const ZRVLaunchWindowController::Ptr& launchWindowController() const { return launchWindowController_; }
  const ZRVEventMonitor::Ptr& eventMonitor() const { return eventMonitor_; }
  const std::shared_ptr<ZRVUserNotificationManager>& notificationManager() const { return notificationManager_; }
  const ZRVDatabaseManager::Ptr& databaseManager() const { return databaseManager_; }
  const ZRVCloudKitManager::Ptr& cloudManager() const { return cloudManager_; }
  const std::shared_ptr<platform::interface::StatusItem>& statusItem() const { return statusItem_; }
  // The crash kit's presenter (null before the launch).
  const std::shared_ptr<ZRVPromptPresenter>& promptPresenter() const { return promptPresenter_; }
  // The unsaved-data alert while it is up, the delegate's or the editor's (null otherwise).
  GtkWidget* alert() const { return alert_ ? alert_ : ZRVUnsavedDataAlertShown(); }
  // Whether the delayed start has run, and whether it found no status-item host (fallback window).
  bool didDelayedStart() const { return delayedStartDone_; }
  bool usesFallbackWindow() const { return fallback_; }
  // Answers the alert as if its button had been pressed (ZRVAlertFirstButtonReturn: "Ok").
  void alertDidEnd(int response);
  // The application's activity (null before the launch, or without GTK).
  const std::shared_ptr<ZRVApplicationActivity>& activity() const { return activity_; }
  // Shows the refusal of a write (the database manager's notification).
  void databaseWriteFailed(const platform::NotificationPtr& notification);
  // Takes back the notices of refused writes that a write gone through makes untrue (the database
  // manager's notification): those of the same event for the same action, or any but a delete's
  // once the event is saved, those of no event for the same action, and those of the data folder's
  // leaving once the folder is back.
  void databaseWriteWentThrough(const platform::NotificationPtr& notification);
  // Takes back the notices that say an event is open for editing once no edit is open (the manager's
  // notification of the event the store did not take: dropped, it ends its edit with no write that
  // would tell).
  void unstoredEventDidChange();
  // Shows that the data file was found damaged while Zorvel runs (the database manager's notification).
  void databaseDamaged(const platform::NotificationPtr& notification);
  // Shows that another program put another data file in place while Zorvel runs (the database
  // manager's notification): both files and their events.
  void databaseFileReplaced(const platform::NotificationPtr& notification);
  // Its message: the data file now in place and its events, and where the file holds events but
  // none (or few) of those Zorvel listed, that it holds other events; where what Zorvel held is kept
  // and how many events that holds (none: not counted); of a copy written over the data file in
  // place, the events carried into it from Zorvel's journal, those Zorvel listed that are in
  // neither, and where the journal is kept, where it is. With `remindersStopping`, how many events
  // that only the kept copy holds lose their reminders once the notice is closed (the notification
  // manager's count). It says first what happened, then what it means for the person (nothing is
  // lost, or which reminders stop; what was carried over or is gone), then the events, and names the
  // files last: at the panel's smallest size its banner shows three lines before it scrolls.
  static std::string fileReplacedNoticeMessage(const std::string& file,
                                               const ZRVDatabaseManager::FileReplacement& replacement,
                                               std::uint64_t remindersStopping = 0);
  // The same of a replacement known by these alone.
  static std::string fileReplacedNoticeMessage(const std::string& file, std::optional<std::uint64_t> fileEvents,
                                               const std::string& kept, std::optional<std::uint64_t> keptEvents,
                                               bool writtenOver = false, std::uint64_t remindersStopping = 0);
  // The message of the notice of every replacement not yet told (oldest first): the latest one's,
  // then where what Zorvel held at each earlier one is kept and how many events that holds, so
  // that the user learns of every copy that may hold events the file in use lacks; and how many
  // events that only those copies hold lose their reminders.
  static std::string fileReplacedNoticeMessage(const std::string& file,
                                               const std::vector<ZRVDatabaseManager::FileReplacement>& replacements,
                                               std::uint64_t remindersStopping = 0);
  // Whether the launch failed (the user was told why and the application quits).
  bool launchFailed() const { return launchFailed_; }
  // A copy of the damaged data file that stays: where it is, and whether its journal files (its WAL
  // or shared-memory file) are beside it.
  struct KeptCopy {
    std::string path;
    bool journal = false;
  };
  // The message of the notice of a damaged data file set aside at this start: where the copy and
  // the new file are, how many events came over (`carried`) and, when the number the damaged file
  // held is known (`held`), how many could not be read. With `lastRun` (the file as the run that
  // met the damage left it, set aside at this start), `copy` is the copy that run made at the
  // damage, and the message names both.
  static std::string damagedFileNoticeMessage(const KeptCopy& copy, const std::string& file, std::uint64_t carried,
                                              std::optional<std::uint64_t> held,
                                              const std::optional<KeptCopy>& lastRun = std::nullopt);
  // The message of the notice of a sound data file that is not the one counted before: of one that
  // holds events and none of those the pending reminders name, that it may be another collection of
  // events (a copy from another computer) and lacks all of those, whose reminders go; else, of one
  // that holds fewer events than were counted, that it may be an older copy, that the missing
  // events are not in it and, where it lacks events the pending reminders name, how many, whose
  // reminders go.
  static std::string eventsMissingNoticeMessage(const std::string& file,
                                                const ZRVDatabaseManager::EventsMissing& missing);
  // The message of the notice of a notifications file (`file`) found damaged while Zorvel was closed
  // and set aside as `aside`: how many reminders due meanwhile could not be shown at their time and
  // are shown late (`missed`; none: not known, as where no earlier run left its mark).
  static std::string damagedRemindersNoticeMessage(const std::string& file, const std::string& aside,
                                                   std::optional<std::uint64_t> missed);
  // What is said of a data file whose journal was written for another copy of it and was set aside
  // with it as `copy`: the whole message of its own notice, else (`afterAnotherNotice`) the
  // sentences added to the notice the start shows anyway. With `carry`, what came over from the
  // journal into the file (the copy of the file as found went then, being the file in use): how many
  // events, how many edits saved after the file's version were kept as saved and how many events
  // stay in the file's version (in the words the notice of a copy written over the file while
  // Zorvel runs says them), and where the journal is kept where something is left only in it.
  static std::string unmatchedJournalNoticeMessage(
      const std::string& file, const std::string& copy, bool afterAnotherNotice,
      const std::optional<ZRVDatabaseManager::JournalCarry>& carry = std::nullopt);
  // Whether the launch has finished (the delayed start ran) and did not fail: until then no
  // activation (a second launch, the status item, a notification) opens the panel.
  bool launchFinished() const;

  // How long the shutdown waits for the analytics kit to write the events it was given.
  static constexpr double kAnalyticsFlushTimeout = 1.0;
  // How long the delayed start waits for the status item's host to answer before it opens the
  // panel all the same (centred), and how long while a host on the bus has not answered yet.
  static constexpr double kHostAnswerTimeout = 1.0;
  static constexpr double kSlowHostAnswerTimeout = 6.0;
  // How long after the panel's workspace is shown again the window manager has chosen the window
  // that gets the keys there (see workspaceChanged).
  static constexpr double kKeysBackAfterWorkspace = 0.25;
  // How long before the workspace changed a panel that lost the keys still counts as having had
  // them when its workspace was left.
  static constexpr double kKeysLostWithWorkspace = 0.5;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  ZRVAppDelegate(Key, ZRVAppDelegateEnvironment environment);

 private:
  // The launch sequence; raises what a step raised. It waits (waitForOtherSession) while Zorvel is
  // open on the same data folder in another session, then (waitForDataFile) while another program
  // holds a lock on the data file, and finishLaunch() runs the steps from the store on.
  void launch();
  // From the data folder's lock on: waits as above, else finishes the launch.
  void openDataFile();
  void finishLaunch();
  // Runs a step of the launch; what it raises fails the launch (failLaunch).
  void runLaunchStep(const std::function<void()>& step);
  void showLaunchWindow();
  // Shows the launch window and checks the data file every kDataFileCheckInterval from the main
  // loop (never waiting on it) until it is free, then finishes the launch; after
  // kDataFileWaitNotice the launch window says why it waits, with Quit.
  void waitForDataFile();
  void checkDataFile();
  // Calls `check` from the main loop kDataFileCheckInterval from now, while the delegate lives.
  void checkAgainLater(void (ZRVAppDelegate::*check)());
  void quitWhileWaiting();
  // The user's settings (the environment's, else the standard ones).
  platform::UserDefaultsPtr defaults() const;
  // The data file's path where the settings say that an earlier launch had it there and it is not
  // there now; none otherwise.
  std::optional<std::filesystem::path> missingDataFile() const;
  // Keeps the data file's path in the settings (logged when it could not be written).
  void rememberDataFile();
  // Shows the launch window saying where the data file was looked for, and checks every
  // kDataFileCheckInterval until it is back (or a new one is asked for), then finishes the launch.
  void waitForMissingDataFile(const std::filesystem::path& file);
  void checkMissingDataFile();
  // Takes the data folder's lock (ZRVApplicationLock) where this run does not hold it yet: false
  // while another application holds it. A lock that cannot be asked for (logged) holds nothing
  // back.
  bool holdDataFolder();
  // Shows the launch window saying that Zorvel is open for this data in another session, with
  // Quit, and asks for the data folder's lock every kDataFileCheckInterval until it is taken, then
  // goes on with the data file (openDataFile).
  void waitForOtherSession();
  void checkOtherSession();
  static constexpr double kDataFileCheckInterval = 0.25;
  static constexpr double kDataFileWaitNotice = 3.0;
  // Tells the user why the launch failed (logged too), and quits once the notice is dismissed.
  void failLaunch(const std::string& reason);
  void startServices();
  // Step 2: the SDK host with the crash kit (which starts the analytics kit) and its presenter.
  void startKits();
  void delayedStart();
  void startStatusItem();
  // The delayed start's opening of the panel, once (when the item's host answered, or after
  // kHostAnswerTimeout; after kSlowHostAnswerTimeout while a host on the bus has not answered yet).
  void firstShow();
  void statusItemHostChanged(bool hostPresent);
  void runUnsavedDataAlert();
  // Tells the user once what this start found: a damaged data file the store set aside, or a data
  // file holding fewer events than were counted.
  void tellAboutDamagedFile();
  // Tells the replacements of the data file the database manager holds untold (an earlier run's, at
  // the start) that no notice of this run tells yet: each notice its own, so that a replacement
  // coming while an earlier one's notice is up adds a notice of its news alone. Once a notice is
  // answered the manager hears that the replacements it told were told (those alone).
  void tellAboutReplacedFile();
  // The message of the notice of these replacements as it holds now: the reminders it says stop are
  // counted against the file in use and the events only their copies hold now, as its OK stops them.
  std::string replacedFileNoticeMessage(std::vector<ZRVDatabaseManager::FileReplacement> replacements) const;
  // Tells the user once that the data folder or file cannot be written.
  void tellAboutUnwritableData();
  // Tells the user once of a notifications file found damaged while Zorvel was closed; once the
  // notice is answered the transport no longer keeps it.
  void tellAboutDamagedReminders();
  // Drops an edit an earlier run left open (remembering it, and keeping its draft), and opens it
  // again in the shown panel.
  void dropLeftoverEdit();
  void reopenLeftoverEdit();
  // Has the store keep what the panel's open editor holds (logged when it did not).
  void keepEditorDraft();
  // Closes the pop-ups of the panel and of our windows over it.
  void closePopUps(GtkWidget* panel);
  // The workspace shown changed: a panel left behind on another one closes its pop-ups, which
  // would stay over the workspace shown with the pointer and keys held; a panel shown again takes
  // the keys back where the window manager gave them to no window.
  void workspaceChanged();
  // The closed panel (hidden, its pop-ups closed) goes with its controller and main view once GTK
  // has handled their closing: a pop-up or window taken away before that leaves GTK holding the
  // pointer for a surface that is gone, and every later click and key is lost.
  void retirePanel();
  void dropRetiredPanels();
  // Waits (up to kAnalyticsFlushTimeout) until the analytics kit has written what it was given.
  static void waitForAnalytics();
  std::weak_ptr<ZRVAppDelegate> weakSelf() { return std::static_pointer_cast<ZRVAppDelegate>(shared_from_this()); }

  ZRVAppDelegateEnvironment environment_;
  GtkApplication* application_ = nullptr;
  bool launched_ = false;
  bool activatedOnce_ = false;
  bool delayedStartDone_ = false;
  bool fallback_ = false;
  bool firstShowPending_ = false;
  // Whether the panel shown now was placed centred for want of a status-item host.
  bool placedCentred_ = false;
  bool damagedFileTold_ = false;
  bool replacedFileToldAtStart_ = false;  // the replacements left untold were told (or a newer one)
  // The copies kept at the replacements a notice of this run tells and the user has not answered,
  // and how many of those replacements kept nothing (a copy written over the file).
  std::set<std::filesystem::path> replacementsInNotices_;
  std::size_t unkeptReplacementsInNotices_ = 0;
  // The notices of refused writes shown or waiting, not answered yet: what each says and of what.
  struct RefusalNotice {
    std::string message;
    std::string action;
    std::string event;  // its uuid; "" for a write of no one event
    bool folderMoved = false;
  };
  std::vector<RefusalNotice> refusalNotices_;
  bool unwritableDataTold_ = false;
  bool damagedRemindersTold_ = false;
  bool launchFailed_ = false;
  // When the launch began to wait for a data file another program holds (monotonic seconds).
  double dataFileWaitStart_ = 0;
  // The data file the launch waits for because it is not where it was.
  std::optional<std::filesystem::path> missingDataFile_;
  // The data folder's lock, held from the launch until the process ends (none with a database
  // manager given, and where the lock could not be asked for).
  std::unique_ptr<ZRVApplicationLock> applicationLock_;
  // The edit an earlier run left open, until it is opened again: the event's uuid (empty for a new
  // event without a draft), whether it was being added, and whether its draft was kept.
  struct LeftoverEdit {
    std::string uuid;
    bool adding = false;
    bool withDraft = false;
  };
  std::optional<LeftoverEdit> leftoverEdit_;

  ZRVDatabaseManager::Ptr databaseManager_;
  ZRVCloudKitManager::Ptr cloudManager_;
  ZRVReviewManager::Ptr reviewManager_;
  std::shared_ptr<ZRVUserNotificationManager> notificationManager_;
  std::shared_ptr<ZRVPromptPresenter> promptPresenter_;
  std::shared_ptr<ZRVApplicationActivity> activity_;
  ZRVLaunchWindowController::Ptr launchWindowController_;
  std::shared_ptr<platform::interface::StatusItem> statusItem_;
  ZRVResizablePopoverPtr popover_;
  ZRVMainViewControllerPtr mainViewController_;
  ZRVMainViewPtr mainView_;
  // Closed panels waiting to go (retirePanel), and the idle source that drops them.
  struct RetiredPanel {
    ZRVMainViewControllerPtr controller;
    ZRVMainViewPtr mainView;
    ZRVResizablePopoverPtr panel;
  };
  std::vector<RetiredPanel> retired_;
  guint retireSource_ = 0;
  ZRVEventMonitor::Ptr eventMonitor_;
  std::unique_ptr<ZRVWorkspaceWatch> workspaceWatch_;
  // Main thread: when the shown panel last lost the keys (monotonic seconds; -1: not since it was
  // shown), and whether it had them when its workspace was left (see workspaceChanged).
  double panelKeysLostAt_ = -1;
  bool panelHadKeysWhenLeft_ = false;
  ZRVOutsideClickRules outsideClickRules_;
  GtkWidget* alert_ = nullptr;
  // The panel's control that had the keys when the alert opened.
  ZRVFocusReturn focusBeforeAlert_;
  std::optional<platform::Point> lastActivatePoint_;

  platform::NotificationCenter::ObserverToken closeObserver_;
  platform::NotificationCenter::ObserverToken updateObserver_;
  platform::NotificationCenter::ObserverToken writeFailedObserver_;
  platform::NotificationCenter::ObserverToken wentThroughObserver_;
  platform::NotificationCenter::ObserverToken unstoredObserver_;
  platform::NotificationCenter::ObserverToken damagedObserver_;
  platform::NotificationCenter::ObserverToken replacedObserver_;
};
