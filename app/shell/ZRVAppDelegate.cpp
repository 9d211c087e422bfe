#include "app/shell/ZRVAppDelegate.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewChange.h"
#include "TallyKit/Tally.h"
#include "app/ZRVAnalytics.h"
#include "app/ZRVLogManager.h"
#include "app/model/ZRVEvent.h"
#include "app/model/ZRVEventDraft.h"
#include "app/model/ZRVEventsSummary.h"
#include "app/notifications/ZRVUserNotificationStore.h"
#include "app/notifications/ZRVUserNotificationTransportFreedesktop.h"
#include "app/reachability/ZRVReachabilityManager.h"
#include "app/shell/ZRVTallyAnalyticsSink.h"
#include "app/ui/ZRVFocus.h"
#include "app/ui/ZRVLayout.h"
#include "app/ui/ZRVScreen.h"
#include "app/ui/ZRVUIResources.h"
#include "crashreporting/BBXSettings.h"
#include "crashreporting/Blackbox.h"
#include "platform/cloud/cloud_database.h"
#include "platform/dispatch/dispatch.h"
#include "platform/runtime/error.h"
#include "platform/runtime/format.h"
#include "platform/services/bundle.h"
#include "platform/services/operation_queue.h"
#include "platform/system/date.h"
#include "sdkhost/Harbor.h"

namespace {

using platform::Value;

constexpr std::string_view kClassName = "AppDelegate";

void trace(std::string_view method) {
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Info, "%{public}@ - %{public}@", kClassName, method);
}

// Seconds on the monotonic clock (the outside-click rules compare them).
double monotonicSeconds() { return double(platform::monotonicNanoseconds()) / 1e9; }

}  // namespace

ZRVAppDelegatePtr ZRVAppDelegate::make(ZRVAppDelegateEnvironment environment) {
  return platform::make<ZRVAppDelegate>(Key{}, std::move(environment));
}

ZRVAppDelegate::ZRVAppDelegate(Key, ZRVAppDelegateEnvironment environment) : environment_(std::move(environment)) {}

ZRVAppDelegate::~ZRVAppDelegate() {
  if (alert_) gtk_window_destroy(GTK_WINDOW(alert_));
  if (retireSource_) g_source_remove(retireSource_);
}

// ---- Launch ----

void ZRVAppDelegate::applicationDidFinishLaunching(GtkApplication* application) {
  trace("applicationDidFinishLaunching:");
  application_ = application;
  runLaunchStep([this] { launch(); });
}

void ZRVAppDelegate::runLaunchStep(const std::function<void()>& step) {
  // Nothing raised while starting may end the program unseen: the user is told why, and it ends.
  try {
    step();
  } catch (const platform::Exception& exception) {
    failLaunch(exception.reason());
  } catch (const std::exception& exception) {
    failLaunch(exception.what());
  }
}

void ZRVAppDelegate::failLaunch(const std::string& reason) {
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ Zorvel cannot start: %{public}@",
         kClassName, "applicationDidFinishLaunching:", reason);
  launched_ = false;
  launchFailed_ = true;
  if (launchWindowController_) launchWindowController_->close();
  launchWindowController_ = nullptr;
  if (!promptPresenter_) promptPresenter_ = ZRVPromptPresenter::create(application_);
  GtkApplication* application = application_;
  // No panel will hold it: a dialog of its own.
  promptPresenter_->notifyInDialog(std::string(ZRVLaunchFailedNoticeTitle),
                                   platform::format(ZRVLaunchFailedNoticeMessage, reason), [application] {
                                     if (application) g_application_quit(G_APPLICATION(application));
                                   });
}

void ZRVAppDelegate::launch() {
  launched_ = true;
  ZRVRegisterUIResources();
  if (!environment_.databaseManager) {
    if (std::optional<std::filesystem::path> missing = missingDataFile()) {
      waitForMissingDataFile(*missing);
      return;
    }
    openDataFile();
    return;
  }
  finishLaunch();
}

void ZRVAppDelegate::openDataFile() {
  // Zorvel open on the same data folder in another session (each session its own bus, so the
  // application there is not this one's first instance) is waited for: the open edit, its draft
  // and the edit a run left open in the data file are that application's.
  if (!holdDataFolder()) return waitForOtherSession();
  // The store waits for a lock held elsewhere without end, on this thread: a data file another
  // program holds is waited for here instead, with the launch window up and the main loop free.
  if (ZRVDatabaseManager::isDataFileLockedElsewhere()) return waitForDataFile();
  runLaunchStep([this] { finishLaunch(); });
}

void ZRVAppDelegate::finishLaunch() {
  startServices();
  // After the kits' start: the analytics kit hears the first activation.
  activity_ = ZRVApplicationActivity::start();

  // 8-9. The launch window, in front (up already when the launch waited for its data file).
  if (!launchWindowController_) showLaunchWindow();

  // 10.
  subscribeNotifications();

  // 11. The delay counts from the moment the start's work is done: an idle source of high
  // priority, which runs once nothing of default priority (queued blocks, timers, input) is left.
  // The launch window's first frame comes then or a moment later, so the window is seen for the
  // whole delay even when the start kept the loop busy, and nothing waits for that frame (a window
  // never painted holds nothing back). The delayed start holds the delegate weakly: the delegate's
  // owner keeps it while the application runs, and a delegate let go of after the termination
  // must not stay alive (with the store it holds) until a pending delayed start comes due.
  std::weak_ptr<ZRVAppDelegate> weak = weakSelf();
  using Schedule = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<Schedule*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Schedule([weak, delay = environment_.statusItemDelay] {
        platform::DispatchQueue::main()->after(delay, [weak] {
          if (auto delegate = weak.lock()) delegate->delayedStart();
        });
      }),
      [](gpointer data) { delete static_cast<Schedule*>(data); });

  // 12. Installed only while the panel is shown.
  eventMonitor_ = ZRVEventMonitor::initGlobal(ZRVEventMaskLeftMouseDown | ZRVEventMaskRightMouseDown,
                                              [weak](const ZRVMonitoredEvent& event) {
                                                if (auto delegate = weak.lock()) delegate->outsideClick(event);
                                              });

  // A pop-up of a panel left on another workspace closes (see workspaceChanged).
  workspaceWatch_ = ZRVWorkspaceWatch::start(gdk_display_get_default(), [weak] {
    if (auto delegate = weak.lock()) delegate->workspaceChanged();
  });

  // 13.
  registerPushNotifications();
}

void ZRVAppDelegate::showLaunchWindow() {
  launchWindowController_ = ZRVLaunchWindowController::create();
  if (launchWindowController_) {
    if (application_) gtk_window_set_application(launchWindowController_->window(), application_);
    launchWindowController_->showWindow();
  } else {
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ the launch window could not be built",
           kClassName, "applicationDidFinishLaunching:");
  }
}

// ---- Zorvel open on the same data in another session ----

bool ZRVAppDelegate::holdDataFolder() {
  if (applicationLock_) return true;
  const std::filesystem::path folder = ZRVDatabaseManager::dataFilePath().parent_path();
  // The folder is made here where it is missing (the store's opening would make it next); one that
  // cannot be made is left to that opening, which says why.
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  ZRVApplicationLock::Attempt attempt = ZRVApplicationLock::take(folder);
  if (attempt.heldElsewhere) return false;
  if (!attempt.lock) {
    // Nothing tells whether Zorvel runs there in another session: the launch goes on as before.
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error,
           "%{public}@ - %{public}@ the data folder's lock was not taken: %{public}@", kClassName,
           "applicationDidFinishLaunching:", attempt.failure);
    return true;
  }
  applicationLock_ = std::move(attempt.lock);
  return true;
}

void ZRVAppDelegate::waitForOtherSession() {
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error,
         "%{public}@ - %{public}@ Zorvel is open for this data folder in another session: waiting for it to quit",
         kClassName, "applicationDidFinishLaunching:");
  if (!launchWindowController_) showLaunchWindow();
  if (launchWindowController_) {
    std::weak_ptr<ZRVAppDelegate> weak = weakSelf();
    launchWindowController_->showWaitingForOtherSession([weak] {
      if (auto delegate = weak.lock()) delegate->quitWhileWaiting();
    });
  }
  checkAgainLater(&ZRVAppDelegate::checkOtherSession);
}

void ZRVAppDelegate::checkOtherSession() {
  // Quit (or a failure) ends the wait.
  if (!launched_ || launchFailed_) return;
  // The data folder moved away meanwhile (the lock with it): it is waited for first, as at the
  // start. Its lock is not asked for where the folder was: a folder made there anew would be
  // another, empty data file beside the Zorvel running in the other session.
  if (const std::optional<std::filesystem::path> missing = missingDataFile()) {
    if (launchWindowController_) launchWindowController_->hideWaitingForDataFile();
    waitForMissingDataFile(*missing);
    return;
  }
  if (!holdDataFolder()) {
    checkAgainLater(&ZRVAppDelegate::checkOtherSession);
    return;
  }
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Info,
         "%{public}@ - %{public}@ Zorvel quit in the other session: the launch goes on", kClassName,
         "applicationDidFinishLaunching:");
  if (launchWindowController_) launchWindowController_->hideWaitingForDataFile();
  openDataFile();
}

// ---- A data file another program holds ----

void ZRVAppDelegate::waitForDataFile() {
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error,
         "%{public}@ - %{public}@ another program holds a lock on the data file: waiting for it", kClassName,
         "applicationDidFinishLaunching:");
  if (!launchWindowController_) showLaunchWindow();
  dataFileWaitStart_ = monotonicSeconds();
  checkAgainLater(&ZRVAppDelegate::checkDataFile);
}

void ZRVAppDelegate::checkAgainLater(void (ZRVAppDelegate::*check)()) {
  std::weak_ptr<ZRVAppDelegate> weak = weakSelf();
  platform::DispatchQueue::main()->after(kDataFileCheckInterval, [weak, check] {
    if (auto delegate = weak.lock()) ((*delegate).*check)();
  });
}

void ZRVAppDelegate::checkDataFile() {
  // Quit (or a failure) ends the wait.
  if (!launched_ || launchFailed_) return;
  if (ZRVDatabaseManager::isDataFileLockedElsewhere()) {
    const bool told = !launchWindowController_ || launchWindowController_->isShowingWaitingForDataFile();
    if (!told && monotonicSeconds() - dataFileWaitStart_ >= kDataFileWaitNotice) {
      std::weak_ptr<ZRVAppDelegate> weak = weakSelf();
      launchWindowController_->showWaitingForDataFile([weak] {
        if (auto delegate = weak.lock()) delegate->quitWhileWaiting();
      });
    }
    checkAgainLater(&ZRVAppDelegate::checkDataFile);
    return;
  }
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Info, "%{public}@ - %{public}@ the data file is free: the launch goes on",
         kClassName, "applicationDidFinishLaunching:");
  if (launchWindowController_) launchWindowController_->hideWaitingForDataFile();
  runLaunchStep([this] { finishLaunch(); });
}

void ZRVAppDelegate::quitWhileWaiting() {
  trace("quitWhileWaiting");
  launched_ = false;
  if (application_) g_application_quit(G_APPLICATION(application_));
}

// ---- A data file that is not where it was ----

platform::UserDefaultsPtr ZRVAppDelegate::defaults() const {
  return environment_.defaults ? environment_.defaults : platform::UserDefaults::standardUserDefaults();
}

std::optional<std::filesystem::path> ZRVAppDelegate::missingDataFile() const {
  const std::optional<std::string> known = defaults()->stringForKey(ZRVDataFileDefault);
  const std::filesystem::path file = ZRVDatabaseManager::dataFilePath();
  std::error_code error;
  // (A file whose presence cannot be told is left to the store's opening, which says why.)
  if (!known || *known != file.string() || std::filesystem::exists(file, error) || error) return std::nullopt;
  return file;
}

void ZRVAppDelegate::rememberDataFile() {
  if (!databaseManager_ || !databaseManager_->database()) return;
  const std::string file = databaseManager_->database()->databasePath();
  const platform::UserDefaultsPtr settings = defaults();
  if (settings->stringForKey(ZRVDataFileDefault) == file) return;
  platform::ErrorPtr error;
  if (!settings->setObject(Value(file), ZRVDataFileDefault) || !settings->synchronize(&error))
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error,
           "%{public}@ - %{public}@ where the data file is was not kept in the settings: %{public}@", kClassName,
           "applicationDidFinishLaunching:", error ? error->description() : std::string("no reason given"));
}

void ZRVAppDelegate::waitForMissingDataFile(const std::filesystem::path& file) {
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error,
         "%{public}@ - %{public}@ the data file is not at %{public}@, where the last launch had it: waiting for it",
         kClassName, "applicationDidFinishLaunching:", file.string());
  missingDataFile_ = file;
  if (!launchWindowController_) showLaunchWindow();
  if (launchWindowController_) {
    std::weak_ptr<ZRVAppDelegate> weak = weakSelf();
    launchWindowController_->showMissingDataFile(
        file.string(),
        [weak] {
          auto delegate = weak.lock();
          if (!delegate || !delegate->missingDataFile_) return;
          ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Info,
                 "%{public}@ - %{public}@ a new data file is made at %{public}@, as the user asked", kClassName,
                 "applicationDidFinishLaunching:", delegate->missingDataFile_->string());
          delegate->missingDataFile_.reset();
          if (delegate->launchWindowController_) delegate->launchWindowController_->hideWaitingForDataFile();
          delegate->openDataFile();
        },
        [weak] {
          if (auto delegate = weak.lock()) delegate->quitWhileWaiting();
        });
  }
  checkMissingDataFile();
}

void ZRVAppDelegate::checkMissingDataFile() {
  // Quit, a failure or a new file asked for ends the wait.
  if (!launched_ || launchFailed_ || !missingDataFile_) return;
  std::error_code error;
  if (!std::filesystem::exists(*missingDataFile_, error)) {
    checkAgainLater(&ZRVAppDelegate::checkMissingDataFile);
    return;
  }
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Info, "%{public}@ - %{public}@ the data file is back: the launch goes on",
         kClassName, "applicationDidFinishLaunching:");
  missingDataFile_.reset();
  if (launchWindowController_) launchWindowController_->hideWaitingForDataFile();
  // Open in another session, or held by another program now, it is waited for as such.
  openDataFile();
}

void ZRVAppDelegate::startServices() {
  // 1. Uncaught exceptions reach the crash reporter.
  auto defaults = this->defaults();
  platform::ValueDictionary registered;
  registered.set(std::string(ZRVCrashOnExceptionsDefault), Value(true));
  defaults->registerDefaults(registered);

  // 2. The SDK host with the crash kit; the crash kit's start starts the analytics kit.
  startKits();
  ZRVAnalytics::setSharedSink(std::make_shared<ZRVTallyAnalyticsSink>());

  // 3. The network counts as reachable when the account's server is; without an account (or with
  // a setting that names no server) no host is watched. The cloud manager makes it follow an
  // account configured (or moved) later.
  const std::shared_ptr<ZRVReachabilityManager> reachability =
      ZRVReachabilityManager::create(platform::CloudConfiguration::fromUserSettings().reachabilityHost());

  // 4-5. The store (a failure to open it stops the launch: the shared instance raises).
  if (environment_.databaseManager) {
    databaseManager_ = environment_.databaseManager;
  } else {
    if (environment_.startCloud) ZRVDatabaseManager::setDefaultCloudKitExtensionFactory(&ZRVCloudKitManager::extension);
    // The pending reminders name the events Zorvel knew: those a data file found empty held, and
    // those another copy put in place of it lacks.
    ZRVDatabaseManager::setDefaultEventsKnownElsewhere([](const std::filesystem::path& folder) {
      return ZRVUserNotificationStore::inFolder(folder).scheduledEvents();
    });
    databaseManager_ = ZRVDatabaseManager::sharedInstance();
  }
  // Where the data file is, for the next launch to know it was there.
  rememberDataFile();
  if (!databaseManager_->syncSkins())
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ the skin catalogue was not merged",
           kClassName, "syncSkins");
  if (!databaseManager_->syncOptions())
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ the default options were not stored",
           kClassName, "syncOptions");
  dropLeftoverEdit();
  reviewManager_ = ZRVReviewManager::create(databaseManager_);

  // 6. Without an account the manager waits for one; without an extension there is nothing to sync.
  if (environment_.startCloud && databaseManager_->cloudKitExtension()) {
    cloudManager_ = platform::make<ZRVCloudKitManager>(databaseManager_, reachability, environment_.cloudContainer);
    cloudManager_->start();
  }

  // 7.
  platform::ErrorPtr error;
  // The notifications are kept beside the store, and shown while Zorvel is closed by the
  // notifier that the user's systemd manager starts.
  ZRVUserNotificationTransportFreedesktop::Options notificationOptions;
  notificationOptions.connection = environment_.bus;
  if (std::optional<std::filesystem::path> database = databaseManager_->databasePath())
    notificationOptions.stateFolder = database->parent_path();
  auto transport = ZRVUserNotificationTransportFreedesktop::create(notificationOptions, &error);
  if (transport) {
    notificationManager_ = ZRVUserNotificationManager::create(transport, databaseManager_);
    notificationManager_->setDelegate(weakSelf());
    notificationManager_->syncNotifications();
    // Events the cloud server refuses for good are told of through the same notifications.
    if (cloudManager_) cloudManager_->setNotificationTransport(transport);
  } else {
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ no notifications: %{public}@",
           kClassName, "applicationDidFinishLaunching:", error ? error->description() : std::string("no session bus"));
  }
}

void ZRVAppDelegate::startKits() {
  BlackboxEnvironment kit;
  std::shared_ptr<Harbor> host;
  if (environment_.kitServiceRoots) {
    HBRHostEnvironment hostEnvironment;
    hostEnvironment.settings.pinnedCertificates = environment_.kitServiceRoots;
    host = Harbor::make(std::move(hostEnvironment));
    kit.host = host;
    kit.pinnedCertificates = environment_.kitServiceRoots;
    kit.analytics.pinnedCertificates = environment_.kitServiceRoots;
  }
  Blackbox::registerKit(nullptr, std::move(kit));
  Tally::registerKit();
  // Set before the start: the reports of earlier runs are asked about during it.
  promptPresenter_ = ZRVPromptPresenter::create(application_);
  Blackbox::sharedInstance()->setPromptPresenter(promptPresenter_);
  if (!BBXSettings().reportsEndpoint())
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Info,
           "%{public}@ - %{public}@ no crash report service is configured: reports stay here", kClassName,
           "applicationDidFinishLaunching:");
  try {
    if (host)
      host->startWithKits({"Blackbox"});
    else
      (void)Harbor::with({"Blackbox"});
  } catch (const platform::Exception& e) {
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ the SDK host did not start: %{public}@",
           kClassName, "applicationDidFinishLaunching:", std::string(e.what()));
  }
}

void ZRVAppDelegate::delayedStart() {
  trace("delayedStart");
  if (delayedStartDone_ || !launched_) return;
  delayedStartDone_ = true;
  // (The launch window stays until the panel opens.)
  startStatusItem();
  if (!statusItem_) {
    popoverShow(true);
    return;
  }
  // The panel opens once the item knows whether a host shows it (at the item, or centred when
  // none does); a bus that never answers does not keep it closed. A host on the bus that is slow to
  // answer (a desktop panel busy as it starts) is waited for longer: opened before its answer, the
  // panel would open centred and jump under the item a moment later.
  firstShowPending_ = true;
  std::weak_ptr<ZRVAppDelegate> weak = weakSelf();
  platform::DispatchQueue::main()->after(kHostAnswerTimeout, [weak] {
    auto delegate = weak.lock();
    if (delegate && !(delegate->statusItem_ && delegate->statusItem_->isAwaitingHost())) delegate->firstShow();
  });
  platform::DispatchQueue::main()->after(kSlowHostAnswerTimeout, [weak] {
    if (auto delegate = weak.lock()) delegate->firstShow();
  });
}

void ZRVAppDelegate::firstShow() {
  if (!firstShowPending_) return;
  firstShowPending_ = false;
  // (Opened meanwhile by a second launch or the item, it stays as it is.)
  if (!popover_) popoverShow(true);
}

void ZRVAppDelegate::startStatusItem() {
  platform::interface::StatusItem::Options options;
  options.id = "zorvel";
  options.title = "Zorvel";
  options.iconResource = ZRVResourcePath("images/zv_statusbar_icon.png");
  // The symbolic icon the host draws in its own colour, in the bundle's icon folder (and in the
  // system's hicolor theme once installed), under two names the item offers in turn when the
  // desktop's look changes.
  options.iconName = "zorvel-symbolic";
  options.alternateIconName = "zorvel-alternate-symbolic";
  options.iconThemePath = (platform::Bundle::main()->bundlePath() / "icons").string();
  statusItem_ = platform::interface::StatusItem::create(options, environment_.bus);
  if (!statusItem_) {
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ no status item: no session bus",
           kClassName, "delayedStart");
    fallback_ = true;
    return;
  }
  std::weak_ptr<ZRVAppDelegate> weak = weakSelf();
  statusItem_->setActivateHandler([weak](int x, int y) {
    auto delegate = weak.lock();
    if (!delegate) return;
    // The click on the item may already have closed the panel as an outside click.
    if (!delegate->outsideClickRules_.activateTogglesPanel(monotonicSeconds())) return;
    delegate->togglePopover(platform::Point{double(x), double(y)});
  });
  statusItem_->setMenu({{"Open/Close",
                         [weak] {
                           if (auto delegate = weak.lock()) delegate->togglePopover();
                         }},
                        {"Quit", [weak] {
                           if (auto delegate = weak.lock(); delegate && delegate->application_)
                             g_application_quit(G_APPLICATION(delegate->application_));
                         }}});
  statusItem_->setHostHandler([weak](bool hostPresent) {
    if (auto delegate = weak.lock()) delegate->statusItemHostChanged(hostPresent);
  });
  // Until the bus says otherwise there is no host: the panel opens centred.
  fallback_ = true;
  statusItem_->start();
}

void ZRVAppDelegate::statusItemHostChanged(bool hostPresent) {
  ZRVLog(ZRVLogManager::Area::Push, ZRVLogType::Info, "%{public}@ - %{public}@, host: %{public}@", kClassName,
         "statusItemHostChanged", std::string(hostPresent ? "present" : "absent"));
  fallback_ = !hostPresent;
  firstShow();
  // A host that answered only after the panel opened centred without it (a desktop panel that
  // starts after Zorvel, as at login, or a busy bus): the panel goes under the item, where the last
  // click on it was, as the panel opened later does.
  if (hostPresent && popover_ && std::exchange(placedCentred_, false)) popover_->showAtPoint(std::nullopt);
}

void ZRVAppDelegate::applicationDidActivate() {
  // The first activation comes with the launch itself; the delayed start opens the panel then.
  if (!activatedOnce_) {
    activatedOnce_ = true;
    return;
  }
  trace("applicationDidActivate");
  if (!launchFinished()) {
    // What the launch shows now comes to the front: the launch window, or why it cannot go on.
    if (promptPresenter_) promptPresenter_->raise();
    if (launchWindowController_) launchWindowController_->showWindow();
    return;
  }
  // Starting Zorvel again asks to see it: a panel that stays open through a click elsewhere (an
  // editor open, Preferences, a share under way) comes to the front as it is, with our windows over
  // it (a question, Preferences) still over it; closing it would ask to drop the edit, or drop the
  // sheet.
  const bool keepOpen = mainViewController_ && mainViewController_->keepWindowOpen();
  if (popover_ && !ZRVOutsideClickRules::shouldClose(databaseManager_->isAnyEditingAddingEvent(), keepOpen)) {
    GtkWindow* panel = GTK_WINDOW(popover_->window());
    popoverDidShow();
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
      auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
      if (gtk_window_get_transient_for(window) == panel && gtk_widget_get_visible(GTK_WIDGET(window)))
        gtk_window_present(window);
      g_object_unref(window);
    }
    return;
  }
  togglePopover();
}

bool ZRVAppDelegate::launchFinished() const { return delayedStartDone_ && !launchFailed_ && databaseManager_; }

void ZRVAppDelegate::applicationWillTerminate() {
  trace("applicationWillTerminate:");
  // Nothing of the launch goes on: neither a wait for the data file nor the delayed start.
  launched_ = false;
  // First, before anything that may take a while: what an open editor holds outlives the run.
  keepEditorDraft();
  if (activity_) {
    activity_->terminate();
    waitForAnalytics();
  }
  if (statusItem_) statusItem_->stop();
  statusItem_ = nullptr;
  auto center = platform::NotificationCenter::defaultCenter();
  if (closeObserver_) center->removeObserver(closeObserver_);
  if (updateObserver_) center->removeObserver(updateObserver_);
  if (writeFailedObserver_) center->removeObserver(writeFailedObserver_);
  if (wentThroughObserver_) center->removeObserver(wentThroughObserver_);
  if (unstoredObserver_) center->removeObserver(unstoredObserver_);
  if (damagedObserver_) center->removeObserver(damagedObserver_);
  if (replacedObserver_) center->removeObserver(replacedObserver_);
  closeObserver_ = nullptr;
  updateObserver_ = nullptr;
  writeFailedObserver_ = nullptr;
  wentThroughObserver_ = nullptr;
  unstoredObserver_ = nullptr;
  damagedObserver_ = nullptr;
  replacedObserver_ = nullptr;
  if (eventMonitor_) eventMonitor_->stop();
  if (cloudManager_) cloudManager_->stop();
  if (alert_) gtk_window_destroy(GTK_WINDOW(alert_));
  alert_ = nullptr;
  if (popover_) closePopUps(popover_->window());
  if (promptPresenter_) promptPresenter_->setNoticeArea(nullptr);
  mainViewController_ = nullptr;
  mainView_ = nullptr;
  popover_ = nullptr;
  if (retireSource_) g_source_remove(std::exchange(retireSource_, 0));
  dropRetiredPanels();
  firstShowPending_ = false;
  if (launchWindowController_) launchWindowController_->close();
  launchWindowController_ = nullptr;
  // Nothing starts or opens any more (a delayed start still pending does nothing), and the services
  // that hold the store go: whatever still holds the delegate keeps no database open.
  launched_ = false;
  if (notificationManager_) notificationManager_->setDelegate({});
  notificationManager_ = nullptr;
  reviewManager_ = nullptr;
  cloudManager_ = nullptr;
  // The count a data file damaged before the next start is measured against, and the data file
  // holding every commit alone: the program ends with the store open.
  if (databaseManager_) databaseManager_->endOfRun();
  databaseManager_ = nullptr;
  environment_.databaseManager = nullptr;
}

void ZRVAppDelegate::waitForAnalytics() {
  auto tally = Tally::sharedInstance();
  auto controller = tally ? tally->tallyController() : nullptr;
  if (!controller || !controller->eventQueue()) return;
  // An event is written by an operation that its recording operation adds to the queue: the mark
  // goes in behind that one, from an operation queued behind the recording.
  auto written = std::make_shared<platform::DispatchSemaphore>(0);
  platform::OperationQueuePtr queue = controller->eventQueue();
  queue->addOperationWithBlock([queue, written] { queue->addOperationWithBlock([written] { written->signal(); }); });
  if (!written->wait(kAnalyticsFlushTimeout))
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error,
           "%{public}@ - %{public}@ the analytics kit did not write its events in time", kClassName,
           "applicationWillTerminate:");
}

// ---- The panel ----

void ZRVAppDelegate::togglePopover(std::optional<platform::Point> point) {
  trace("togglePopover:");
  if (!launchFinished()) return;
  if (!popover_) {
    popoverShow(true, point);
    return;
  }
  // Left open on another workspace, the panel is out of sight: the click brings it here as it is (an
  // editor in it, a question up over it), rather than closing it, or asking about it, unseen.
  if (ZRVBringToCurrentDesktop(GTK_WINDOW(popover_->window()))) {
    ZRVPresentNow(GTK_WINDOW(popover_->window()));
    if (GtkWidget* shown = alert()) {
      static_cast<void>(ZRVBringToCurrentDesktop(GTK_WINDOW(shown)));
      ZRVPresentNow(GTK_WINDOW(shown));
    }
    return;
  }
  if (GtkWidget* shown = alert()) {
    gtk_window_present(GTK_WINDOW(shown));
    return;
  }
  if (databaseManager_->isAnyEditingAddingEvent()) {
    runUnsavedDataAlert();
    return;
  }
  popoverShow(false);
}

void ZRVAppDelegate::runUnsavedDataAlert() {
  GtkWidget* alert = ZRVUnsavedDataAlertMake(GTK_WINDOW(popover_->window()), ZRVUnsavedDataAlertInformative);
  if (application_) gtk_window_set_application(GTK_WINDOW(alert), application_);
  using Holder = std::weak_ptr<ZRVAppDelegate>;
  g_signal_connect_data(
      alert, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
        if (auto delegate = static_cast<Holder*>(data)->lock()) delegate->alertDidEnd(response);
      }),
      new Holder(weakSelf()), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  focusBeforeAlert_ = ZRVFocusReturn(GTK_WINDOW(popover_->window()), nullptr);
  alert_ = alert;
  gtk_window_present(GTK_WINDOW(alert));
}

void ZRVAppDelegate::alertDidEnd(int response) {
  if (!alert_) return;
  GtkWidget* alert = std::exchange(alert_, nullptr);
  gtk_window_destroy(GTK_WINDOW(alert));
  if (response != ZRVAlertFirstButtonReturn) {
    // Kept open: the keys go back to the panel, to the control that had them.
    std::exchange(focusBeforeAlert_, ZRVFocusReturn()).restore();
    return;
  }
  if (!databaseManager_->dropAllEditingAddingEvents())
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ the unsaved events were not dropped",
           kClassName, "togglePopover:");
  popoverShow(false);
}

void ZRVAppDelegate::popoverShow(bool show, std::optional<platform::Point> point) {
  if (!show) {
    trace("popoverShow: NO");
    if (alert_) gtk_window_destroy(GTK_WINDOW(std::exchange(alert_, nullptr)));
    // An editor still open (the window manager closed the panel) is found with what it holds.
    keepEditorDraft();
    // Hidden with nothing focused before its views go: the focus must not move on to a view that
    // opens a popup (the date picker's calendar) in a window that is closing.
    if (popover_) {
      GtkWidget* window = popover_->window();
      closePopUps(window);
      gtk_window_set_focus(GTK_WINDOW(window), nullptr);
      gtk_widget_set_visible(window, FALSE);
      retirePanel();
    }
    mainViewController_ = nullptr;
    mainView_ = nullptr;
    popover_ = nullptr;
    placedCentred_ = false;
    // Notices not answered wait for the next opening.
    if (promptPresenter_) promptPresenter_->setNoticeArea(nullptr);
    if (eventMonitor_) eventMonitor_->stop();
    return;
  }
  trace("popoverShow: YES");
  // Not before the launch has taken the store, nor after the termination has let go of it.
  if (!databaseManager_) return;
  // The first panel takes the launch window's place.
  if (launchWindowController_) launchWindowController_->close();
  launchWindowController_ = nullptr;
  if (popover_) popoverShow(false);
  auto popover = ZRVResizablePopover::make(environment_.defaults);
  popover->setAnimates(true);
  auto controller = ZRVMainViewController::create(databaseManager_, notificationManager_, reviewManager_,
                                                  environment_.tickScheduler, popover);
  if (!controller) {
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ the main view could not be built",
           kClassName, "popoverShow:");
    return;
  }
  popover_ = popover;
  mainViewController_ = controller;
  mainView_ = ZRVMainView::make();
  mainView_->setContent(controller->view());
  popover_->setContentView(mainView_->view());
  GtkWindow* window = GTK_WINDOW(popover_->window());
  gtk_widget_set_name(GTK_WIDGET(window), "panel");
  gtk_window_set_title(window, "Zorvel");
  if (application_) gtk_window_set_application(window, application_);
  // A window manager's close button closes the panel the delegate's way.
  using Holder = std::weak_ptr<ZRVAppDelegate>;
  g_signal_connect_data(
      window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
        if (auto delegate = static_cast<Holder*>(data)->lock()) delegate->popoverShow(false);
        return TRUE;
      }),
      new Holder(weakSelf()), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  // When the panel last had the keys (see workspaceChanged).
  panelKeysLostAt_ = -1;
  g_signal_connect_data(
      window, "notify::is-active", G_CALLBACK(+[](GtkWindow* window, GParamSpec*, gpointer data) {
        auto delegate = static_cast<Holder*>(data)->lock();
        if (delegate && delegate->popover_ && GTK_WIDGET(window) == delegate->popover_->window() &&
            !gtk_window_is_active(window))
          delegate->panelKeysLostAt_ = monotonicSeconds();
      }),
      new Holder(weakSelf()), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  popover_->loadContentSizeFromUserDefaults();
  // The notices and questions that wait show in the panel, under its toolbar.
  if (promptPresenter_)
    promptPresenter_->setNoticeArea(controller->outlet("noticesView"),
                                    [weak = std::weak_ptr<ZRVMainViewController>(controller)] {
                                      if (auto shown = weak.lock()) shown->noticesDidChange();
                                    });
  ZRVAnalytics::sharedSink().logContentView("AppStore Version", "Main Window", "App Did Opened", {});
  // Centred without a status item; under it otherwise (at the click, or where the last click was).
  placedCentred_ = fallback_;
  if (fallback_)
    popover_->showCentred();
  else
    popover_->showAtPoint(point);
  popoverDidShow();
  tellAboutDamagedFile();
  if (!replacedFileToldAtStart_) tellAboutReplacedFile();
  tellAboutUnwritableData();
  tellAboutDamagedReminders();
  if (leftoverEdit_) {
    // Once the panel has been laid out, so that the list can scroll to the editor as after "+".
    using Holder = std::weak_ptr<ZRVAppDelegate>;
    gtk_widget_add_tick_callback(
        GTK_WIDGET(window),
        [](GtkWidget* panel, GdkFrameClock*, gpointer data) -> gboolean {
          if (!gtk_widget_get_mapped(panel) || gtk_widget_get_height(panel) <= 0) return G_SOURCE_CONTINUE;
          if (auto delegate = static_cast<Holder*>(data)->lock()) delegate->reopenLeftoverEdit();
          return G_SOURCE_REMOVE;
        },
        new Holder(weakSelf()), [](gpointer data) { delete static_cast<Holder*>(data); });
  }
  // The monitor also counts a lasting loss of this panel's focus as an outside click.
  std::weak_ptr<ZRVAppDelegate> weak = weakSelf();
  if (eventMonitor_) eventMonitor_->stop();
  eventMonitor_ = ZRVEventMonitor::initGlobal(
      ZRVEventMaskLeftMouseDown | ZRVEventMaskRightMouseDown,
      [weak](const ZRVMonitoredEvent& event) {
        if (auto delegate = weak.lock()) delegate->outsideClick(event);
      },
      window);
  eventMonitor_->start();
}

void ZRVAppDelegate::closePopUps(GtkWidget* panel) {
  // The panel's own, and those of our windows over it (the preferences' drop-down lists).
  ZRVPopDownPopovers(panel);
  GListModel* toplevels = gtk_window_get_toplevels();
  for (unsigned i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
    if (gtk_window_get_transient_for(window) == GTK_WINDOW(panel)) ZRVPopDownPopovers(GTK_WIDGET(window));
    g_object_unref(window);
  }
}

void ZRVAppDelegate::workspaceChanged() {
  if (!popover_) return;
  GtkWindow* panel = GTK_WINDOW(popover_->window());
  // The panel itself stays where it is, to be brought back by the status item's click as it was.
  if (ZRVIsOnAnotherDesktop(panel)) {
    // Whether the panel had the keys as its workspace was left (the window manager may have taken
    // them a moment before it showed the next one).
    panelHadKeysWhenLeft_ = gtk_window_is_active(panel) ||
                            (panelKeysLostAt_ >= 0 && monotonicSeconds() - panelKeysLostAt_ < kKeysLostWithWorkspace);
    closePopUps(popover_->window());
    return;
  }
  // Its workspace shown again, the window manager gives the keys back to the window that had them
  // there, but passes over a panel kept out of the taskbar and leaves them with no window: what is
  // typed next would go nowhere. Once it has chosen (a moment later), the panel that had them takes
  // them back where no window has them; never from another window, nor where it did not have them.
  if (!std::exchange(panelHadKeysWhenLeft_, false) || !gtk_widget_get_visible(GTK_WIDGET(panel))) return;
  std::weak_ptr<ZRVAppDelegate> weak = weakSelf();
  std::weak_ptr<ZRVResizablePopover> shown = popover_;
  platform::DispatchQueue::main()->after(kKeysBackAfterWorkspace, [weak, shown] {
    auto delegate = weak.lock();
    auto popover = shown.lock();
    if (!delegate || !popover || popover != delegate->popover_) return;
    GtkWindow* panel = GTK_WINDOW(popover->window());
    if (!gtk_widget_get_visible(GTK_WIDGET(panel)) || ZRVIsOnAnotherDesktop(panel) ||
        !ZRVNoWindowActive(gtk_widget_get_display(GTK_WIDGET(panel))))
      return;
    // A question up over the panel is what had the keys.
    GtkWidget* question = delegate->alert();
    ZRVPresentNow(question ? GTK_WINDOW(question) : panel);
  });
}

void ZRVAppDelegate::retirePanel() {
  // What GTK answers to the closing (the pointer given back, the pop-ups' and the window's unmaps)
  // is on its way once the server has had the requests; at a low priority the panel goes after
  // GTK has handled all of it.
  gdk_display_sync(gtk_widget_get_display(popover_->window()));
  retired_.push_back({mainViewController_, mainView_, popover_});
  if (retireSource_) return;
  using Holder = std::weak_ptr<ZRVAppDelegate>;
  retireSource_ = g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        if (auto delegate = static_cast<Holder*>(data)->lock()) {
          delegate->retireSource_ = 0;
          delegate->dropRetiredPanels();
        }
        return G_SOURCE_REMOVE;
      },
      new Holder(weakSelf()), [](gpointer data) { delete static_cast<Holder*>(data); });
}

void ZRVAppDelegate::dropRetiredPanels() {
  // In the order they were made to go: the controller, its main view, then the panel (which
  // destroys the window).
  for (RetiredPanel& retired : std::exchange(retired_, {})) {
    retired.controller = nullptr;
    retired.mainView = nullptr;
    retired.panel = nullptr;
  }
}

void ZRVAppDelegate::popoverDidShow() {
  if (!popover_) return;
  GtkWindow* window = GTK_WINDOW(popover_->window());
  if (statusItem_) {
    if (std::string token = statusItem_->takeActivationToken(); !token.empty())
      gtk_window_set_startup_id(window, token.c_str());
  }
  gtk_window_present(window);
}

void ZRVAppDelegate::outsideClick(const ZRVMonitoredEvent&) {
  // A click on a dialog of ours (the alert) is no click elsewhere; nor is the panel's focus, lost to
  // an answered alert, still on its way back.
  if (!popover_ || alert() || ZRVUnsavedDataAlertLeaving() || (promptPresenter_ && promptPresenter_->dialog())) return;
  const bool keep = mainViewController_ && mainViewController_->keepWindowOpen();
  if (!ZRVOutsideClickRules::shouldClose(databaseManager_->isAnyEditingAddingEvent(), keep)) return;
  outsideClickRules_.panelClosedByOutsideClick(monotonicSeconds());
  std::weak_ptr<ZRVAppDelegate> weak = weakSelf();
  platform::OperationQueue::mainQueue()->addOperationWithBlock([weak] {
    if (auto delegate = weak.lock()) delegate->popoverShow(false);
  });
}

// ---- An edit left open ----

void ZRVAppDelegate::applicationWillLoseDisplay() {
  trace("applicationWillLoseDisplay");
  keepEditorDraft();
}

void ZRVAppDelegate::keepEditorDraft() {
  if (mainViewController_ && !mainViewController_->keepEditorDraft())
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ the open editor's draft was not kept",
           kClassName, "keepEditorDraft");
}

void ZRVAppDelegate::dropLeftoverEdit() {
  const auto leftovers = databaseManager_->editingAddingEvents();
  // The draft of the edit left open, where the run kept one: a new event's, or an edit's whose event
  // the store still holds (one deleted meanwhile on another device has nothing to open again). That
  // event is being edited, or was set back by a start that ended before its panel opened the editor
  // again (this very drop, at a quit or the session's end at once).
  std::shared_ptr<ZRVEventDraft> draft = databaseManager_->draft();
  const bool orphan = draft && draft->state() != ZRVEventStateAdding &&
                      !(draft->uuid() && databaseManager_->holdsEvent(*draft->uuid()));
  if (orphan) draft = nullptr;
  if (leftovers.empty() && !draft) {
    // A draft whose edit cannot be opened again goes.
    if (orphan && !databaseManager_->dropAllEditingAddingEvents())
      ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ the draft left over was not dropped",
             kClassName, "dropLeftoverEdit");
    return;
  }
  // The draft's edit, else the edited event when there is one (the editor shows one event at a time).
  LeftoverEdit leftover;
  if (draft) {
    leftover = {draft->uuid().value_or(""), draft->state() == ZRVEventStateAdding, true};
  } else {
    leftover.adding = true;
    for (const auto& event : leftovers)
      if (event->state() == ZRVEventStateEditing && event->uuid()) leftover = {*event->uuid(), false, false};
  }
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Info,
         "%{public}@ - %{public}@ an earlier run left %{public}@ open%{public}@", kClassName, "dropLeftoverEdit",
         std::string(leftover.adding ? "a new event" : "an edit"), std::string(draft ? ", with what was typed" : ""));
  // Its draft stays, for the editor opened again on the same event.
  if (!databaseManager_->dropAllEditingAddingEvents(draft != nullptr)) {
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ the edit left open was not dropped",
           kClassName, "dropLeftoverEdit");
    return;
  }
  leftoverEdit_ = leftover;
}

void ZRVAppDelegate::reopenLeftoverEdit() {
  if (!leftoverEdit_ || !mainViewController_) return;
  const LeftoverEdit leftover = *std::exchange(leftoverEdit_, std::nullopt);
  bool reopened = false;
  if (leftover.adding) {
    // Under the draft's uuid, so that the new editor takes the draft back.
    reopened =
        databaseManager_->addEvent(leftover.withDraft ? std::optional<std::string>(leftover.uuid) : std::nullopt);
  } else {
    auto event = platform::make<ZRVEvent>();
    event->setUuid(leftover.uuid);
    reopened = databaseManager_->editEvent(*event);
  }
  if (!reopened)
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error,
           "%{public}@ - %{public}@ the edit left open was not opened again", kClassName, "reopenLeftoverEdit");
}

// ---- Telling the user ----

namespace {

constexpr std::string_view kDamagedCopyStays = "The damaged copy stays where it is%@.";
constexpr std::string_view kDamagedCopiesStay =
    "When Zorvel first met the damage it copied the file as \"%@\". Both copies stay where they are%@.";
constexpr std::string_view kJournalFilesBeside = ", with its journal files beside it";

// Whether the journal files of the data file copied to `copy` are beside it.
bool journalBeside(const std::string& copy) {
  std::error_code ignored;
  return std::filesystem::exists(copy + "-wal", ignored) || std::filesystem::exists(copy + "-shm", ignored);
}

// "1 event", "12 events", "no events".
std::string eventsText(std::uint64_t count) {
  if (count == 0) return "no events";
  return count == 1 ? std::string("1 event") : std::to_string(count) + " events";
}

// What a sentence about a number of events says: `one` for one, `many` (its %@ the number) for more.
struct CountedWords {
  std::string_view one;
  std::string_view many;
};

// The sentence about `count` events ("" for none).
std::string countedSentence(std::uint64_t count, const CountedWords& words) {
  if (count == 0) return {};
  return count == 1 ? std::string(words.one) : platform::format(words.many, std::to_string(count));
}

// Of the events an older copy of the data file holds in another version than Zorvel's saves, where
// such a copy came (while Zorvel ran, or before a start, beside the journal of the run before): the
// edits saved after the copy's version, kept as saved...
constexpr CountedWords kKeptEdits{" The event you changed since that copy was made was kept as you saved it.",
                                  " The %@ events you changed since that copy was made were kept as you saved them."};
// ... the events deleted since the copy's version was saved, deleted again...
constexpr CountedWords kDeletedAgain{" The event you deleted since that copy was made stays deleted.",
                                     " The %@ events you deleted since that copy was made stay deleted."};
// ... the events deleted here that the copy holds in a version saved after that, which stay...
constexpr CountedWords kDeletedChangedLater{
    " The event you deleted since that copy was made was changed later in the copy: it is back, as the copy holds "
    "it.",
    " The %@ events you deleted since that copy was made were changed later in the copy: they are back, as the copy "
    "holds them."};
// ... and the copy's versions Zorvel went on with (saved later elsewhere, or as late).
constexpr CountedWords kCopyVersions{
    " The copy holds another version of 1 event Zorvel listed, not older than Zorvel's: Zorvel goes on with the "
    "copy's version of it.",
    " The copy holds other versions of %@ events Zorvel listed, none older than Zorvel's: Zorvel goes on with the "
    "copy's versions of them."};

}  // namespace

void ZRVAppDelegate::tellAboutDamagedFile() {
  if (damagedFileTold_ || !databaseManager_ || !promptPresenter_) return;
  const auto& missing = databaseManager_->eventsMissingFromFile();
  const auto& unmatched = databaseManager_->unmatchedJournalCopy();
  if (!databaseManager_->damagedFileCopy() && !missing && !unmatched) return;
  damagedFileTold_ = true;
  const std::string file = databaseManager_->database() ? databaseManager_->database()->databasePath() : std::string();
  std::string title;
  std::string message;
  if (databaseManager_->damagedFileCopy()) {
    const std::string copy = databaseManager_->damagedFileCopy()->string();
    std::optional<KeptCopy> lastRun;
    if (const auto& path = databaseManager_->damagedFileLastRun())
      lastRun = KeptCopy{path->string(), journalBeside(path->string())};
    const std::uint64_t count = databaseManager_->recoveredEventCount().value_or(0);
    const std::optional<std::uint64_t> held = databaseManager_->eventCountBeforeDamage();
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error,
           "%{public}@ - %{public}@ the damaged data file was set aside as %{public}@, %{public}@ of %{public}@ events "
           "recovered",
           kClassName, "tellAboutDamagedFile",
           lastRun ? lastRun->path + " (copied at the damage as " + copy + ")" : copy, std::to_string(count),
           held ? std::to_string(*held) : std::string("an unknown number of"));
    title = ZRVDamagedFileNoticeTitle;
    message = damagedFileNoticeMessage({copy, journalBeside(copy)}, file, count, held, lastRun);
  } else if (missing) {
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error,
           "%{public}@ - %{public}@ the data file holds %{public}@ events where %{public}@ were counted, and lacks "
           "%{public}@ of the %{public}@ events with pending reminders",
           kClassName, "tellAboutDamagedFile", std::to_string(missing->held), std::to_string(missing->counted),
           std::to_string(missing->remindedLacking), std::to_string(missing->reminded));
    title = missing->isAnotherCollection() ? ZRVAnotherCollectionNoticeTitle : ZRVEventsMissingNoticeTitle;
    message = eventsMissingNoticeMessage(file, *missing);
  }
  if (unmatched) {
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error,
           "%{public}@ - %{public}@ the journal beside the data file was written for another copy of it; both were "
           "kept as %{public}@",
           kClassName, "tellAboutDamagedFile", unmatched->string());
    message += unmatchedJournalNoticeMessage(file, unmatched->string(), !title.empty(),
                                             databaseManager_->unmatchedJournalCarry());
    if (title.empty()) title = ZRVUnmatchedJournalNoticeTitle;
  }
  // What the events that did not come over (or are missing) leave behind (their reminders, the
  // count kept beside the file) goes once the user has read the notice.
  std::weak_ptr<ZRVAppDelegate> weak = weakSelf();
  promptPresenter_->notify(title, message, [weak] {
    auto delegate = weak.lock();
    if (!delegate || !delegate->databaseManager_) return;
    delegate->databaseManager_->damageTold();
    if (delegate->notificationManager_) delegate->notificationManager_->syncNotifications();
  });
}

void ZRVAppDelegate::tellAboutUnwritableData() {
  if (unwritableDataTold_ || !databaseManager_ || !promptPresenter_) return;
  unwritableDataTold_ = true;
  const std::optional<ZRVDatabaseManager::UnwritableData> unwritable = databaseManager_->unwritableData();
  if (!unwritable) return;
  const std::string message = platform::format(
      ZRVUnwritableDataNoticeMessage, std::string(unwritable->isFolder ? "folder" : "file"), unwritable->path.string());
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ %{public}@", kClassName,
         "tellAboutUnwritableData", message);
  promptPresenter_->notify(std::string(ZRVUnwritableDataNoticeTitle), message);
  // Told once: a change refused for it is said where it was made (the editor), not in another notice.
  databaseManager_->unwritableDataTold();
}

void ZRVAppDelegate::tellAboutDamagedReminders() {
  if (damagedRemindersTold_ || !notificationManager_ || !promptPresenter_) return;
  auto transport =
      std::dynamic_pointer_cast<ZRVUserNotificationTransportFreedesktop>(notificationManager_->transport());
  const auto damaged = transport ? transport->damagedWhileClosed() : std::nullopt;
  if (!damaged) return;
  damagedRemindersTold_ = true;
  // Set aside beside where it was.
  const std::filesystem::path file = damaged->aside.parent_path() / ZRVUserNotificationStore::kFileName;
  const std::string message = damagedRemindersNoticeMessage(file.string(), damaged->aside.string(), damaged->missed);
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ %{public}@", kClassName,
         "tellAboutDamagedReminders", message);
  std::weak_ptr<ZRVUserNotificationTransportFreedesktop> weak = transport;
  promptPresenter_->notify(std::string(ZRVDamagedRemindersNoticeTitle), message, [weak] {
    if (auto told = weak.lock()) told->damagedWhileClosedTold();
  });
}

std::string ZRVAppDelegate::damagedRemindersNoticeMessage(const std::string& file, const std::string& aside,
                                                          std::optional<std::uint64_t> missed) {
  std::string what;
  if (!missed)
    what = ", so reminders due meanwhile may not have been shown, and Zorvel cannot tell which.";
  else if (*missed == 0)
    what = ". No reminder came due meanwhile.";
  else if (*missed == 1)
    what = ", so 1 reminder due meanwhile could not be shown at its time: it is shown late, marked so.";
  else
    what = platform::format(
        ", so %@ reminders due meanwhile could not be shown at their time: they are shown late, marked so.",
        std::to_string(*missed));
  return platform::format(
      "While Zorvel was closed, the file that keeps its reminders, \"%@\", was found damaged%@ Zorvel set the "
      "damaged file aside as \"%@\" and made your reminders again from your events.",
      file, what, aside);
}

std::string ZRVAppDelegate::damagedFileNoticeMessage(const KeptCopy& copy, const std::string& file,
                                                     std::uint64_t carried, std::optional<std::uint64_t> held,
                                                     const std::optional<KeptCopy>& lastRun) {
  const std::string c = std::to_string(carried);
  std::string counts;
  if (held && carried < *held) {
    const std::string h = std::to_string(*held);
    if (carried > 0)
      counts = platform::format("%@ of your %@ events came over; %@ could not be read.", c, h,
                                std::to_string(*held - carried));
    else if (*held == 1)
      counts = "Your 1 event could not be read.";
    else
      counts = platform::format("%@ of your %@ events could be read.", std::string(*held == 2 ? "Neither" : "None"), h);
  } else if (held && carried == *held) {
    counts = carried == 0   ? std::string("It held no events.")
             : carried == 1 ? std::string("Your 1 event came over.")
             : carried == 2 ? std::string("Both events came over.")
                            : platform::format("All %@ events came over.", c);
  } else {
    // Not known how many it held (or an older count than what came over).
    counts = carried == 0   ? std::string("No events could be read from it.")
             : carried == 1 ? std::string("1 event came over.")
                            : platform::format("%@ events came over.", c);
  }
  if (!lastRun)
    return platform::format(ZRVDamagedFileNoticeMessage, copy.path, file, counts,
                            platform::format(kDamagedCopyStays, copy.journal ? kJournalFilesBeside : ""));
  std::string journals;
  if (copy.journal && lastRun->journal)
    journals = ", each with its journal files beside it";
  else if (copy.journal || lastRun->journal)
    journals = platform::format("; \"%@\" has its journal files beside it", copy.journal ? copy.path : lastRun->path);
  return platform::format(ZRVDamagedFileNoticeMessage, lastRun->path, file, counts,
                          platform::format(kDamagedCopiesStay, copy.path, journals));
}

std::string ZRVAppDelegate::unmatchedJournalNoticeMessage(
    const std::string& file, const std::string& copy, bool afterAnotherNotice,
    const std::optional<ZRVDatabaseManager::JournalCarry>& carry) {
  if (carry) {
    // The journal's last saves came over into the file: the words say how many, and where the
    // journal stays where a version of an event is left only in it.
    std::string said = afterAnotherNotice ? std::string(
                                                " The journal file beside it was written for another copy of "
                                                "the file.")
                                          : platform::format(
                                                "The journal file beside Zorvel's data file \"%@\" was written for "
                                                "another copy of the file, so the data file may be an older copy put "
                                                "back.",
                                                file);
    if (carry->carriedEvents == 1)
      said += " The event you saved last, which only that journal held, was carried into it.";
    else if (carry->carriedEvents > 1)
      said += platform::format(" The %@ events you saved last, which only that journal held, were carried into it.",
                               std::to_string(carry->carriedEvents));
    // Of the events the file holds in another version, told as where the copy comes while Zorvel
    // runs: the journal's saved later, kept as saved; the file's otherwise.
    said += countedSentence(carry->keptEdits, kKeptEdits) + countedSentence(carry->deletedAgain, kDeletedAgain) +
            countedSentence(carry->deletedChangedLater, kDeletedChangedLater) +
            countedSentence(carry->otherVersions, kCopyVersions);
    if (carry->keptJournal) {
      const std::string holds = carry->otherVersions > 0
                                    ? "another version of " + eventsText(carry->otherVersions) + " the data file holds"
                                    : std::string("the latest changes Zorvel saved");
      said += platform::format(
          " That journal, which holds %@, is kept as \"%@\", named so that no program reads it with a data file.",
          holds, carry->keptJournal->string());
    } else {
      said += " Nothing else was only in that journal.";
    }
    return said;
  }
  const std::string kept = platform::format(ZRVUnmatchedJournalKeptSentence, copy, DizEvozidiz::unmatchedWalPath(copy));
  if (afterAnotherNotice)
    return " The journal file beside it was written for another copy of the file, so Zorvel did not use it. " + kept;
  return platform::format(ZRVUnmatchedJournalNoticeMessage, file, kept);
}

std::string ZRVAppDelegate::eventsMissingNoticeMessage(const std::string& file,
                                                       const ZRVDatabaseManager::EventsMissing& missing) {
  const std::uint64_t reminded = missing.reminded;
  const std::uint64_t lacking = std::min(missing.remindedLacking, reminded);
  const std::string gone = " once you close this notice.";
  if (missing.isAnotherCollection()) {
    const std::string counted =
        missing.counted > missing.held
            ? " where " + (missing.counted == 1 ? std::string("1 was") : std::to_string(missing.counted) + " were") +
                  " counted before"
            : std::string();
    // Told by the events the pending reminders name, where they tell it; else by those the last run
    // listed, of which it kept some with its count.
    const bool byReminders = reminded > 0 && missing.remindedLacking == reminded;
    if (!byReminders) {
      const std::uint64_t listed = missing.listed;
      const std::uint64_t shared = listed - std::min(listed, missing.listedLacking);
      const std::string none = shared == 0 ? std::string("none of the events Zorvel listed before")
                                           : std::string("only a few of the events Zorvel listed before");
      std::string lacks;
      if (lacking > 0)
        lacks = lacking == 1 ? " It lacks 1 of the events Zorvel had reminders for: its reminders are removed" + gone
                             : platform::format(
                                   " It lacks %@ of the events Zorvel had reminders for: their reminders "
                                   "are removed%@",
                                   std::to_string(lacking), gone);
      return platform::format(
          "Zorvel's data file \"%@\" holds %@%@, but %@, so it may be another collection of events (a copy from "
          "another computer, say) rather than an older copy of yours.%@",
          file, eventsText(missing.held), counted, none, lacks);
    }
    const std::string none = reminded == 1   ? std::string("not the event Zorvel had reminders for")
                             : reminded == 2 ? std::string("neither of the 2 events Zorvel had reminders for")
                                             : "none of the " + eventsText(reminded) + " Zorvel had reminders for";
    const std::string lacks = reminded == 1 ? std::string("It lacks that event: its reminders are removed")
                              : reminded == 2
                                  ? std::string("It lacks both of them: their reminders are removed")
                                  : "It lacks those " + eventsText(reminded) + ": their reminders are removed";
    return platform::format(
        "Zorvel's data file \"%@\" holds %@%@, but %@, so it may be another collection of events (a copy from "
        "another computer, say) rather than an older copy of yours. %@%@",
        file, eventsText(missing.held), counted, none, lacks, gone);
  }
  const std::uint64_t absent = missing.counted > missing.held ? missing.counted - missing.held : 0;
  std::string notIn = absent == 1 ? std::string("The missing event is not in it")
                                  : platform::format("The %@ missing events are not in it", std::to_string(absent));
  // What goes with them: the reminders of the events the file lacks, as many as those are.
  if (lacking == 0)
    notIn += ".";
  else if (lacking == absent)
    notIn += (absent == 1 ? ": its reminders are removed" : ": their reminders are removed") + gone;
  else
    notIn += platform::format(", and it lacks %@ of the events Zorvel had reminders for: %@ reminders are removed%@",
                              std::to_string(lacking), std::string(lacking == 1 ? "its" : "their"), gone);
  return platform::format(
      "Zorvel's data file \"%@\" holds %@ where %@ counted before, so it may be an older copy of the file. %@", file,
      eventsText(missing.held), missing.counted == 1 ? std::string("1 was") : std::to_string(missing.counted) + " were",
      notIn);
}

void ZRVAppDelegate::databaseDamaged(const platform::NotificationPtr& notification) {
  const Value& info = notification ? notification->userInfo() : Value();
  const std::string path = info[ZRVDatabaseManagerPathKey].isString() ? info[ZRVDatabaseManagerPathKey].asString() : "";
  const std::string failed =
      info[ZRVDatabaseManagerFailedActionKey].isString() ? info[ZRVDatabaseManagerFailedActionKey].asString() : "";
  auto tell = [weak = weakSelf(), path, failed](bool nothingShown) {
    auto self = weak.lock();
    if (!self) return;
    std::string message = platform::format(
        nothingShown ? ZRVDamagedAtRunTimeNothingShownNoticeMessage : ZRVDamagedAtRunTimeNoticeMessage, path);
    if (!failed.empty()) message = failed + ". " + message;
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ %{public}@", kClassName,
           "databaseDamaged:", message);
    if (self->promptPresenter_) self->promptPresenter_->notify(std::string(ZRVDamagedAtRunTimeNoticeTitle), message);
  };
  if (!databaseManager_) return tell(false);
  // What the list can show now (once damage was met, the summary counts the events that read).
  databaseManager_->eventsSummaryWithBlock([tell](const std::shared_ptr<ZRVEventsSummary>& summary) {
    tell(summary && summary->completeEventsCount() + summary->activeEventsCount() + summary->archiveEventsCount() == 0);
  });
}

namespace {

// What the notice of a replacement adds where events the file in use lacks lose their reminders
// once it is closed ("" where none do): those only the kept copy (or copies) holds, or, where no
// copy of what Zorvel held was kept (a copy written over the file: only the journal may be), those
// the data file no longer holds.
std::string remindersStopSentence(std::uint64_t events, std::size_t keptCopies) {
  if (events == 0) return {};
  const std::string which = keptCopies == 0   ? std::string("that the data file no longer holds")
                            : keptCopies == 1 ? std::string("that only the kept copy holds")
                                              : std::string("that only the kept copies hold");
  return events == 1 ? " The reminders of the event " + which + " stop once you close this notice."
                     : platform::format(" The reminders of the %@ events %@ stop once you close this notice.",
                                        std::to_string(events), which);
}

}  // namespace

std::string ZRVAppDelegate::fileReplacedNoticeMessage(const std::string& file, std::optional<std::uint64_t> fileEvents,
                                                      const std::string& kept, std::optional<std::uint64_t> keptEvents,
                                                      bool writtenOver, std::uint64_t remindersStopping) {
  ZRVDatabaseManager::FileReplacement replacement;
  replacement.keptCopy = kept;
  replacement.keptEvents = keptEvents;
  replacement.fileEvents = fileEvents;
  replacement.writtenOver = writtenOver;
  return fileReplacedNoticeMessage(file, replacement, remindersStopping);
}

namespace {

// Whether the copy kept at a replacement is the journal alone, as the store keeps it from a copy
// written over the data file (an earlier version kept the file as found, its journal beside it).
bool keptIsJournal(const std::filesystem::path& kept) {
  return kept.empty() || kept.string().ends_with(DizEvozidiz::unmatchedWalPath(""));
}

// Whether a copy of the data file (what Zorvel held, or the file as another program left it) was
// kept at a replacement: never where a copy was written over the file and only the journal is kept.
bool keptCopyOf(const ZRVDatabaseManager::FileReplacement& replacement) {
  return !replacement.writtenOver ? !replacement.keptCopy.empty() : !keptIsJournal(replacement.keptCopy);
}

// "N events" with "1 event" and "no events", as the start of a sentence about them.
std::string eventsAre(std::uint64_t count, std::string_view one, std::string_view many) {
  return count == 1 ? "1 event " + std::string(one) : std::to_string(count) + " events " + std::string(many);
}

}  // namespace

namespace {

// A replacement's notice in two parts: what happened and what it means for the person (the lead,
// naming no path), and where the files are (the places, each sentence led by a space).
struct ReplacedNotice {
  std::string lead;
  std::string places;
};

// `reminders` is what the notice says of the reminders that stop ("" for none), in the lead.
ReplacedNotice replacedNotice(const std::string& file, const ZRVDatabaseManager::FileReplacement& replacement,
                              const std::string& reminders) {
  const std::string kept = replacement.keptCopy.string();
  // The copy now in use: its events, and whether they are the user's.
  std::string copy;
  if (replacement.fileEvents && replacement.holdsOtherEvents()) {
    const std::uint64_t listed = *replacement.listedEvents;
    const std::uint64_t shared = *replacement.sharedEvents;
    const std::string ofListed = listed == 1 ? std::string("not the event Zorvel listed")
                                             : (shared == 0 ? std::string("none") : "only " + std::to_string(shared)) +
                                                   " of the " + eventsText(listed) + " Zorvel listed";
    copy = " That copy holds " + eventsText(*replacement.fileEvents) + " but " + ofListed +
           ": other events (a copy from another computer, say) rather than an older copy of yours.";
  } else if (replacement.fileEvents) {
    copy = " That copy holds " + eventsText(*replacement.fileEvents) + ".";
  }
  ReplacedNotice notice;
  if (!replacement.writtenOver) {
    // Nothing is lost but the reminders, where some go.
    const std::string held = replacement.keptEvents ? " (" + eventsText(*replacement.keptEvents) + ")" : std::string();
    // What it means second, in the lines in sight at the panel's smallest size: nothing is lost, or
    // that Zorvel goes on with the copy and kept its own (which the reminders that stop then speak of).
    const std::string goesOn = " Zorvel goes on with that copy and kept what it held until then" + held + ".";
    notice.lead =
        reminders.empty()
            ? "Another program replaced your data file while Zorvel was running. Nothing is lost:" + goesOn + copy
            : "Another program replaced your data file while Zorvel was running:" + goesOn + reminders + copy;
    notice.places = platform::format(
        " Your data file is \"%@\"; what Zorvel held is kept as \"%@\", with its journal file beside it.", file, kept);
    return notice;
  }
  notice.lead =
      "Another program wrote another copy over your data file while Zorvel was running: Zorvel goes on "
      "with that copy." +
      copy;
  // An earlier version kept the file as that program left it, with Zorvel's journal apart from it.
  if (!keptIsJournal(replacement.keptCopy)) {
    notice.lead +=
        " What Zorvel held could not be kept whole: only its journal file holds the latest changes Zorvel "
        "saved (their events could not be counted)." +
        reminders;
    notice.places = platform::format(
        " Your data file is \"%@\"; the file as that program left it is kept as \"%@\", and Zorvel's journal file as "
        "\"%@\", named so that no program reads it with that file.",
        file, kept, DizEvozidiz::unmatchedWalPath(kept));
    return notice;
  }
  // What came over from Zorvel's journal, what is nowhere, and what the journal kept holds.
  if (const std::uint64_t carried = replacement.carriedEvents.value_or(0); carried > 0)
    notice.lead +=
        carried == 1 ? " The event you saved last was carried into it."
                     : platform::format(" The %@ events you saved last were carried into it.", std::to_string(carried));
  // What Zorvel wrote back into it of what it listed, and what it could not (a replacement an earlier
  // version recorded wrote nothing back: not said).
  const std::uint64_t back = replacement.writtenBackEvents.value_or(0);
  if (back == 1)
    notice.lead += " The event Zorvel listed that the copy lacked was written back into it.";
  else if (back > 1)
    notice.lead += platform::format(" The %@ events Zorvel listed that the copy lacked were written back into it.",
                                    std::to_string(back));
  // Of the events the copy holds in another version: the edits saved after the copy's version, kept
  // as saved, and the copy's versions Zorvel went on with.
  const std::uint64_t keptEdits = replacement.keptEditEvents.value_or(0);
  notice.lead += countedSentence(keptEdits, kKeptEdits);
  notice.lead += countedSentence(replacement.deletedAgainEvents.value_or(0), kDeletedAgain);
  notice.lead += countedSentence(replacement.deletedChangedLaterEvents.value_or(0), kDeletedChangedLater);
  const std::uint64_t copyVersions = replacement.copyVersionEvents.value_or(0);
  notice.lead += countedSentence(copyVersions, kCopyVersions);
  const bool triedBack = replacement.writtenBackEvents.has_value();
  if (const std::uint64_t lost = replacement.lostEvents.value_or(0); lost > 0) {
    const std::string notBack = !triedBack  ? std::string()
                                : lost == 1 ? std::string(", and Zorvel could not write it back")
                                            : std::string(", and Zorvel could not write them back");
    notice.lead += " " + eventsAre(lost, "Zorvel listed is", "Zorvel listed are") +
                   " in neither the copy nor its journal" + notBack +
                   (lost == 1 ? ": that program wrote over it; a backup of your data folder may hold it."
                              : ": that program wrote over them; a backup of your data folder may hold them.");
  } else if (kept.empty() && replacement.lostEvents == std::uint64_t(0) && copyVersions == 0 && reminders.empty()) {
    notice.lead += " Nothing Zorvel listed is lost.";
  }
  notice.lead += reminders;
  notice.places = platform::format(" Your data file is \"%@\".", file);
  if (!kept.empty()) {
    // (An edit kept as saved is in the copy now as the journal holds it: how many events the journal
    // still holds otherwise is not known then.)
    const std::uint64_t otherwise = keptEdits > 0 ? 0 : replacement.journalEvents.value_or(0);
    const std::string holds = otherwise > 0 ? "another version of " + eventsText(otherwise) + " the copy holds"
                                            : std::string("the latest changes Zorvel saved");
    notice.places += platform::format(
        " Zorvel's journal file, which holds %@, is kept as \"%@\", named so that no program reads it with a data "
        "file.",
        holds, kept);
  }
  return notice;
}

}  // namespace

std::string ZRVAppDelegate::fileReplacedNoticeMessage(const std::string& file,
                                                      const ZRVDatabaseManager::FileReplacement& replacement,
                                                      std::uint64_t remindersStopping) {
  const ReplacedNotice notice =
      replacedNotice(file, replacement, remindersStopSentence(remindersStopping, keptCopyOf(replacement) ? 1 : 0));
  return notice.lead + notice.places;
}

std::string ZRVAppDelegate::fileReplacedNoticeMessage(
    const std::string& file, const std::vector<ZRVDatabaseManager::FileReplacement>& replacements,
    std::uint64_t remindersStopping) {
  if (replacements.empty()) return {};
  // The reminders that stop are said once, of every copy kept, in the latest one's lead.
  std::size_t keptCopies = 0;
  for (const auto& replacement : replacements) keptCopies += keptCopyOf(replacement) ? 1 : 0;
  const ReplacedNotice latest =
      replacedNotice(file, replacements.back(), remindersStopSentence(remindersStopping, keptCopies));
  std::string message = latest.lead + latest.places;
  for (std::size_t i = replacements.size() - 1; i-- > 0;) {
    const auto& earlier = replacements[i];
    const std::string held = earlier.keptEvents ? " (" + eventsText(*earlier.keptEvents) + ")" : std::string();
    if (!earlier.writtenOver)
      message += platform::format(
          " Another copy had been put in place before that: what Zorvel held then%@ is kept as \"%@\".", held,
          earlier.keptCopy.string());
    else if (!keptIsJournal(earlier.keptCopy))
      message += platform::format(
          " Another copy had been written over it before that: the file as found then is kept as \"%@\", and "
          "Zorvel's journal file of then as \"%@\".",
          earlier.keptCopy.string(), DizEvozidiz::unmatchedWalPath(earlier.keptCopy.string()));
    else if (earlier.keptCopy.empty())
      message += " Another copy had been written over it before that.";
    else
      message += platform::format(
          " Another copy had been written over it before that: Zorvel's journal file of then is kept as \"%@\".",
          earlier.keptCopy.string());
    if (const std::uint64_t back = earlier.writtenBackEvents.value_or(0); back > 0 && earlier.writtenOver)
      message += " " +
                 eventsAre(back, "Zorvel listed then that it lacked was", "Zorvel listed then that it lacked were") +
                 " written back into it.";
    if (const std::uint64_t edits = earlier.keptEditEvents.value_or(0); edits > 0 && earlier.writtenOver)
      message += " " + eventsAre(edits, "you changed since it was made was kept as you saved it.",
                                 "you changed since it was made were kept as you saved them.");
    if (const std::uint64_t deleted = earlier.deletedAgainEvents.value_or(0); deleted > 0 && earlier.writtenOver)
      message += " " + eventsAre(deleted, "you deleted since it was made stayed deleted.",
                                 "you deleted since it was made stayed deleted.");
    if (const std::uint64_t back = earlier.deletedChangedLaterEvents.value_or(0); back > 0 && earlier.writtenOver)
      message += " " + eventsAre(back, "you deleted since it was made came back, changed later in that copy.",
                                 "you deleted since it was made came back, changed later in that copy.");
    if (const std::uint64_t versions = earlier.copyVersionEvents.value_or(0); versions > 0 && earlier.writtenOver)
      message += " " + eventsAre(versions, "Zorvel listed then stayed as that copy held it.",
                                 "Zorvel listed then stayed as that copy held them.");
    if (const std::uint64_t lost = earlier.lostEvents.value_or(0); lost > 0 && earlier.writtenOver)
      message += " " + eventsAre(lost, "Zorvel listed then is", "Zorvel listed then are") + " in neither.";
  }
  return message;
}

void ZRVAppDelegate::databaseFileReplaced(const platform::NotificationPtr& notification) {
  // The database manager carried the open edit into the new file (the editor stays open on it, and
  // the keys in it): what the editor holds now goes there at once.
  keepEditorDraft();
  // The manager holds this replacement with any earlier one not yet told.
  if (databaseManager_ && !databaseManager_->untoldFileReplacements().empty()) return tellAboutReplacedFile();
  const Value& info = notification ? notification->userInfo() : Value();
  auto text = [&](std::string_view key) { return info[key].isString() ? info[key].asString() : std::string(); };
  auto count = [&](std::string_view key) {
    return info[key].isNumber() ? std::optional<std::uint64_t>(info[key].asUInt64()) : std::nullopt;
  };
  ZRVDatabaseManager::FileReplacement replacement{
      text(ZRVDatabaseManagerKeptCopyKey),
      count(ZRVDatabaseManagerKeptEventsKey),
      count(ZRVDatabaseManagerFileEventsKey),
      info[ZRVDatabaseManagerWrittenOverKey].isBool() && info[ZRVDatabaseManagerWrittenOverKey].asBool(),
      count(ZRVDatabaseManagerCarriedEventsKey),
      count(ZRVDatabaseManagerLostEventsKey),
      count(ZRVDatabaseManagerJournalEventsKey),
      count(ZRVDatabaseManagerListedEventsKey),
      count(ZRVDatabaseManagerSharedEventsKey)};
  replacement.writtenBackEvents = count(ZRVDatabaseManagerWrittenBackEventsKey);
  replacement.keptEditEvents = count(ZRVDatabaseManagerKeptEditEventsKey);
  replacement.copyVersionEvents = count(ZRVDatabaseManagerCopyVersionEventsKey);
  replacement.deletedAgainEvents = count(ZRVDatabaseManagerDeletedAgainEventsKey);
  replacement.deletedChangedLaterEvents = count(ZRVDatabaseManagerDeletedChangedLaterEventsKey);
  const std::string message =
      fileReplacedNoticeMessage(text(ZRVDatabaseManagerPathKey), replacement,
                                notificationManager_ ? notificationManager_->eventsMissingWithReminders() : 0);
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ %{public}@", kClassName,
         "databaseFileReplaced:", message);
  const std::string_view title =
      replacement.holdsOtherEvents() ? ZRVAnotherCollectionNoticeTitle : ZRVFileReplacedNoticeTitle;
  if (promptPresenter_) promptPresenter_->notify(std::string(title), message);
}

void ZRVAppDelegate::tellAboutReplacedFile() {
  if (!databaseManager_ || !promptPresenter_) return;
  replacedFileToldAtStart_ = true;
  // Those an earlier notice of this run tells wait for its answer: they are not told twice.
  // (A copy written over the file that left nothing to keep is named by an empty path: the oldest
  // ones are those told.)
  std::vector<ZRVDatabaseManager::FileReplacement> replacements;
  std::size_t unkeptTold = 0;
  for (auto& replacement : databaseManager_->untoldFileReplacements()) {
    if (replacement.keptCopy.empty() ? unkeptTold++ < unkeptReplacementsInNotices_
                                     : replacementsInNotices_.contains(replacement.keptCopy))
      continue;
    replacements.push_back(std::move(replacement));
  }
  if (replacements.empty()) return;
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ %{public}@", kClassName,
         "tellAboutReplacedFile", replacedFileNoticeMessage(replacements));
  std::vector<std::filesystem::path> named;
  for (const auto& replacement : replacements) {
    named.push_back(replacement.keptCopy);
    if (replacement.keptCopy.empty())
      ++unkeptReplacementsInNotices_;
    else
      replacementsInNotices_.insert(replacement.keptCopy);
  }
  // Another collection of events in place of the user's is told as such.
  const std::string_view title =
      replacements.back().holdsOtherEvents() ? ZRVAnotherCollectionNoticeTitle : ZRVFileReplacedNoticeTitle;
  // Its words are those of the file in use when it is read (another copy may be put in place while
  // it waits or shows): composed as it comes to the front, and again while it shows.
  auto compose = [weak = weakSelf(), replacements] {
    auto delegate = weak.lock();
    return delegate ? delegate->replacedFileNoticeMessage(replacements) : std::string();
  };
  // Told once the user has answered it: a run ended before that tells it again at its next start.
  promptPresenter_->notify(std::string(title), std::move(compose), [weak = weakSelf(), named] {
    auto delegate = weak.lock();
    if (!delegate) return;
    for (const auto& copy : named) {
      if (!copy.empty())
        delegate->replacementsInNotices_.erase(copy);
      else if (delegate->unkeptReplacementsInNotices_ > 0)
        --delegate->unkeptReplacementsInNotices_;
    }
    if (!delegate->databaseManager_) return;
    delegate->databaseManager_->fileReplacementsTold(named);
    // The reminders of the events only the copies kept hold go now that the user knows of them.
    if (delegate->notificationManager_) delegate->notificationManager_->syncNotifications();
  });
  // An earlier notice shown now speaks of the file in use, which this one replaced.
  promptPresenter_->recompose();
}

std::string ZRVAppDelegate::replacedFileNoticeMessage(
    std::vector<ZRVDatabaseManager::FileReplacement> replacements) const {
  if (!databaseManager_) return fileReplacedNoticeMessage(std::string(), replacements, 0);
  const std::string file = databaseManager_->database() ? databaseManager_->database()->databasePath() : std::string();
  // The events only these copies hold, as the manager keeps them now (those a notice answered
  // since stopped are no longer theirs).
  for (auto& replacement : replacements)
    for (const auto& untold : databaseManager_->untoldFileReplacements())
      if (!replacement.keptCopy.empty() && untold.keptCopy == replacement.keptCopy)
        replacement.eventsOnlyKept = untold.eventsOnlyKept;
  // The reminders the notification manager keeps for these copies until the notice is answered,
  // counted against the file in use now: of the events only they hold that it lacks (those only an
  // earlier notice's copies hold are that notice's). What the OK stops is counted the same way.
  return fileReplacedNoticeMessage(
      file, replacements, notificationManager_ ? notificationManager_->eventsMissingWithReminders(replacements) : 0);
}

void ZRVAppDelegate::databaseWriteFailed(const platform::NotificationPtr& notification) {
  auto error = notification ? notification->userInfo()[ZRVDatabaseManagerErrorKey].as<platform::Error>() : nullptr;
  const std::string message = error ? error->localizedDescription() : std::string("The store refused a change.");
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@ %{public}@", kClassName,
         "databaseWriteFailed:", message);
  if (!promptPresenter_) return;
  const Value& info = notification ? notification->userInfo() : Value();
  auto text = [&](std::string_view key) { return info[key].isString() ? info[key].asString() : std::string(); };
  // The same notice raised again is the one waiting (the presenter folds them): kept once.
  const bool known = std::any_of(refusalNotices_.begin(), refusalNotices_.end(),
                                 [&](const RefusalNotice& told) { return told.message == message; });
  if (!known)
    refusalNotices_.push_back(
        {message, text(ZRVDatabaseManagerActionKey), text(ZRVDatabaseManagerEventKey),
         info[ZRVDatabaseManagerFolderMovedKey].isBool() && info[ZRVDatabaseManagerFolderMovedKey].asBool()});
  // Answered or withdrawn, it is no longer there to take back.
  promptPresenter_->notify(std::string(ZRVWriteFailedNoticeTitle), message, [weak = weakSelf(), message] {
    if (auto delegate = weak.lock())
      std::erase_if(delegate->refusalNotices_, [&](const RefusalNotice& told) { return told.message == message; });
  });
}

void ZRVAppDelegate::databaseWriteWentThrough(const platform::NotificationPtr& notification) {
  const Value& info = notification ? notification->userInfo() : Value();
  auto text = [&](std::string_view key) { return info[key].isString() ? info[key].asString() : std::string(); };
  const std::string action = text(ZRVDatabaseManagerActionKey);
  const std::string event = text(ZRVDatabaseManagerEventKey);
  const bool folderBack =
      info[ZRVDatabaseManagerFolderBackKey].isBool() && info[ZRVDatabaseManagerFolderBackKey].asBool();
  std::vector<std::string> untrue;
  for (const RefusalNotice& told : refusalNotices_) {
    const bool sameAction = !action.empty() && told.action == action;
    // Saved, the event holds what was added, opened or changed before (but not a refused delete).
    const bool saved = action == "saving the event" && told.action != "deleting the event";
    if ((told.folderMoved && folderBack) || (told.event == event && (sameAction || (saved && !event.empty()))))
      untrue.push_back(told.message);
  }
  for (const std::string& message : untrue) {
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Info, "%{public}@ - %{public}@ no longer holds: %{public}@", kClassName,
           "databaseWriteWentThrough:", message);
    if (promptPresenter_) promptPresenter_->withdraw(std::string(ZRVWriteFailedNoticeTitle), message);
    std::erase_if(refusalNotices_, [&](const RefusalNotice& told) { return told.message == message; });
  }
}

void ZRVAppDelegate::unstoredEventDidChange() {
  if (!databaseManager_ || databaseManager_->openEdit() || databaseManager_->unstoredEvent()) return;
  // What these say holds only while their editor is open.
  static constexpr std::string_view kWhileOpen[] = {"adding an event", "opening the event for editing",
                                                    "keeping the changes"};
  std::vector<std::string> untrue;
  for (const RefusalNotice& told : refusalNotices_)
    if (std::find(std::begin(kWhileOpen), std::end(kWhileOpen), told.action) != std::end(kWhileOpen))
      untrue.push_back(told.message);
  for (const std::string& message : untrue) {
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Info, "%{public}@ - %{public}@ no longer holds: %{public}@", kClassName,
           "unstoredEventDidChange", message);
    if (promptPresenter_) promptPresenter_->withdraw(std::string(ZRVWriteFailedNoticeTitle), message);
    std::erase_if(refusalNotices_, [&](const RefusalNotice& told) { return told.message == message; });
  }
}

// ---- Notifications ----

void ZRVAppDelegate::userActivatedNotificationForEvent(const std::shared_ptr<ZRVEvent>&) {
  trace("userActivatedNotificationForEvent:");
  if (!popover_ && launchFinished()) popoverShow(true);
}

void ZRVAppDelegate::subscribeNotifications() {
  auto center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<ZRVAppDelegate> weak = weakSelf();
  closeObserver_ = center->addObserver(std::string(ZRVCloseMainWindowNotification), nullptr, nullptr,
                                       [weak](const platform::NotificationPtr& notification) {
                                         if (auto delegate = weak.lock())
                                           delegate->closeMainWindowNotificationHandler(notification);
                                       });
  updateObserver_ = center->addObserver(std::string(UIDatabaseConnectionDidUpdateNotification), nullptr, nullptr,
                                        [weak](const platform::NotificationPtr& notification) {
                                          if (auto delegate = weak.lock()) delegate->databaseDidUpdated(notification);
                                        });
  writeFailedObserver_ = center->addObserver(std::string(ZRVDatabaseManagerWriteFailedNotification), databaseManager_,
                                             nullptr, [weak](const platform::NotificationPtr& notification) {
                                               if (auto delegate = weak.lock())
                                                 delegate->databaseWriteFailed(notification);
                                             });
  wentThroughObserver_ =
      center->addObserver(std::string(ZRVDatabaseManagerWriteWentThroughNotification), databaseManager_, nullptr,
                          [weak](const platform::NotificationPtr& notification) {
                            if (auto delegate = weak.lock()) delegate->databaseWriteWentThrough(notification);
                          });
  unstoredObserver_ = center->addObserver(std::string(ZRVDatabaseManagerUnstoredEventDidChangeNotification),
                                          databaseManager_, nullptr, [weak](const platform::NotificationPtr&) {
                                            if (auto delegate = weak.lock()) delegate->unstoredEventDidChange();
                                          });
  damagedObserver_ = center->addObserver(std::string(ZRVDatabaseManagerDamagedFileNotification), databaseManager_,
                                         nullptr, [weak](const platform::NotificationPtr& notification) {
                                           if (auto delegate = weak.lock()) delegate->databaseDamaged(notification);
                                         });
  replacedObserver_ = center->addObserver(std::string(ZRVDatabaseManagerFileReplacedNotification), databaseManager_,
                                          nullptr, [weak](const platform::NotificationPtr& notification) {
                                            if (auto delegate = weak.lock())
                                              delegate->databaseFileReplaced(notification);
                                          });
}

void ZRVAppDelegate::closeMainWindowNotificationHandler(const platform::NotificationPtr&) {
  // Posted from any thread: the operation holds the delegate until it has closed the panel.
  auto self = std::static_pointer_cast<ZRVAppDelegate>(shared_from_this());
  platform::OperationQueue::mainQueue()->addOperationWithBlock([self] { self->popoverShow(false); });
}

void ZRVAppDelegate::databaseDidUpdated(const platform::NotificationPtr& notification) {
  if (notificationManager_ && isAnyOptionsTriggersChangedForNotification(notification))
    notificationManager_->syncNotifications();
  // The events the file in use holds moved (another copy put in place, an event saved): a notice
  // of a replacement shown now counts the reminders its OK stops again.
  if (promptPresenter_ && (!replacementsInNotices_.empty() || unkeptReplacementsInNotices_ > 0))
    promptPresenter_->recompose();
}

bool ZRVAppDelegate::isAnyOptionsTriggersChangedForNotification(const platform::NotificationPtr& notification) {
  if (!notification) return false;
  const Value& notifications = notification->userInfo()[UIDatabaseConnectionChangeNotificationsKey];
  if (!notifications.isArray()) return false;
  const std::string group(ZRVOptionsTriggersGroup);
  for (const Value& item : notifications.asArray()) {
    auto modified = item.as<platform::Notification>();
    if (!modified) continue;
    const Value& extensions = modified->userInfo()["extensions"];
    if (!extensions.isDictionary()) continue;
    const Value& changes = extensions[ZRVOptionsViewName]["changes"];
    if (!changes.isArray()) continue;
    for (const Value& change : changes.asArray()) {
      auto row = change.as<DizEvozidizViewRowChange>();
      if (row && (row->originalGroup() == group || row->finalGroup() == group)) return true;
    }
  }
  return false;
}

void ZRVAppDelegate::registerPushNotifications() {
  // Pushes are the cloud client's change channel, which the cloud manager listens to from its
  // start: each one starts a fetch of the zone's changes there.
  ZRVLog(ZRVLogManager::Area::Push, ZRVLogType::Info, "%{public}@ - %{public}@", kClassName,
         "registerPushNotifications");
  if (cloudManager_)
    ZRVLog(
        ZRVLogManager::Area::Push, ZRVLogType::Info, "%{public}@ - %{public}@, token: %{public}@", kClassName,
        "application:didRegisterForRemoteNotificationsWithDeviceToken:", std::string(ZRVCloudKitContainerIdentifier));
}
