#pragma once

// ZRVMainViewController: the panel's content. It owns the event list (a ZRVListView fed by a
// ZRVMainViewDataSource), the summary bar, the add and options buttons, the hint shown while there
// is no event at all, and the resize corner, from the layout file "ZRVMainViewController".
//
// Ownership: the application delegate makes a new controller each time it shows the panel (a
// ZRVResizablePopover, whose content it sets to the controller's view inside a ZRVMainView) and
// drops both when the panel closes. The controller holds the panel weakly; nothing else holds the
// controller.
//
// What it does:
//   - A one-second ZRVMainTimer of its own, started when the controller is made: the list items
//     redraw their countdowns on its ticks, and every tick completes, in one read-write
//     transaction on the background connection, every active event (state 2) whose date is earlier
//     than the tick plus 1 second (an event being added or edited is never completed). The timer
//     stops when the view leaves the screen (unmapped) and with the controller.
//   - Every "UIDatabaseConnectionDidUpdateNotification" becomes one animated batch of section and
//     row changes of the list (the view connection's changes against the data source's mappings),
//     the dimming of every item while an event is being added or edited, an editor that has just
//     appeared (new or edited event) scrolled into view once, the hint and the summary bar. The
//     editor is seen whole without scrolling at every size the user gives the panel: while it is
//     open the panel grows to a list as high as its row where it is lower (as far as the screen
//     allows; else the editor shows from its top), and returns to the user's size after
//     (ZRVResizablePopover::growToFit). After a batch, each row that moved and is
//     active counts as a significant event for the review manager.
//   - The add button adds an event, which drops the open edit: an editor holding changes asks first
//     (ZRVMainEditEventController::askBeforeDropping; only "Ok" adds, "Cancel" keeps the editor and
//     what it holds). Where the store refuses it for a reason the user was told already, the editor
//     opens on the new event all the same (kept by the database manager: see
//     ZRVDatabaseManager::unstoredEvent). The items' buttons edit (the event becomes the one being
//     edited, or is kept so), open the link (the desktop's URI launcher), archive, delete or share
//     the event. A link no program opens is told in a pop-up at the link button (kNoBrowserText),
//     which a click elsewhere or Escape closes.
//   - Sharing, through its share controller (ZRVShareController.h): a picker at the item's share
//     button. The panel stays open (keepWindowOpen) from choosing a service until it has ended.
//   - The options menu: About (a popover at the about reference view), Preferences (a modal window
//     over the panel, titled ZRVPreferencesWindowTitle; the panel stays open until it is applied or
//     cancelled, and closing the window cancels) and Quit. The options button takes no focus on a
//     click; the menu closed without a choice leaves the keys on it. Once About has closed
//     (Escape, a click elsewhere) or the Preferences window has gone (Apply, Cancel, Escape, the
//     window manager's close), the panel has the focus where it was before the menu opened
//     (ZRVFocusReturn): a field gets it back with its caret where it was and nothing selected.
//   - The review panel, one second after the view appears or after a significant event, when the
//     review manager's conditions are met and no review panel is shown yet (never two).
//   - The resize corner drags the panel's height (the panel clamps and stores it).
//   - The notices view under the toolbar holds the banner of a notice of the application's own,
//     which the application puts there (noticesDidChange); it takes no keys.
//   - The keyboard: Tab visits the controls a user sees, in reading order, and every row of the
//     list, out of sight or not (the list makes the items the focus walks into and scrolls them
//     into view; Page Up and Down, Home and End move the focus with the view: ZRVListView.h). An
//     item's buttons show while one of them has the focus (as under the pointer), the list scrolls
//     to the focused control, and dimmed items (while an event is being added or edited) take no
//     focus. Escape
//     closes the options menu, About or the sharing picker when one is up (they take it
//     themselves); the editor takes it while an event is being added or edited; otherwise, unless
//     the panel is kept open, it closes the panel ("close_main_window_notification"). In the
//     Preferences window Escape cancels. When an editor closes with the focus in it, the add button
//     takes the focus.
//
// "close_main_window_notification" is posted (by the review panel's "write a review") for the
// application delegate to close the panel.
//
// Failure: writes that do not commit are logged to the "UI" category and change nothing on screen
// (the database manager posts the refusal of those the user asked for, which the application shows);
// an editor whose save, cancel or delete was refused stays open and says why (its data source tells
// it: ZRVMainEditEventController::sayRefused).
// Threads: main thread only. The store's reads and writes are synchronous; the tick arrives on the
// main thread (or on the given scheduler, which tests step on the main thread).

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ZRVMainTimer.h"
#include "app/database/ZRVDatabaseManager.h"
#include "app/model/ZRVEvent.h"
#include "app/notifications/ZRVUserNotificationManager.h"
#include "app/review/ZRVReviewManager.h"
#include "app/ui/ZRVAboutViewController.h"
#include "app/ui/ZRVFocus.h"
#include "app/ui/ZRVMainCollectionViewItem.h"
#include "app/ui/ZRVMainSummaryStackView.h"
#include "app/ui/ZRVMainViewDataSource.h"
#include "app/ui/ZRVPreferencesViewController.h"
#include "app/ui/ZRVResizablePopover.h"
#include "app/ui/ZRVReviewViewController.h"
#include "app/ui/ZRVShareController.h"
#include "app/ui/list/ZRVListView.h"
#include "platform/interface/view.h"
#include "platform/runtime/object.h"
#include "platform/services/notification_center.h"
#include "reactive/RFDisposable.h"
#include "reactive/RFScheduler.h"

inline constexpr std::string_view ZRVCloseMainWindowNotification = "close_main_window_notification";
inline constexpr std::string_view ZRVPreferencesWindowTitle = "Zorvel Preferences";

class ZRVMainViewController;
using ZRVMainViewControllerPtr = std::shared_ptr<ZRVMainViewController>;

class ZRVMainViewController : public platform::Object, public ZRVMainCollectionViewItemDelegate {
  ZORVEL_CLASS(ZRVMainViewController, platform::Object)

 public:
  // The review panel appears this long after it was asked for.
  static constexpr double kReviewDelay = 1.0;

  // Hands an address to a program that opens it; answers whether one took it.
  using OpenURL = std::function<bool(const std::string& url)>;

  // What the pop-up at an item's link button says when no program opened the link.
  static constexpr std::string_view kNoBrowserText =
      "No web browser could open the link. Copy the event with its share button and paste the link into a "
      "browser instead.";

  // Loads the layout file and starts: the list loaded, the timer ticking (on `tickScheduler`, the
  // main run loop when null), the database observed. `notificationManager` and `reviewManager` may
  // be null (no review requests then); `panel` is held weakly. Null when the layout file does not
  // build.
  static ZRVMainViewControllerPtr create(ZRVDatabaseManager::Ptr databaseManager,
                                         std::shared_ptr<ZRVUserNotificationManager> notificationManager,
                                         ZRVReviewManager::Ptr reviewManager, RFSchedulerPtr tickScheduler,
                                         const ZRVResizablePopoverPtr& panel);
  ~ZRVMainViewController() override;

  const platform::ViewPtr& view() const { return view_; }
  GtkWidget* outlet(const char* name) const;
  const ZRVListViewPtr& list() const { return list_; }
  const ZRVMainViewDataSourcePtr& dataSource() const { return dataSource_; }
  const std::shared_ptr<ZRVMainTimer>& timer() const { return timer_; }
  const ZRVMainSummaryStackViewPtr& summaryView() const { return summaryView_; }

  // The sharing of the list's events (made with the view, owned by the controller).
  const ZRVShareControllerPtr& shareController() const { return share_; }

  // Whether an outside click must leave the panel open (a sheet or a sharing service is up).
  bool keepWindowOpen() const { return keepWindowOpen_ || (share_ && share_->isSharing()); }
  void setKeepWindowOpen(bool keep) { keepWindowOpen_ = keep; }

  // Replace what the desktop does (tests): opening an address (here, and sharing's mail links),
  // quitting (default: the default GApplication quits). The share controller asks where to save an
  // image.
  void setOpenURL(OpenURL openURL);
  void setQuitHandler(std::function<void()> quit) { quit_ = std::move(quit); }

  // ---- Life cycle (the view's map and unmap call these) ----
  void viewWillAppear();
  void viewDidAppear();
  void viewWillDisappear();

  // ---- Ticks and database updates ----
  // Completes every active event dated before `tick` + 1 s; false when the transaction did not
  // commit.
  [[nodiscard]] bool completeDueEvents(platform::Date tick);
  void databaseDidUpdated(const platform::NotificationPtr& notification);
  // The database manager's event the store did not take came, changed or went: its row changes in
  // one batch (see ZRVMainViewDataSource::takeUnstoredEvent).
  void unstoredEventDidChange();
  void updateAddFirstEventViewVisibility();

  // ---- The open editor's draft ----
  // Has the store keep what the open editor holds (ZRVDatabaseManager::keepDraft), so that the panel
  // closing or the program quitting loses nothing typed; true, and nothing kept, without an open
  // editor. False when the store did not take it.
  [[nodiscard]] bool keepEditorDraft();

  // ---- Buttons, menu and items ----
  void addButtonDidPressed();
  void optionsButtonDidPressed();
  // The options menu while it is up (null otherwise).
  GtkWidget* optionsMenuPopover() const { return optionsPopover_; }
  void optionAboutDidPressed();
  void optionPreferencesDidPressed();
  void optionQuitDidPressed();
  // The About popover and the Preferences window while they are up (null otherwise).
  GtkWidget* aboutPopover() const { return aboutPopover_; }
  // The pop-up that says a link did not open (null until one did not; gtk_widget_get_visible
  // tells whether it is up).
  GtkWidget* linkMessagePopover() const { return linkMessage_; }
  const ZRVPreferencesViewController::Ptr& preferences() const { return preferences_; }
  void mainCollectionViewItemDidActionType(ZRVMainCollectionViewItem& item, std::uint64_t action) override;
  // A press on a pencil: the keys typed from it on are the editor's its click opens.
  void mainCollectionViewItemDidPressButtonForAction(ZRVMainCollectionViewItem& item, std::uint64_t action,
                                                     guint32 time) override;
  void mainCollectionViewItemPressDidEnd(ZRVMainCollectionViewItem& item, std::uint64_t action) override;
  // The editor's row takes the height its messages need; the panel grows to show it whole.
  void mainCollectionViewItemDidChangeHeight(ZRVMainCollectionViewItem& item) override;
  // A banner was put into the notices view under the toolbar ("noticesView": the application's
  // notices, ZRVNoticeBanner.h) or taken out: an open editor stays whole in sight, the panel grown by
  // the banner's height (as far as the screen allows) once it has been laid out with it, and the
  // hint of an empty list hides while a banner is shown (it would lie over the banner's text).
  void noticesDidChange();

  // ---- Review ----
  // Shows the review panel after kReviewDelay when the conditions are met and none is shown.
  void requestReviewIfPossible();
  const ZRVReviewViewController::Ptr& reviewPanel() const { return reviewPanel_; }

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  ZRVMainViewController(Key, ZRVDatabaseManager::Ptr databaseManager,
                        std::shared_ptr<ZRVUserNotificationManager> notificationManager,
                        ZRVReviewManager::Ptr reviewManager, RFSchedulerPtr tickScheduler,
                        std::weak_ptr<ZRVResizablePopover> panel);

 private:
  bool viewDidLoad();
  void setupCollectionView();
  void registerNotifications();
  void setupResizing();
  void refreshSummary();
  void editEvent(const ZRVEvent& event);
  // Adds an event, dropping the open edit (the store's addEvent).
  void addEvent();
  // After "+" or a pencil the store refused: where the edit `open` was on is still the open edit
  // (the store kept it), its editor says why.
  void editorStayed(const std::shared_ptr<ZRVMainEditCollectionViewItem>& open, const platform::ErrorPtr& refusal);
  // Shows `text` in the pop-up at the item's link button.
  void sayAtLinkButton(ZRVMainCollectionViewItem& item, std::string_view text);
  // The item that shows the event, or null when it is not shown.
  ZRVMainCollectionViewItemPtr itemForEvent(const ZRVEvent& event) const;
  void countSignificantEvents(const std::vector<DizEvozidizViewRowChangePtr>& rowChanges);
  // Scrolls an editor that has just appeared (a new event, or one opened for editing) into view,
  // the panel grown first where its list is lower than the editor's row.
  void scrollNewEditorToVisible();
  void fitPanelToEditor();
  // The open editor's row (none while no editor is open).
  std::optional<ZRVIndexPath> editorRow() const;
  // The list's visible height changed: where it is lower than an open editor's row, the panel grows
  // (fitPanelToEditor) once the layout under way is done.
  void listHeightDidChange();
  // How many frames the list is waited for at most after the panel grew.
  static constexpr int kFitFrames = 30;
  void presentReviewPanel();
  void reviewControllerDidAction(ZRVReviewAction action);
  void preferencesDidFinish();
  // An editor has closed: a focus that was in it goes to the add button.
  void focusAfterEditorClosed();
  // The panel's keys and focus, watched on the window the view is in (once it is in one).
  void watchPanelKeys();
  bool escapePressed();
  void focusDidChange();
  // Keys typed between "+" (a pencil, the unsaved-data question's Ok) and its editor taking the keys
  // would go to the control that had them (Space pressing "+" again) or nowhere: they are caught
  // (catchKey, before any control; Backspace takes one back, Return is the editor's, Escape and Tab
  // go nowhere) and go into the editor's field that has the keys once it has them
  // (releaseCaughtKeys), in order, a Return taken by the editor as if typed there, after
  // kCatchKeysLimitMs at the latest. A key that comes as the editor is there, before it has the keys, is caught too:
  // it is on its way to the control that had them.
  void catchKeys();
  bool catchKey(guint keyval, GdkModifierType state, guint32 time);
  bool editorHasKeys() const;
  // "+" and an event's pencil open an editor on the release of their click, and GTK may hand the
  // panel keys typed right after the click before the click itself, press and release
  // (ZRVWatchButtonPress tells of both). With no editor open, the keys typed from the press on are
  // the editor's the click opens: those no control took are noted with their times (noteUntakenKey),
  // those typed from the press's time on are caught at the press, and the keys that follow are
  // caught from there (catchingForPress_) until the click. A press that ends without a click
  // (released off the button) lets what was caught go where the keys are, as if typed there.
  void noteUntakenKey(guint keyval, GdkModifierType state, guint32 time);
  // A key typed during a click (the primary button down) may come before the click's press: with
  // no edit open and no field having the keys, it goes to no control, as if none took it, and is
  // the editor's should the click's press be on "+" or a pencil (Return among them).
  bool holdKeyTypedDuringClick(guint keyval, GdkModifierType state, guint32 time);
  void editorOpenerPressed(guint32 time);
  void editorOpenerPressEnded();
  static constexpr std::size_t kUntakenKeysKept = 16;
  // Text typed for the editor on its way that did not reach the panel as keys (typed as the
  // unsaved-data question's Ok was clicked): caught as if it had, before the keys that follow.
  void catchTyped(const std::string& text);
  void releaseCaughtKeys();
  // The editor's Return caught with the keys, and the keys caught after it (see releaseCaughtKeys).
  void returnCaughtKeys(std::string after);
  static constexpr guint kCatchKeysLimitMs = 10000;
  // The open edit's editor's view, where the list shows it (null otherwise).
  GtkWidget* openEditorView() const;
  // The control of the open editor that has the keys as the list changes (noteEditorKeys) has them
  // back once the editor is shown again (giveEditorKeysBack): a row that goes and comes back in one
  // turn of the main loop (its event no longer stored so, then shown as the event the store did not
  // take) hides the editor a moment, and GTK takes the keys out of a hidden control.
  void noteEditorKeys();
  void giveEditorKeysBack();
  GtkWindow* window() const;
  std::weak_ptr<ZRVMainViewController> weakSelf() {
    return std::static_pointer_cast<ZRVMainViewController>(shared_from_this());
  }

  ZRVDatabaseManager::Ptr databaseManager_;
  std::shared_ptr<ZRVUserNotificationManager> notificationManager_;
  ZRVReviewManager::Ptr reviewManager_;
  RFSchedulerPtr tickScheduler_;
  std::weak_ptr<ZRVResizablePopover> panel_;

  GtkBuilder* builder_ = nullptr;
  platform::ViewPtr view_;
  ZRVListViewPtr list_;
  ZRVMainViewDataSourcePtr dataSource_;
  std::shared_ptr<ZRVMainTimer> timer_;
  RFDisposablePtr tickSubscription_;
  ZRVMainSummaryStackViewPtr summaryView_;
  platform::NotificationCenter::ObserverToken updateObserver_;
  platform::NotificationCenter::ObserverToken unstoredObserver_;
  bool keepWindowOpen_ = false;
  // The event whose editor the list last scrolled into view (see scrollNewEditorToVisible).
  std::optional<std::string> shownEditorKey_;
  bool fitPending_ = false;

  GtkWidget* optionsPopover_ = nullptr;
  GtkWidget* aboutPopover_ = nullptr;
  GtkWidget* linkMessage_ = nullptr;
  ZRVAboutViewController::Ptr about_;
  ZRVPreferencesViewController::Ptr preferences_;
  GtkWidget* preferencesWindow_ = nullptr;
  // The control that had the panel's keys when the options menu last opened (taken by the About
  // popover or the Preferences window it opens), and when About and the Preferences window opened.
  std::optional<ZRVFocusReturn> focusBeforeMenu_;
  ZRVFocusReturn focusBeforeAbout_;
  ZRVFocusReturn focusBeforePreferences_;
  ZRVShareControllerPtr share_;
  ZRVReviewViewController::Ptr reviewPanel_;
  platform::ViewPtr reviewDimmView_;
  bool reviewPending_ = false;

  OpenURL openURL_;
  std::function<void()> quit_;

  // The window whose keys and focus are watched (a weak pointer: GTK clears it when the window
  // goes), its key controller and focus handler, and the item that had the focus last.
  GtkWidget* keysWindow_ = nullptr;
  GtkEventController* panelKeys_ = nullptr;
  GtkEventController* catchKeys_ = nullptr;
  // The keys caught while an editor is on its way (none while none is), and the source that lets
  // go of them.
  std::optional<std::string> caughtKeys_;
  guint catchTimeout_ = 0;
  // Looks for the editor shown, to let go of text caught with no key to follow it (catchTyped).
  guint caughtTextWatch_ = 0;
  // Caught from a press on "+" or a pencil whose click has not come yet: kept whatever the open edit.
  bool catchingForPress_ = false;
  // The last characters typed in the panel that no control took, each with its time (the window
  // system's, in milliseconds; "\b" for Backspace, "\n" for Return).
  std::deque<std::pair<guint32, std::string>> untakenKeys_;
  // The control noted by noteEditorKeys (a weak pointer: GTK clears it when the control goes), and
  // the open edit it belonged to.
  GtkWidget* editorKeys_ = nullptr;
  std::optional<std::string> editorKeysEdit_;
  // Its "map" handler while it waits to be shown again (0 otherwise).
  gulong editorKeysMapped_ = 0;
  gulong focusHandler_ = 0;
  std::weak_ptr<ZRVMainCollectionViewItem> focusedItem_;
};
