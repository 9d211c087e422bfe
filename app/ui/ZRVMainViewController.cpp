#include "app/ui/ZRVMainViewController.h"

#include <algorithm>
#include <string>
#include <utility>

#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewConnection.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewTransaction.h"
#include "app/DateUtilities.h"
#include "app/ZRVLogManager.h"
#include "app/model/ZRVEventsSummary.h"
#include "app/ui/ZRVButtonPress.h"
#include "app/ui/ZRVFocus.h"
#include "app/ui/ZRVLayout.h"
#include "app/ui/ZRVMainEditCollectionViewItem.h"
#include "app/ui/ZRVStyleKit.h"
#include "app/ui/ZRVView.h"
#include "platform/dispatch/dispatch.h"
#include "platform/services/operation_queue.h"

using platform::Value;

namespace {

constexpr std::string_view kClassName = "ZRVMainViewController";

void trace(std::string_view method) {
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Info, "%{public}@ - %{public}@", kClassName, method);
}

using WeakController = std::weak_ptr<ZRVMainViewController>;

// Keys caught for an editor on their way are text, Return being '\n'.
constexpr char kCaughtReturn = '\n';

bool isReturn(guint keyval) {
  return keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter;
}

// Backspace on keys caught: takes back the last character typed after the last Return (the Return
// has gone to the editor before it).
void takeBackOne(std::string& caught) {
  if (caught.empty() || caught.back() == kCaughtReturn) return;
  while (!caught.empty() && (static_cast<unsigned char>(caught.back()) & 0xC0) == 0x80) caught.pop_back();
  if (!caught.empty()) caught.pop_back();
}

// Connects a signal whose handler takes only the instance to a call on the controller, held weakly.
void connectWeak(gpointer instance, const char* signal, WeakController weak, void (*call)(ZRVMainViewController&)) {
  using Holder = std::pair<WeakController, void (*)(ZRVMainViewController&)>;
  g_signal_connect_data(
      instance, signal, G_CALLBACK(+[](gpointer, gpointer data) {
        auto* holder = static_cast<Holder*>(data);
        if (auto self = holder->first.lock()) holder->second(*self);
      }),
      new Holder(std::move(weak), call), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); },
      GConnectFlags(0));
}

// The same for an action's "activate" (whose handler also takes the parameter).
void connectWeakAction(GSimpleAction* action, WeakController weak, void (*call)(ZRVMainViewController&)) {
  using Holder = std::pair<WeakController, void (*)(ZRVMainViewController&)>;
  g_signal_connect_data(
      action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
        auto* holder = static_cast<Holder*>(data);
        if (auto self = holder->first.lock()) holder->second(*self);
      }),
      new Holder(std::move(weak), call), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); },
      GConnectFlags(0));
}

}  // namespace

// ---- Making ----

ZRVMainViewControllerPtr ZRVMainViewController::create(ZRVDatabaseManager::Ptr databaseManager,
                                                       std::shared_ptr<ZRVUserNotificationManager> notificationManager,
                                                       ZRVReviewManager::Ptr reviewManager,
                                                       RFSchedulerPtr tickScheduler,
                                                       const ZRVResizablePopoverPtr& panel) {
  auto controller =
      platform::make<ZRVMainViewController>(Key{}, std::move(databaseManager), std::move(notificationManager),
                                            std::move(reviewManager), std::move(tickScheduler), panel);
  if (!controller->viewDidLoad()) return nullptr;
  return controller;
}

ZRVMainViewController::ZRVMainViewController(Key, ZRVDatabaseManager::Ptr databaseManager,
                                             std::shared_ptr<ZRVUserNotificationManager> notificationManager,
                                             ZRVReviewManager::Ptr reviewManager, RFSchedulerPtr tickScheduler,
                                             std::weak_ptr<ZRVResizablePopover> panel)
    : databaseManager_(std::move(databaseManager)),
      notificationManager_(std::move(notificationManager)),
      reviewManager_(std::move(reviewManager)),
      tickScheduler_(std::move(tickScheduler)),
      panel_(std::move(panel)),
      openURL_(ZRVOpenURLWithDesktop) {}

void ZRVMainViewController::setOpenURL(OpenURL openURL) {
  openURL_ = openURL;
  if (share_ && openURL) share_->setOpenMailLink(openURL);
}

ZRVMainViewController::~ZRVMainViewController() {
  if (keysWindow_) {
    gtk_widget_remove_controller(keysWindow_, panelKeys_);
    gtk_widget_remove_controller(keysWindow_, catchKeys_);
    g_signal_handler_disconnect(keysWindow_, focusHandler_);
    g_object_remove_weak_pointer(G_OBJECT(keysWindow_), reinterpret_cast<gpointer*>(&keysWindow_));
  }
  if (updateObserver_) platform::NotificationCenter::defaultCenter()->removeObserver(updateObserver_);
  if (unstoredObserver_) platform::NotificationCenter::defaultCenter()->removeObserver(unstoredObserver_);
  if (tickSubscription_) tickSubscription_->dispose();
  if (timer_) timer_->stop();
  if (catchTimeout_) g_source_remove(catchTimeout_);
  if (caughtTextWatch_) g_source_remove(caughtTextWatch_);
  if (editorKeys_) {
    if (editorKeysMapped_) g_signal_handler_disconnect(editorKeys_, editorKeysMapped_);
    g_object_remove_weak_pointer(G_OBJECT(editorKeys_), reinterpret_cast<gpointer*>(&editorKeys_));
  }
  for (GtkWidget* popover : {optionsPopover_, aboutPopover_, linkMessage_}) {
    // Closed before they go: a shown popover taken away leaves GTK holding the pointer for it.
    if (popover) ZRVPopDownPopovers(popover);
    if (popover && gtk_widget_get_parent(popover)) gtk_widget_unparent(popover);
  }
  if (preferencesWindow_) gtk_window_destroy(GTK_WINDOW(preferencesWindow_));
  if (reviewPanel_) reviewPanel_->close();
  if (builder_) g_object_unref(builder_);
}

GtkWidget* ZRVMainViewController::outlet(const char* name) const {
  GObject* object = builder_ ? gtk_builder_get_object(builder_, name) : nullptr;
  return object && GTK_IS_WIDGET(object) ? GTK_WIDGET(object) : nullptr;
}

GtkWindow* ZRVMainViewController::window() const {
  GtkRoot* root = view_ ? gtk_widget_get_root(view_->widget()) : nullptr;
  return root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

bool ZRVMainViewController::viewDidLoad() {
  trace("viewDidLoad");
  builder_ = ZRVLoadLayout("ZRVMainViewController");
  if (!builder_) return false;
  view_ = platform::View::forWidget(outlet("view"));
  summaryView_ = ZRVMainSummaryStackView::fromBuilder(builder_, "summaryView");
  setupCollectionView();

  timer_ = platform::make<ZRVMainTimer>(tickScheduler_);
  dataSource_ = ZRVMainViewDataSource::create(databaseManager_, timer_, weakSelf());
  dataSource_->registerItems(*list_);
  list_->setDataSource(dataSource_);
  list_->reloadData();

  WeakController weak = weakSelf();
  share_ = ZRVShareController::create(view_, [weak](const ZRVEvent& event) -> ZRVMainCollectionViewItemPtr {
    auto self = weak.lock();
    return self ? self->itemForEvent(event) : nullptr;
  });
  connectWeak(outlet("addButton"), "clicked", weak, [](auto& self) { self.addButtonDidPressed(); });
  ZRVWatchButtonPress(
      outlet("addButton"),
      [weak](guint32 time) {
        if (auto self = weak.lock()) self->editorOpenerPressed(time);
      },
      [weak] {
        if (auto self = weak.lock()) self->editorOpenerPressEnded();
      });
  connectWeak(outlet("optionsButton"), "clicked", weak, [](auto& self) { self.optionsButtonDidPressed(); });
  GSimpleActionGroup* actions = g_simple_action_group_new();
  const std::pair<const char*, void (*)(ZRVMainViewController&)> entries[] = {
      {"about", [](auto& self) { self.optionAboutDidPressed(); }},
      {"preferences", [](auto& self) { self.optionPreferencesDidPressed(); }},
      {"quit", [](auto& self) { self.optionQuitDidPressed(); }},
  };
  for (const auto& [name, call] : entries) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    connectWeakAction(action, weak, call);
    g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(action));
    g_object_unref(action);
  }
  gtk_widget_insert_action_group(view_->widget(), "main", G_ACTION_GROUP(actions));
  g_object_unref(actions);
  connectWeak(view_->widget(), "map", weak, [](auto& self) {
    self.viewWillAppear();
    self.viewDidAppear();
  });
  connectWeak(view_->widget(), "unmap", weak, [](auto& self) { self.viewWillDisappear(); });

  // Every tick completes the events that fell due; the subscription ends with the timer.
  tickSubscription_ = timer_->tick()->subscribeNext([weak](const Value& value) {
    auto self = weak.lock();
    if (!self || !value.isDate()) return;
    if (!self->completeDueEvents(value.asDate()))
      ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error,
             "%{public}@ - %{public}@, completing due events did not commit", kClassName, "tick");
  });
  registerNotifications();
  updateAddFirstEventViewVisibility();
  timer_->start();
  refreshSummary();
  setupResizing();
  keepWindowOpen_ = false;
  return true;
}

void ZRVMainViewController::setupCollectionView() {
  trace("setupCollectionView");
  list_ = ZRVListView::make();
  // The list takes the place of the layout file's placeholder in the scroll view.
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(outlet("scrollView")), list_->view()->widget());
  // Whatever makes the list lower while an editor is open (a banner put over it before or after the
  // editor came, the panel's first layout, an editor opened again with the panel), the panel makes
  // room for the editor's row again.
  if (GtkAdjustment* scroll = list_->verticalAdjustment())
    g_signal_connect_data(
        scroll, "notify::page-size", G_CALLBACK(+[](GtkAdjustment*, GParamSpec*, gpointer data) {
          if (auto self = static_cast<WeakController*>(data)->lock()) self->listHeightDidChange();
        }),
        new WeakController(weakSelf()), [](gpointer data, GClosure*) { delete static_cast<WeakController*>(data); },
        GConnectFlags(0));
}

void ZRVMainViewController::registerNotifications() {
  trace("registerNotifications");
  WeakController weak = weakSelf();
  updateObserver_ = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(UIDatabaseConnectionDidUpdateNotification), databaseManager_, nullptr,
      [weak](const platform::NotificationPtr& notification) {
        if (auto self = weak.lock()) self->databaseDidUpdated(notification);
      });
  unstoredObserver_ = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(ZRVDatabaseManagerUnstoredEventDidChangeNotification), databaseManager_, nullptr,
      [weak](const platform::NotificationPtr&) {
        if (auto self = weak.lock()) self->unstoredEventDidChange();
      });
}

void ZRVMainViewController::setupResizing() {
  trace("setupResizing");
  if (auto panel = panel_.lock())
    if (GtkWidget* corner = outlet("resizingCornerImageView")) panel->installResizeCorner(corner);
}

// ---- Life cycle ----

void ZRVMainViewController::viewWillAppear() {
  trace("viewWillAppear");
  watchPanelKeys();
}

// ---- Keys and focus ----

void ZRVMainViewController::watchPanelKeys() {
  GtkWindow* panelWindow = window();
  if (!panelWindow || keysWindow_) return;
  keysWindow_ = GTK_WIDGET(panelWindow);
  g_object_add_weak_pointer(G_OBJECT(keysWindow_), reinterpret_cast<gpointer*>(&keysWindow_));
  // After the focused control and the editor's own key monitor: what they take goes no further.
  panelKeys_ = gtk_event_controller_key_new();
  using Holder = WeakController;
  g_signal_connect_data(
      panelKeys_, "key-pressed",
      G_CALLBACK(+[](GtkEventControllerKey* controller, guint keyval, guint, GdkModifierType state,
                     gpointer data) -> gboolean {
        auto self = static_cast<Holder*>(data)->lock();
        if (!self) return FALSE;
        if (keyval != GDK_KEY_Escape || (state & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SHIFT_MASK))) {
          GdkEvent* event = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(controller));
          self->noteUntakenKey(keyval, state, event ? gdk_event_get_time(event) : GDK_CURRENT_TIME);
          return FALSE;
        }
        return self->escapePressed();
      }),
      new Holder(weakSelf()), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  gtk_widget_add_controller(keysWindow_, panelKeys_);
  // Before the focused control: the keys typed while an editor is on its way (see catchKeys).
  catchKeys_ = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(catchKeys_, GTK_PHASE_CAPTURE);
  g_signal_connect_data(
      catchKeys_, "key-pressed",
      G_CALLBACK(+[](GtkEventControllerKey* controller, guint keyval, guint, GdkModifierType state,
                     gpointer data) -> gboolean {
        auto self = static_cast<Holder*>(data)->lock();
        if (!self) return FALSE;
        GdkEvent* event = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(controller));
        return self->catchKey(keyval, state, event ? gdk_event_get_time(event) : GDK_CURRENT_TIME);
      }),
      new Holder(weakSelf()), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  gtk_widget_add_controller(keysWindow_, catchKeys_);
  focusHandler_ = g_signal_connect_data(
      keysWindow_, "notify::focus-widget", G_CALLBACK(+[](GtkWindow*, GParamSpec*, gpointer data) {
        if (auto self = static_cast<Holder*>(data)->lock()) self->focusDidChange();
      }),
      new Holder(weakSelf()), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
}

bool ZRVMainViewController::escapePressed() {
  // The editor answers Escape itself.
  if (databaseManager_->isAnyEditingAddingEvent()) return false;
  for (GtkWidget* popover : {optionsPopover_, aboutPopover_, share_ ? share_->picker() : nullptr, linkMessage_}) {
    if (popover && gtk_widget_get_visible(popover)) {
      gtk_popover_popdown(GTK_POPOVER(popover));
      return true;
    }
  }
  if (keepWindowOpen()) return false;
  trace("escape");
  platform::NotificationCenter::defaultCenter()->post(std::string(ZRVCloseMainWindowNotification));
  return true;
}

// ---- Keys typed while an editor is on its way ----

void ZRVMainViewController::catchKeys() {
  if (!caughtKeys_) caughtKeys_.emplace();
  // Kept for the editor until it has the keys; should none come, the keys are let go of after a
  // while (what was caught goes to an editor open by then).
  if (catchTimeout_) g_source_remove(catchTimeout_);
  catchTimeout_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kCatchKeysLimitMs,
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<WeakController*>(data)->lock()) {
          self->catchTimeout_ = 0;
          self->releaseCaughtKeys();
        }
        return G_SOURCE_REMOVE;
      },
      new WeakController(weakSelf()), [](gpointer data) { delete static_cast<WeakController*>(data); });
}

void ZRVMainViewController::catchTyped(const std::string& text) {
  if (text.empty() || !databaseManager_->openEdit()) return;
  if (!caughtKeys_) catchKeys();
  caughtKeys_->append(text);
  if (GtkWidget* editor = openEditorView(); editor && gtk_widget_get_mapped(editor)) {
    releaseCaughtKeys();
    return;
  }
  // No key may follow to let it go (catchKey), nor a change of focus (the editor may take the keys
  // before the list shows it): it goes in once the editor is shown.
  if (caughtTextWatch_) return;
  caughtTextWatch_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer data) -> gboolean {
        auto self = static_cast<WeakController*>(data)->lock();
        if (!self) return G_SOURCE_REMOVE;
        GtkWidget* editor = self->openEditorView();
        if (self->caughtKeys_ && !(editor && gtk_widget_get_mapped(editor))) return G_SOURCE_CONTINUE;
        self->caughtTextWatch_ = 0;
        if (self->caughtKeys_) self->releaseCaughtKeys();
        return G_SOURCE_REMOVE;
      },
      new WeakController(weakSelf()), [](gpointer data) { delete static_cast<WeakController*>(data); });
}

GtkWidget* ZRVMainViewController::openEditorView() const {
  auto item = dataSource_ ? dataSource_->openEditor() : nullptr;
  return item && item->editor() && item->view() ? item->view()->widget() : nullptr;
}

bool ZRVMainViewController::editorHasKeys() const {
  GtkWidget* editor = openEditorView();
  GtkWidget* focus = keysWindow_ ? gtk_window_get_focus(GTK_WINDOW(keysWindow_)) : nullptr;
  return editor && focus && gtk_widget_is_ancestor(focus, editor);
}

bool ZRVMainViewController::catchKey(guint keyval, GdkModifierType state, guint32 time) {
  if (!caughtKeys_) return holdKeyTypedDuringClick(keyval, state, time);
  // Between the press on "+" and its click there is no edit yet: the keys are the one coming.
  bool editorThere = false;
  if (!catchingForPress_) {
    // No edit is open (it ended, or none was opened): nothing to catch for.
    if (!databaseManager_->openEdit()) {
      caughtKeys_.reset();
      return holdKeyTypedDuringClick(keyval, state, time);
    }
    if (GtkWidget* editor = openEditorView(); editor && gtk_widget_get_mapped(editor)) {
      // The editor has the keys: what was caught goes into it first, then this key.
      if (editorHasKeys()) {
        releaseCaughtKeys();
        return false;
      }
      // The key is on its way to the control that had the keys ("+", the pencil, which act on
      // Space and Return): it is caught too, and goes in after what was caught.
      editorThere = true;
    }
  }
  // Shortcuts and lone modifiers go on as they are.
  if (state & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK)) return false;
  if ((keyval >= GDK_KEY_Shift_L && keyval <= GDK_KEY_Hyper_R) || keyval == GDK_KEY_ISO_Level3_Shift) return false;
  if (keyval == GDK_KEY_BackSpace) {
    takeBackOne(*caughtKeys_);
  } else if (isReturn(keyval)) {
    // The editor's Return, once what was typed before it is in.
    caughtKeys_->push_back(kCaughtReturn);
  } else if (const gunichar character = gdk_keyval_to_unicode(keyval); character && g_unichar_isprint(character)) {
    char bytes[8] = {};
    caughtKeys_->append(bytes, g_unichar_to_utf8(character, bytes));
  }
  // Any other key (Escape, Tab) would act on what the editor replaces: it goes nowhere.
  if (editorThere) releaseCaughtKeys();
  return true;
}

bool ZRVMainViewController::holdKeyTypedDuringClick(guint keyval, GdkModifierType state, guint32 time) {
  // Typed while the primary button is down: a click under way (the window manager may hand the
  // window the click after the keys that followed it, which come with the button still down).
  if (!(state & GDK_BUTTON1_MASK) || time == GDK_CURRENT_TIME || databaseManager_->openEdit()) return false;
  if (state & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK)) return false;
  // A field keeps the keys typed at it.
  GtkWidget* focus = keysWindow_ ? gtk_window_get_focus(GTK_WINDOW(keysWindow_)) : nullptr;
  for (GtkWidget* widget = focus; widget; widget = gtk_widget_get_parent(widget))
    if (GTK_IS_EDITABLE(widget)) return false;
  // The click may be on "+" or a pencil, whose editor is owed the keys typed from its press on:
  // noted as a key no control took (editorOpenerPressed), none goes to the control that has the
  // keys, which would act on it ("+" on Space, before the press that opens the editor).
  if (ZRVTypedText(keyval, state).empty() && !isReturn(keyval)) return false;
  noteUntakenKey(keyval, state, time);
  return true;
}

void ZRVMainViewController::noteUntakenKey(guint keyval, GdkModifierType state, guint32 time) {
  if (time == GDK_CURRENT_TIME) return;
  std::string text = isReturn(keyval) && !(state & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK))
                         ? std::string(1, kCaughtReturn)
                         : ZRVTypedText(keyval, state);
  if (text.empty()) return;
  untakenKeys_.emplace_back(time, std::move(text));
  if (untakenKeys_.size() > kUntakenKeysKept) untakenKeys_.pop_front();
}

void ZRVMainViewController::editorOpenerPressed(guint32 time) {
  // Only those typed from the press on, once: the older ones were typed before it.
  const auto untaken = std::exchange(untakenKeys_, {});
  // An open editor keeps its keys until "+" acts on it (it may ask before it goes); a pencil takes
  // no press then (its row is dimmed).
  if (databaseManager_->openEdit() || catchingForPress_) return;
  // Not where the keys are in a field: they stay there.
  GtkWidget* focus = keysWindow_ ? gtk_window_get_focus(GTK_WINDOW(keysWindow_)) : nullptr;
  for (GtkWidget* widget = focus; widget; widget = gtk_widget_get_parent(widget))
    if (GTK_IS_EDITABLE(widget)) return;
  catchingForPress_ = true;
  catchKeys();
  std::string& caught = *caughtKeys_;
  for (const auto& [typed, character] : untaken) {
    if (time == GDK_CURRENT_TIME || typed < time) continue;
    if (character == "\b") {
      takeBackOne(caught);
    } else {
      caught += character;
    }
  }
}

void ZRVMainViewController::editorOpenerPressEnded() {
  if (!std::exchange(catchingForPress_, false) || !caughtKeys_) return;
  // No click came: nothing opens, and what was caught goes where the keys are (a field, should one
  // have taken them meanwhile), else nowhere, as it would have; its Returns go nowhere (they were
  // for the editor).
  std::string caught = *std::exchange(caughtKeys_, std::nullopt);
  std::erase(caught, kCaughtReturn);
  if (catchTimeout_) {
    g_source_remove(catchTimeout_);
    catchTimeout_ = 0;
  }
  GtkWidget* focus = keysWindow_ ? gtk_window_get_focus(GTK_WINDOW(keysWindow_)) : nullptr;
  GtkWidget* field = nullptr;
  for (GtkWidget* widget = focus; widget && !field; widget = gtk_widget_get_parent(widget))
    if (GTK_IS_EDITABLE(widget)) field = widget;
  if (caught.empty() || !field) return;
  int position = gtk_editable_get_position(GTK_EDITABLE(field));
  gtk_editable_insert_text(GTK_EDITABLE(field), caught.c_str(), -1, &position);
  gtk_editable_set_position(GTK_EDITABLE(field), position);
}

void ZRVMainViewController::releaseCaughtKeys() {
  catchingForPress_ = false;
  if (!caughtKeys_) return;
  std::string caught = *std::exchange(caughtKeys_, std::nullopt);
  // Up to the first Return; the editor has its Return once the text is in (returnCaughtKeys), and
  // then what follows.
  std::optional<std::string> afterReturn;
  if (const auto at = caught.find(kCaughtReturn); at != std::string::npos) {
    afterReturn = caught.substr(at + 1);
    caught.resize(at);
  }
  if (catchTimeout_) {
    g_source_remove(catchTimeout_);
    catchTimeout_ = 0;
  }
  auto item = dataSource_ ? dataSource_->openEditor() : nullptr;
  if (!item || !item->editor()) return;
  if (afterReturn) returnCaughtKeys(std::move(*afterReturn));
  if (caught.empty()) return;
  GtkWidget* editor = item->view()->widget();
  GtkWidget* focus = keysWindow_ ? gtk_window_get_focus(GTK_WINDOW(keysWindow_)) : nullptr;
  // Into the field that has the keys, where its caret is; else at the end of the name.
  GtkWidget* field = nullptr;
  for (GtkWidget* widget = focus; widget && widget != editor; widget = gtk_widget_get_parent(widget))
    if (GTK_IS_EDITABLE(widget)) field = widget;
  // The control that had the keys before the editor was hidden a moment takes them back.
  if (!field && editorKeys_ && GTK_IS_EDITABLE(editorKeys_) && gtk_widget_is_ancestor(editorKeys_, editor)) {
    field = editorKeys_;
    giveEditorKeysBack();
  }
  if (!field) {
    item->editor()->giveKeysToName();
    field = item->editor()->outlet("eventNameTextField");
  }
  if (!field) return;
  int position = gtk_editable_get_position(GTK_EDITABLE(field));
  gtk_editable_insert_text(GTK_EDITABLE(field), caught.c_str(), -1, &position);
  gtk_editable_set_position(GTK_EDITABLE(field), position);
}

void ZRVMainViewController::returnCaughtKeys(std::string after) {
  // Soon, as the keys typed since are not handled yet (GTK handles them at a lower priority): the
  // save a Return makes does not run in the middle of whatever let the keys go (a change of focus).
  struct Return {
    WeakController controller;
    std::string after;
  };
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto& typed = *static_cast<Return*>(data);
        auto self = typed.controller.lock();
        auto item = self && self->dataSource_ ? self->dataSource_->openEditor() : nullptr;
        // The editor went meanwhile: nothing is there to take the Return, nor the keys after it.
        if (!item || !item->editor()) return G_SOURCE_REMOVE;
        const auto edit = self->databaseManager_->openEdit();
        // Where the editor takes no Return (a copy that cannot be saved), it would have gone to the
        // field, which does nothing with it.
        static_cast<void>(item->editor()->returnPressed());
        // The keys typed after the Return go into the editor should it stay; a saved one has gone,
        // and they were typed at nothing.
        if (typed.after.empty() || !edit || self->databaseManager_->openEdit() != edit) return G_SOURCE_REMOVE;
        if (!self->caughtKeys_) self->catchKeys();
        self->caughtKeys_->insert(0, typed.after);
        self->releaseCaughtKeys();
        return G_SOURCE_REMOVE;
      },
      new Return{weakSelf(), std::move(after)}, [](gpointer data) { delete static_cast<Return*>(data); });
}

void ZRVMainViewController::focusDidChange() {
  GtkWidget* focus = keysWindow_ ? gtk_window_get_focus(GTK_WINDOW(keysWindow_)) : nullptr;
  // The editor on its way is there (it takes the keys as it comes): what was typed meanwhile goes
  // into it.
  if (caughtKeys_)
    if (GtkWidget* editor = openEditorView(); editor && gtk_widget_get_mapped(editor)) releaseCaughtKeys();
  ZRVMainCollectionViewItemPtr item;
  if (focus) {
    for (const auto& visible : list_->visibleItems()) {
      auto candidate = std::dynamic_pointer_cast<ZRVMainCollectionViewItem>(visible);
      if (candidate && candidate->view() && gtk_widget_is_ancestor(focus, candidate->view()->widget())) {
        item = candidate;
        break;
      }
    }
  }
  // An item's buttons show while the focus is on them, as while the pointer is over the item.
  auto previous = focusedItem_.lock();
  if (previous && previous != item && previous->view() &&
      !(gtk_widget_get_state_flags(previous->view()->widget()) & GTK_STATE_FLAG_PRELIGHT))
    previous->extraControlsShow(false, true);
  focusedItem_ = item;
  if (!item) return;
  if (item != previous) item->extraControlsShow(true, false);
  // The list scrolls to show the item, or the focused control where the item is taller than it.
  GtkWidget* scrollView = outlet("scrollView");
  GtkAdjustment* scroll = list_->verticalAdjustment();
  graphene_rect_t shown;
  if (!scrollView || !scroll || !gtk_widget_compute_bounds(item->view()->widget(), scrollView, &shown)) return;
  const double height = gtk_widget_get_height(scrollView);
  if (shown.size.height > height && !gtk_widget_compute_bounds(focus, scrollView, &shown)) return;
  double value = gtk_adjustment_get_value(scroll);
  if (shown.origin.y < 0 || shown.size.height > height)
    value += shown.origin.y;
  else if (shown.origin.y + shown.size.height > height)
    value += shown.origin.y + shown.size.height - height;
  gtk_adjustment_set_value(scroll, value);
}

void ZRVMainViewController::viewDidAppear() {
  trace("viewDidAppear");
  requestReviewIfPossible();
}

void ZRVMainViewController::viewWillDisappear() {
  trace("viewWillDisappear");
  timer_->stop();
}

// ---- Ticks ----

bool ZRVMainViewController::completeDueEvents(platform::Date tick) {
  const platform::Date limit = DateUtilities::dateByAddingSeconds(tick, 1);
  return databaseManager_->backgroundDatabaseConnection()->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& transaction) {
        auto view = std::dynamic_pointer_cast<DizEvozidizViewTransaction>(transaction.ext(ZRVEventsViewName));
        if (!view) return;
        std::vector<std::shared_ptr<ZRVEvent>> due;
        view->enumerateKeysAndObjectsInGroup(
            std::string(ZRVEventsActiveGroup), 0, std::nullopt, nullptr,
            [&](const std::string&, const std::string&, const Value& object, std::uint64_t, bool&) {
              auto event = object.as<ZRVEvent>();
              if (!event || event->state() != ZRVEventStateActive || !event->date() || !event->uuid()) return;
              if (!DateUtilities::isEarlierThanDate(*event->date(), limit)) return;
              auto copy = std::static_pointer_cast<ZRVEvent>(event->copy());
              copy->setState(ZRVEventStateComplete);
              due.push_back(std::move(copy));
            });
        for (const auto& event : due) transaction.setObject(Value(event), *event->uuid(), ZRVEventsCollection);
      });
}

// ---- Database updates ----

void ZRVMainViewController::noteEditorKeys() {
  GtkWidget* focus = keysWindow_ ? gtk_window_get_focus(GTK_WINDOW(keysWindow_)) : nullptr;
  GtkWidget* editor = openEditorView();
  const auto& open = databaseManager_->openEdit();
  if (!focus || !editor || !open || !(focus == editor || gtk_widget_is_ancestor(focus, editor))) return;
  if (editorKeys_) {
    if (editorKeysMapped_) g_signal_handler_disconnect(editorKeys_, std::exchange(editorKeysMapped_, 0));
    g_object_remove_weak_pointer(G_OBJECT(editorKeys_), reinterpret_cast<gpointer*>(&editorKeys_));
  }
  editorKeys_ = focus;
  g_object_add_weak_pointer(G_OBJECT(editorKeys_), reinterpret_cast<gpointer*>(&editorKeys_));
  editorKeysEdit_ = open->uuid();
}

void ZRVMainViewController::giveEditorKeysBack() {
  if (!editorKeys_) return;
  const auto& open = databaseManager_->openEdit();
  GtkWidget* editor = openEditorView();
  const bool sameEdit = open && open->uuid() == editorKeysEdit_;
  // Not shown again yet (its row comes with the event the store did not take, its item at the list's
  // next layout): once it is.
  if (sameEdit && (!editor || !gtk_widget_get_mapped(editorKeys_) || !gtk_widget_is_ancestor(editorKeys_, editor))) {
    if (!editorKeysMapped_)
      editorKeysMapped_ = g_signal_connect_data(
          editorKeys_, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            if (auto self = static_cast<WeakController*>(data)->lock()) self->giveEditorKeysBack();
          }),
          new WeakController(weakSelf()), [](gpointer data, GClosure*) { delete static_cast<WeakController*>(data); },
          G_CONNECT_AFTER);
    return;
  }
  GtkWidget* widget = editorKeys_;
  if (editorKeysMapped_) g_signal_handler_disconnect(editorKeys_, std::exchange(editorKeysMapped_, 0));
  g_object_remove_weak_pointer(G_OBJECT(editorKeys_), reinterpret_cast<gpointer*>(&editorKeys_));
  editorKeys_ = nullptr;
  if (!sameEdit) return;
  GtkWidget* focus = keysWindow_ ? gtk_window_get_focus(GTK_WINDOW(keysWindow_)) : nullptr;
  if (focus == widget) return;
  // Where its caret was, nothing selected.
  if (GTK_IS_TEXT(widget))
    gtk_text_grab_focus_without_selecting(GTK_TEXT(widget));
  else
    gtk_widget_grab_focus(widget);
}

void ZRVMainViewController::databaseDidUpdated(const platform::NotificationPtr& notification) {
  // The open editor's row may go for a moment (its event no longer stored so): it comes back with
  // the keys where they were.
  noteEditorKeys();
  struct KeysBack {
    ZRVMainViewController* self;
    ~KeysBack() { self->giveEditorKeysBack(); }
  } keysBack{this};
  std::vector<platform::NotificationPtr> notifications;
  if (notification)
    for (const Value& v : notification->userInfo()[UIDatabaseConnectionChangeNotificationsKey].asArray())
      if (auto n = v.as<platform::Notification>()) notifications.push_back(std::move(n));
  DizEvozidizViewMappings& mappings = dataSource_->mappings();
  const auto& connection = databaseManager_->mainDatabaseConnection();
  // A change of unknown content (another data file put in place, another process's commits): the
  // list is read again whole. So are changes that do not follow on from the list's last update
  // (commits the notifications do not describe): the view could not say what changed.
  const bool external =
      std::any_of(notifications.begin(), notifications.end(),
                  [](const platform::NotificationPtr& n) {
                    return n->userInfo()["modifiedExternally"].isBool() && n->userInfo()["modifiedExternally"].asBool();
                  }) ||
      (!notifications.empty() && mappings.snapshotOfLastUpdate() != DizViewMappingsNeverUpdated &&
       notifications.front()->userInfo()["snapshot"].asUInt64() != mappings.snapshotOfLastUpdate() + 1);
  if (external) {
    connection->readWithBlock(
        [&](DizEvozidizReadTransaction& transaction) { mappings.updateWithTransaction(transaction); });
    // The open edit the new file does not hold is shown with it: its editor goes straight back to
    // its row, keeping the keys.
    static_cast<void>(dataSource_->takeUnstoredEvent());
    list_->reloadData();
    updateAddFirstEventViewVisibility();
    // An edit carried into the new file as a new event has an editor of its own: in sight.
    scrollNewEditorToVisible();
    refreshSummary();
    return;
  }
  auto viewConnection = std::dynamic_pointer_cast<DizEvozidizViewConnection>(connection->ext(mappings.view()));
  if (!viewConnection || notifications.empty() || !viewConnection->hasChangesForNotifications(notifications)) {
    connection->readWithBlock(
        [&](DizEvozidizReadTransaction& transaction) { mappings.updateWithTransaction(transaction); });
    return;
  }
  std::vector<DizEvozidizViewSectionChangePtr> sectionChanges;
  std::vector<DizEvozidizViewRowChangePtr> rowChanges;
  viewConnection->getSectionChanges(&sectionChanges, &rowChanges, notifications, &mappings);
  updateAddFirstEventViewVisibility();

  // (The rows of the active section sit one lower while a new event the store did not take is shown
  // above them: it does not change meanwhile.)
  auto indexPath = [&](const std::optional<DizIndexPath>& ip) {
    return dataSource_->listIndexPath(ip->section, ip->row);
  };
  WeakController weak = weakSelf();
  list_->performBatchUpdates(
      [&](ZRVListBatch& batch) {
        for (const auto& change : sectionChanges) {
          if (change->type() == DizViewChangeInsert) batch.insertSection(change->index());
          if (change->type() == DizViewChangeDelete) batch.deleteSection(change->index());
        }
        for (const auto& change : rowChanges) {
          switch (change->type()) {
            case DizViewChangeInsert:
              if (change->newIndexPath()) batch.insertItem(indexPath(change->newIndexPath()));
              break;
            case DizViewChangeDelete:
              if (change->indexPath()) batch.deleteItem(indexPath(change->indexPath()));
              break;
            case DizViewChangeMove:
              if (change->indexPath() && change->newIndexPath())
                batch.moveItem(indexPath(change->indexPath()), indexPath(change->newIndexPath()));
              break;
            case DizViewChangeUpdate:
              if (change->indexPath()) batch.reloadItem(indexPath(change->indexPath()));
              break;
            default:
              break;
          }
        }
      },
      [weak, rowChanges](bool) {
        if (auto self = weak.lock()) self->countSignificantEvents(rowChanges);
      });
  // An edit that ended in a row that does not read (a damaged page: its event saved into a row of
  // its own) changes nothing the view tells of there: its editor's row is asked for again.
  if (const std::optional<ZRVIndexPath> editor = editorRow();
      editor && dataSource_->itemIdentifierForIndexPath(*editor) != ZRVMainEditItemIdentifier)
    list_->performBatchUpdates([&](ZRVListBatch& batch) { batch.reloadItem(*editor); });

  const bool dimmed = databaseManager_->isAnyEditingAddingEvent();
  for (const auto& item : list_->visibleItems()) {
    auto eventItem = std::dynamic_pointer_cast<ZRVMainCollectionViewItem>(item);
    if (eventItem && eventItem->couldBeDimmed()) eventItem->setDimmed(dimmed, true);
  }
  scrollNewEditorToVisible();
  refreshSummary();
}

void ZRVMainViewController::unstoredEventDidChange() {
  if (!editorKeys_) noteEditorKeys();
  struct KeysBack {
    ZRVMainViewController* self;
    ~KeysBack() { self->giveEditorKeysBack(); }
  } keysBack{this};
  const ZRVMainViewDataSource::UnstoredChange change = dataSource_->takeUnstoredEvent();
  if (change.deleted.empty() && change.reloaded.empty() && change.inserted.empty()) return;
  trace("unstoredEventDidChange");
  list_->performBatchUpdates([&](ZRVListBatch& batch) {
    for (const ZRVIndexPath& at : change.deleted) batch.deleteItem(at);
    for (const ZRVIndexPath& at : change.reloaded) batch.reloadItem(at);
    for (const ZRVIndexPath& at : change.inserted) batch.insertItem(at);
  });
  updateAddFirstEventViewVisibility();
  const bool dimmed = databaseManager_->isAnyEditingAddingEvent();
  for (const auto& item : list_->visibleItems()) {
    auto eventItem = std::dynamic_pointer_cast<ZRVMainCollectionViewItem>(item);
    if (eventItem && eventItem->couldBeDimmed()) eventItem->setDimmed(dimmed, true);
  }
  scrollNewEditorToVisible();
}

void ZRVMainViewController::scrollNewEditorToVisible() {
  // Once per editor: a later update (a tick completing an event) leaves the user's scrolling alone.
  std::optional<ZRVIndexPath> editor;
  for (std::size_t s = 0; s < list_->numberOfSections() && !editor; ++s)
    for (std::size_t i = 0; i < list_->numberOfItemsInSection(s); ++i)
      if (list_->identifierAt({s, i}) == ZRVMainEditItemIdentifier) {
        editor = ZRVIndexPath{s, i};
        break;
      }
  // "+"'s tooltip hangs over the list's first row, where a new editor opens: none while one is open.
  if (GtkWidget* add = outlet("addButton")) gtk_widget_set_has_tooltip(add, !editor);
  if (!editor) {
    if (shownEditorKey_) focusAfterEditorClosed();
    shownEditorKey_.reset();
    // Back to the user's size once no editor is open.
    if (auto panel = panel_.lock()) panel->endGrowing();
    return;
  }
  auto event = dataSource_->eventAtIndexPath(*editor);
  const std::string key = event ? event->uuid().value_or("") : "";
  if (shownEditorKey_ == key) return;
  shownEditorKey_ = key;
  fitPanelToEditor();
  list_->scrollItemToVisible(*editor);
}

void ZRVMainViewController::focusAfterEditorClosed() {
  GtkWindow* panelWindow = window();
  if (!panelWindow) return;
  // An edit still open is the person's: its editor comes back to its row, and the keys stay.
  if (databaseManager_->openEdit()) return;
  // A focus that was in the editor went with it (or is in its row fading out): "+" takes it.
  GtkWidget* focus = gtk_window_get_focus(panelWindow);
  bool gone = !focus;
  if (focus && gtk_widget_is_ancestor(focus, list_->view()->widget())) {
    gone = true;
    for (const auto& item : list_->visibleItems())
      if (item->view() && gtk_widget_is_ancestor(focus, item->view()->widget())) gone = false;
  }
  if (gone) gtk_widget_grab_focus(outlet("addButton"));
}

std::optional<ZRVIndexPath> ZRVMainViewController::editorRow() const {
  for (std::size_t s = 0; s < list_->numberOfSections(); ++s)
    for (std::size_t i = 0; i < list_->numberOfItemsInSection(s); ++i)
      if (list_->identifierAt({s, i}) == ZRVMainEditItemIdentifier) return ZRVIndexPath{s, i};
  return std::nullopt;
}

void ZRVMainViewController::listHeightDidChange() {
  // (Told while GTK lays the list out: the panel is resized once that is done.)
  if (fitPending_ || !editorRow()) return;
  fitPending_ = true;
  WeakController weak = weakSelf();
  platform::DispatchQueue::main()->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->fitPending_ = false;
    const auto row = self->editorRow();
    GtkWidget* scrollView = self->outlet("scrollView");
    if (row && scrollView && gtk_widget_get_height(scrollView) < self->list_->heightAt(*row)) self->fitPanelToEditor();
  });
}

void ZRVMainViewController::fitPanelToEditor() {
  auto panel = panel_.lock();
  GtkWidget* scrollView = outlet("scrollView");
  if (!panel || !scrollView) return;
  const double listHeight = gtk_widget_get_height(scrollView);
  const double panelHeight = gtk_widget_get_height(panel->window());
  // (Not laid out yet: the list's first height calls again.)
  if (listHeight <= 0 || panelHeight <= 0) return;
  // The panel around a list as high as the editor's row.
  const std::optional<ZRVIndexPath> row = editorRow();
  const double rowHeight = row ? list_->heightAt(*row) : ZRVMainEditCollectionViewItem::height().value_or(0);
  panel->growToFit(panelHeight - listHeight + rowHeight);
  if (listHeight >= rowHeight) return;
  // Once the list has its new height, the editor is scrolled into it again (a screen too short
  // for the whole row ends the wait too).
  struct Wait {
    WeakController controller;
    double rowHeight;
    int frames = 0;
  };
  gtk_widget_add_tick_callback(
      scrollView,
      [](GtkWidget* list, GdkFrameClock*, gpointer data) -> gboolean {
        auto* wait = static_cast<Wait*>(data);
        auto self = wait->controller.lock();
        if (!self) return G_SOURCE_REMOVE;
        if (gtk_widget_get_height(list) < wait->rowHeight && ++wait->frames < kFitFrames) return G_SOURCE_CONTINUE;
        for (std::size_t s = 0; s < self->list_->numberOfSections(); ++s)
          for (std::size_t i = 0; i < self->list_->numberOfItemsInSection(s); ++i)
            if (self->list_->identifierAt({s, i}) == ZRVMainEditItemIdentifier) {
              self->list_->scrollItemToVisible({s, i});
              return G_SOURCE_REMOVE;
            }
        return G_SOURCE_REMOVE;
      },
      new Wait{weakSelf(), rowHeight}, [](gpointer data) { delete static_cast<Wait*>(data); });
}

void ZRVMainViewController::noticesDidChange() {
  updateAddFirstEventViewVisibility();
  GtkWidget* notices = outlet("noticesView");
  if (!notices || !editorRow()) return;
  // Once the panel has been laid out with the banner (the frame after the next).
  struct Wait {
    WeakController controller;
    int frames = 0;
  };
  gtk_widget_add_tick_callback(
      notices,
      [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
        auto* wait = static_cast<Wait*>(data);
        if (++wait->frames < 2) return G_SOURCE_CONTINUE;
        if (auto self = wait->controller.lock(); self && self->editorRow()) self->fitPanelToEditor();
        return G_SOURCE_REMOVE;
      },
      new Wait{weakSelf()}, [](gpointer data) { delete static_cast<Wait*>(data); });
}

void ZRVMainViewController::countSignificantEvents(const std::vector<DizEvozidizViewRowChangePtr>& rowChanges) {
  if (!reviewManager_) return;
  for (const auto& change : rowChanges) {
    if (change->type() != DizViewChangeMove || !change->collectionKey()) continue;
    std::shared_ptr<ZRVEvent> event;
    databaseManager_->backgroundDatabaseConnection()->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
      event = transaction.objectForKey(change->collectionKey()->key(), change->collectionKey()->collection())
                  .as<ZRVEvent>();
    });
    if (!event || event->state() != ZRVEventStateActive) continue;
    WeakController weak = weakSelf();
    platform::OperationQueue::mainQueue()->addOperationWithBlock([weak] {
      auto self = weak.lock();
      if (!self) return;
      if (!self->reviewManager_->userDidSignificantEvent())
        ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error,
               "%{public}@ - %{public}@, the significant event was not stored", kClassName, "countSignificantEvents");
      self->requestReviewIfPossible();
    });
  }
}

void ZRVMainViewController::updateAddFirstEventViewVisibility() {
  std::uint64_t count = 0;
  databaseManager_->mainDatabaseConnection()->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    if (auto view = std::dynamic_pointer_cast<DizEvozidizViewTransaction>(transaction.ext(ZRVEventsViewName)))
      count = view->numberOfItemsInAllGroups();
  });
  if (databaseManager_->unstoredEvent()) ++count;
  // (Not over a notice's banner: the hint lies in the middle of the panel, where the banner's text
  // may be.)
  GtkWidget* notices = outlet("noticesView");
  const bool banner = notices && gtk_widget_get_first_child(notices);
  if (GtkWidget* hint = outlet("addFirstEventImageView")) gtk_widget_set_visible(hint, count == 0 && !banner);
}

void ZRVMainViewController::refreshSummary() {
  WeakController weak = weakSelf();
  databaseManager_->eventsSummaryWithBlock([weak](const std::shared_ptr<ZRVEventsSummary>& summary) {
    auto self = weak.lock();
    if (self && self->summaryView_ && summary) self->summaryView_->updateWithSummary(*summary);
  });
}

// ---- The open editor's draft ----

bool ZRVMainViewController::keepEditorDraft() {
  auto item = dataSource_ ? dataSource_->openEditor() : nullptr;
  // Whatever it holds, changed since it was last kept or not.
  return !item || !item->editor() || item->editor()->keepDraftNow(true);
}

// ---- Buttons and menu ----

void ZRVMainViewController::addButtonDidPressed() {
  trace("addButtonDidPressed:");
  // The click has come: what was caught from its press is the editor's it opens (addEvent goes on
  // catching).
  catchingForPress_ = false;
  // The store drops the open edit for the new event: an editor holding changes asks first, and only
  // its "Ok" adds.
  if (auto editor = dataSource_->openEditor(); editor && editor->editor()) {
    WeakController weak = weakSelf();
    if (editor->editor()->askBeforeDropping([weak](ZRVMainEditEventController& dropped) {
          if (auto self = weak.lock()) {
            self->addEvent();
            // Typed as Ok was clicked: the first keys for the new editor, or for the one that stays
            // (as typed with Cancel).
            self->catchTyped(dropped.keysTypedWithAnswer());
          }
        }))
      return;
  }
  addEvent();
}

void ZRVMainViewController::addEvent() {
  // The editor opens under the pointer resting on "+": its tooltip stays away (see
  // scrollNewEditorToVisible).
  gtk_widget_set_has_tooltip(outlet("addButton"), FALSE);
  // What is typed before the editor has the keys goes into it.
  catchKeys();
  auto open = dataSource_->openEditor();
  platform::ErrorPtr refusal;
  if (!databaseManager_->addEvent(std::nullopt, &refusal)) {
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@, the new event was not stored",
           kClassName, "addButtonDidPressed:");
    editorStayed(open, refusal);
    // Its editor may be open all the same (the event the store did not take).
    gtk_widget_set_has_tooltip(outlet("addButton"), !databaseManager_->isAnyEditingAddingEvent());
  }
}

void ZRVMainViewController::editorStayed(const std::shared_ptr<ZRVMainEditCollectionViewItem>& open,
                                         const platform::ErrorPtr& refusal) {
  const auto& edit = databaseManager_->openEdit();
  auto* editor = open ? open->editor().get() : nullptr;
  if (!edit || !editor || !editor->event() || editor->event()->uuid() != edit->uuid()) return;
  // The store kept the edit it was to drop: the editor stays, alone, says why, and keeps what it
  // holds again (later than the drop's mark, which the next start would otherwise hold it to).
  editor->sayRefused(refusal);
  if (!keepEditorDraft()) g_warning("The editor's draft was not kept");
}

void ZRVMainViewController::optionsButtonDidPressed() {
  trace("optionsButtonDidPressed:");
  GtkWidget* button = outlet("optionsButton");
  GObject* model = gtk_builder_get_object(builder_, "optionsMenu");
  if (!button || !model) return;
  // The keys' place before the menu took them: the button takes no focus on a click, and an item
  // chosen in the menu (Preferences) gives the keys back there once it is done.
  focusBeforeMenu_ = ZRVFocusReturn(window(), button);
  if (!optionsPopover_) {
    optionsPopover_ = gtk_popover_menu_new_from_model(G_MENU_MODEL(model));
    ZRVAttachPopover(optionsPopover_, button);
    gtk_popover_set_position(GTK_POPOVER(optionsPopover_), GTK_POS_BOTTOM);
  }
  gtk_popover_popup(GTK_POPOVER(optionsPopover_));
}

void ZRVMainViewController::optionAboutDidPressed() {
  trace("optionAboutDidPressed:");
  GtkWidget* anchor = outlet("aboutPopoverReferenceView");
  if (!anchor) return;
  if (!aboutPopover_) {
    about_ = ZRVAboutViewController::create(openURL_);
    if (!about_) return;
    aboutPopover_ = gtk_popover_new();
    gtk_popover_set_child(GTK_POPOVER(aboutPopover_), about_->view());
    gtk_popover_set_autohide(GTK_POPOVER(aboutPopover_), true);
    gtk_popover_set_position(GTK_POPOVER(aboutPopover_), GTK_POS_BOTTOM);
    ZRVAttachPopover(aboutPopover_, anchor);
    // Closed (Escape, a click elsewhere), it gives the keys back where they were: GTK would move
    // them on from its anchor, which takes none, into the first field with all its text selected.
    connectWeak(aboutPopover_, "closed", weakSelf(),
                [](auto& self) { std::exchange(self.focusBeforeAbout_, ZRVFocusReturn()).restore(false); });
  }
  // Where the keys were before the options menu opened About (the menu itself has them now).
  focusBeforeAbout_ = focusBeforeMenu_ ? *std::exchange(focusBeforeMenu_, std::nullopt)
                                       : ZRVFocusReturn(window(), outlet("optionsButton"));
  gtk_popover_popup(GTK_POPOVER(aboutPopover_));
}

void ZRVMainViewController::optionPreferencesDidPressed() {
  trace("optionPreferencesDidPressed:");
  if (preferencesWindow_) {
    gtk_window_present(GTK_WINDOW(preferencesWindow_));
    return;
  }
  WeakController weak = weakSelf();
  preferences_ = ZRVPreferencesViewController::create(
      databaseManager_, [weak](ZRVPreferencesViewController&, ZRVPreferencesViewController::Outcome outcome) {
        auto self = weak.lock();
        if (!self) return;
        trace(outcome == ZRVPreferencesViewController::Outcome::Accepted ? "preferencesViewControllerDidAccept:"
                                                                         : "preferencesViewControllerDidCancel:");
        self->preferencesDidFinish();
      });
  if (!preferences_) return;
  // Where the keys go back to once the sheet has gone: the control that had them before the options
  // menu opened the sheet (the menu itself has them now), else the options button.
  focusBeforePreferences_ = focusBeforeMenu_ ? *std::exchange(focusBeforeMenu_, std::nullopt)
                                             : ZRVFocusReturn(window(), outlet("optionsButton"));
  // A sheet over the panel: modal, undecorated, attached to the panel's window.
  preferencesWindow_ = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(preferencesWindow_), std::string(ZRVPreferencesWindowTitle).c_str());
  gtk_window_set_decorated(GTK_WINDOW(preferencesWindow_), false);
  gtk_window_set_modal(GTK_WINDOW(preferencesWindow_), true);
  if (GtkWindow* parent = window()) gtk_window_set_transient_for(GTK_WINDOW(preferencesWindow_), parent);
  gtk_window_set_child(GTK_WINDOW(preferencesWindow_), preferences_->view());
  // Escape in the sheet is its Cancel.
  GtkEventController* keys = gtk_event_controller_key_new();
  g_signal_connect_data(
      keys, "key-pressed",
      G_CALLBACK(+[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType, gpointer data) -> gboolean {
        if (keyval != GDK_KEY_Escape) return FALSE;
        auto self = static_cast<WeakController*>(data)->lock();
        if (self && self->preferences_) self->preferences_->cancelButtonDidPressed();
        return TRUE;
      }),
      new WeakController(weak), [](gpointer data, GClosure*) { delete static_cast<WeakController*>(data); },
      GConnectFlags(0));
  gtk_widget_add_controller(preferencesWindow_, keys);
  // Closed by the window manager (Alt+F4): Cancel too.
  g_signal_connect_data(
      preferencesWindow_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
        auto self = static_cast<WeakController*>(data)->lock();
        if (self && self->preferences_) self->preferences_->cancelButtonDidPressed();
        return TRUE;
      }),
      new WeakController(weak), [](gpointer data, GClosure*) { delete static_cast<WeakController*>(data); },
      GConnectFlags(0));
  keepWindowOpen_ = true;
  gtk_window_present(GTK_WINDOW(preferencesWindow_));
}

void ZRVMainViewController::preferencesDidFinish() {
  if (GtkWidget* window = std::exchange(preferencesWindow_, nullptr)) gtk_window_destroy(GTK_WINDOW(window));
  // The controller may still be running its own handler: let it go afterwards.
  if (auto preferences = std::exchange(preferences_, nullptr)) platform::DispatchQueue::main()->async([preferences] {});
  keepWindowOpen_ = false;
  std::exchange(focusBeforePreferences_, ZRVFocusReturn()).restore();
}

void ZRVMainViewController::optionQuitDidPressed() {
  trace("optionQuitDidPressed:");
  if (quit_) {
    quit_();
  } else if (GApplication* application = g_application_get_default()) {
    g_application_quit(application);
  }
}

// ---- Items ----

void ZRVMainViewController::mainCollectionViewItemDidActionType(ZRVMainCollectionViewItem& item, std::uint64_t action) {
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Info, "%{public}@ - %{public}@, item: %{public}@, action: %{public}@",
         kClassName, "mainCollectionViewItem:didActionType:", item.description(), std::to_string(action));
  auto indexPath = list_->indexPathForItem(item);
  auto event = indexPath ? dataSource_->eventAtIndexPath(*indexPath) : nullptr;
  if (!event) return;
  bool stored = true;
  switch (action) {
    case ZRVMainCollectionViewItemActionEdit:
      editEvent(*event);
      return;
    case ZRVMainCollectionViewItemActionOpenLink:
      if (event->link() && openURL_ && !openURL_(*event->link())) sayAtLinkButton(item, kNoBrowserText);
      return;
    case ZRVMainCollectionViewItemActionArchive:
      stored = databaseManager_->setState(ZRVEventStateArchived, *event);
      break;
    case ZRVMainCollectionViewItemActionDelete:
      stored = databaseManager_->deleteEvent(*event);
      break;
    case ZRVMainCollectionViewItemActionShare:
      share_->shareEvent(*event);
      return;
    default:
      return;
  }
  if (!stored)
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error,
           "%{public}@ - %{public}@, the action %{public}@ did not reach the store", kClassName,
           "mainCollectionViewItem:didActionType:", std::to_string(action));
}

void ZRVMainViewController::mainCollectionViewItemDidPressButtonForAction(ZRVMainCollectionViewItem&,
                                                                          std::uint64_t action, guint32 time) {
  if (action == ZRVMainCollectionViewItemActionEdit) editorOpenerPressed(time);
}

void ZRVMainViewController::mainCollectionViewItemPressDidEnd(ZRVMainCollectionViewItem&, std::uint64_t action) {
  if (action == ZRVMainCollectionViewItemActionEdit) editorOpenerPressEnded();
}

void ZRVMainViewController::mainCollectionViewItemDidChangeHeight(ZRVMainCollectionViewItem& item) {
  auto indexPath = list_->indexPathForItem(item);
  if (!indexPath || list_->heightAt(*indexPath) == dataSource_->itemHeightForIndexPath(*indexPath)) return;
  // The row takes its new height (the rows below slide), and the panel grows to show it whole.
  auto shownBefore = [&] {
    auto frame = list_->frameForItem(*indexPath);
    GtkAdjustment* scroll = list_->verticalAdjustment();
    if (!frame || !scroll) return false;
    const double top = gtk_adjustment_get_value(scroll);
    return frame->origin.y < top + gtk_adjustment_get_page_size(scroll) && frame->origin.y + frame->size.height > top;
  }();
  list_->performBatchUpdates([&](ZRVListBatch& batch) { batch.reloadItem(*indexPath); });
  fitPanelToEditor();
  // An editor in sight stays whole in sight; one the user scrolled away stays away.
  if (shownBefore) list_->scrollItemToVisible(*indexPath);
}

ZRVMainCollectionViewItemPtr ZRVMainViewController::itemForEvent(const ZRVEvent& event) const {
  auto indexPath = dataSource_->indexPathForEvent(event);
  return indexPath ? std::dynamic_pointer_cast<ZRVMainCollectionViewItem>(list_->itemAtIndexPath(*indexPath)) : nullptr;
}

void ZRVMainViewController::sayAtLinkButton(ZRVMainCollectionViewItem& item, std::string_view text) {
  GtkWidget* button = item.outlet("linkButton");
  if (!button || !view_) return;
  if (!linkMessage_) {
    linkMessage_ = gtk_popover_new();
    gtk_widget_set_name(linkMessage_, "linkMessage");
    gtk_popover_set_position(GTK_POPOVER(linkMessage_), GTK_POS_BOTTOM);
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 28);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_popover_set_child(GTK_POPOVER(linkMessage_), label);
    ZRVAttachPopover(linkMessage_, view_->widget());
  }
  gtk_label_set_text(GTK_LABEL(gtk_popover_get_child(GTK_POPOVER(linkMessage_))), std::string(text).c_str());
  // Pointing at the link button, in the view (the list may recycle the item meanwhile).
  ZRVPointPopoverAt(linkMessage_, button);
  gtk_popover_popup(GTK_POPOVER(linkMessage_));
}

void ZRVMainViewController::editEvent(const ZRVEvent& event) {
  // The pencil's click has come: what was caught from its press is the editor's it opens (caught on
  // until the editor has the keys).
  catchingForPress_ = false;
  catchKeys();
  auto open = dataSource_->openEditor();
  platform::ErrorPtr refusal;
  if (!databaseManager_->editEvent(event, &refusal)) {
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@, the edit of the event was not stored",
           kClassName, "editEvent");
    editorStayed(open, refusal);
  }
}

// ---- Review ----

void ZRVMainViewController::requestReviewIfPossible() {
  // One panel at a time: not while one is shown or about to be.
  if (!reviewManager_ || reviewPending_ || reviewPanel_ || ZRVReviewViewController::isAnyShown()) return;
  if (!reviewManager_->reviewRequestConditionsHaveBeenMet()) return;
  reviewPending_ = true;
  WeakController weak = weakSelf();
  platform::DispatchQueue::main()->after(kReviewDelay, [weak] {
    if (auto self = weak.lock()) {
      self->reviewPending_ = false;
      self->presentReviewPanel();
    }
  });
}

void ZRVMainViewController::presentReviewPanel() {
  if (reviewPanel_ || ZRVReviewViewController::isAnyShown() || !window()) return;
  WeakController weak = weakSelf();
  reviewPanel_ = ZRVReviewViewController::present(window(), [weak](ZRVReviewViewController&, ZRVReviewAction action) {
    if (auto self = weak.lock()) self->reviewControllerDidAction(action);
  });
  if (!reviewPanel_) return;
  // The panel's content is dimmed while the review panel is up.
  auto dim = ZRVView::make();
  dim->setBackgroundColor(ZRVStyleKit::mainDimmedColor());
  dim->setUserInteractionEnabled(false);
  if (GTK_IS_OVERLAY(view_->widget())) gtk_overlay_add_overlay(GTK_OVERLAY(view_->widget()), dim->widget());
  reviewDimmView_ = dim->view();
}

void ZRVMainViewController::reviewControllerDidAction(ZRVReviewAction action) {
  if (auto dim = std::exchange(reviewDimmView_, nullptr))
    if (GTK_IS_OVERLAY(view_->widget())) gtk_overlay_remove_overlay(GTK_OVERLAY(view_->widget()), dim->widget());
  // The panel closes itself after telling us.
  if (auto panel = std::exchange(reviewPanel_, nullptr)) platform::DispatchQueue::main()->async([panel] {});
  if (!reviewManager_ || !ZRVReviewViewController::performAction(*reviewManager_, action, openURL_))
    ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error, "%{public}@ - %{public}@, the answer was not stored", kClassName,
           "reviewController:didAction:");
}
