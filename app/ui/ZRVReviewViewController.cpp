/*
 * Builds the review-request panel from its layout file, fills in its labels, colours its three
 * answer buttons, and can show it in an undecorated window of its own. A button press goes through
 * send() to the delegate and then closes the window. performAction() turns an answer into the
 * review manager's record and an analytics entry, and for "write" it also opens the review page.
 * The window holds the strong reference to its panel, while the button handlers, the destroy
 * handler and shownPanel() hold weak ones, so a shown panel outlives its window only if a caller
 * keeps its own pointer.
 */
#include "app/ui/ZRVReviewViewController.h"

#include "app/ZRVAnalytics.h"
#include "app/ui/ZRVAboutViewController.h"
#include "app/ui/ZRVHoverControls.h"
#include "app/ui/ZRVLayout.h"
#include "app/ui/ZRVStyleKit.h"
#include "platform/services/notification_center.h"

namespace {

// The panel shown now, if any.
std::weak_ptr<ZRVReviewViewController>& shownPanel() {
  // Allocated once and never freed, so it is never destroyed at exit while GTK objects might still
  // reach it.
  static auto* panel = new std::weak_ptr<ZRVReviewViewController>();
  return *panel;
}

// The button's text in the given colour, centred; the font stays the one the layout file gives.
void setTitle(GtkLabel* label, const std::string& text, const GdkRGBA& colour) {
  gtk_label_set_text(label, text.c_str());
  // Pango takes colour channels as 0–65535, so each 0–1 component is scaled: 0.5 gives 32767.
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes,
                         pango_attr_foreground_new(guint16(colour.red * 65535), guint16(colour.green * 65535),
                                                   guint16(colour.blue * 65535)));
  pango_attr_list_insert(attributes, pango_attr_foreground_alpha_new(guint16(colour.alpha * 65535)));
  gtk_label_set_attributes(label, attributes);
  // The label keeps its own reference to the list, so this one can be dropped at once.
  pango_attr_list_unref(attributes);
  gtk_label_set_justify(label, GTK_JUSTIFY_CENTER);
  gtk_label_set_xalign(label, 0.5);
}

}  // namespace

ZRVReviewViewController::ZRVReviewViewController(Key, Delegate delegate) : delegate_(std::move(delegate)) {}

ZRVReviewViewController::~ZRVReviewViewController() {
  // The view was given an extra reference in create() so that it does not depend on the builder's
  // lifetime.
  if (view_) g_object_unref(view_);
  if (builder_) g_object_unref(builder_);
}

GtkLabel* ZRVReviewViewController::titleLabelOf(const char* button) const {
  GtkWidget* widget = outlet(button);
  // A hover button exposes its own title label. For a plain button the label is its child, and any
  // other child gives null.
  if (auto* hover = ZRVHoverButton::fromWidget(widget)) return hover->titleLabel();
  GtkWidget* child = gtk_button_get_child(GTK_BUTTON(widget));
  return GTK_IS_LABEL(child) ? GTK_LABEL(child) : nullptr;
}

ZRVReviewViewController::Ptr ZRVReviewViewController::create(Delegate delegate) {
  auto controller = platform::make<ZRVReviewViewController>(Key{}, std::move(delegate));
  controller->builder_ = ZRVLoadLayout("ZRVReviewViewController");
  if (!controller->builder_) return nullptr;
  // A null builder means the layout failed, and the half-made controller is dropped with it.
  controller->view_ = GTK_WIDGET(g_object_ref(gtk_builder_get_object(controller->builder_, "view")));
  gtk_label_set_text(GTK_LABEL(controller->outlet("titleLabel")), ZRVReviewManager::reviewRequestTitle().c_str());
  gtk_label_set_text(GTK_LABEL(controller->outlet("descriptionLabel")),
                     ZRVReviewManager::reviewRequestMessage().c_str());
  // For a plain button this creates the label child that titleLabelOf() finds below, where
  // setTitle() then colours it.
  gtk_button_set_label(GTK_BUTTON(controller->outlet("noButton")), ZRVReviewManager::declineButtonTitle().c_str());
  setTitle(controller->titleLabelOf("writeButton"), ZRVReviewManager::reviewButtonTitle(),
           ZRVStyleKit::reviewWriteButtonLabelColor());
  setTitle(controller->titleLabelOf("remindButton"), ZRVReviewManager::delayButtonTitle(),
           ZRVStyleKit::reviewRemindButtonLabelColor());
  setTitle(controller->titleLabelOf("noButton"), ZRVReviewManager::declineButtonTitle(),
           ZRVStyleKit::reviewNoButtonLabelColor());
  std::weak_ptr<ZRVReviewViewController> weak = controller;
  for (auto [name, action] : {std::pair{"writeButton", ZRVReviewActionWrite},
                              {"remindButton", ZRVReviewActionRemind},
                              {"noButton", ZRVReviewActionNo}}) {
    using Holder = std::pair<std::weak_ptr<ZRVReviewViewController>, ZRVReviewAction>;
    // Each handler holds only a weak pointer, so the buttons never keep the controller alive. The
    // destroy-notify frees the holder when the connection goes.
    g_signal_connect_data(
        controller->outlet(name), "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
          auto* holder = static_cast<Holder*>(data);
          if (auto self = holder->first.lock()) self->send(holder->second);
        }),
        new Holder(weak, action), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); },
        GConnectFlags(0));
  }
  return controller;
}

bool ZRVReviewViewController::isAnyShown() {
  auto panel = shownPanel().lock();
  // Both halves are needed: the panel may still be alive after its window has gone, and close()
  // and the destroy handler both clear window_.
  return panel && panel->window_;
}

ZRVReviewViewController::Ptr ZRVReviewViewController::present(GtkWindow* parent, Delegate delegate) {
  if (isAnyShown()) return nullptr;
  auto controller = create(std::move(delegate));
  if (!controller) return nullptr;
  // Without a parent the window is neither transient nor modal.
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(window, "Review Zorvel");
  gtk_window_set_decorated(window, false);
  if (parent) {
    gtk_window_set_transient_for(window, parent);
    gtk_window_set_modal(window, true);
  }
  gtk_window_set_child(window, controller->view_);
  controller->window_ = window;
  // The window keeps its panel; the panel forgets the window when it goes.
  g_object_set_data_full(G_OBJECT(window), "zorvel-review-panel", new Ptr(controller),
                         [](gpointer data) { delete static_cast<Ptr*>(data); });
  std::weak_ptr<ZRVReviewViewController> weak = controller;
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        // Clears window_ however the window goes, so isAnyShown() turns false and close() does
        // nothing later.
        if (auto self = static_cast<std::weak_ptr<ZRVReviewViewController>*>(data)->lock()) self->window_ = nullptr;
      }),
      new std::weak_ptr<ZRVReviewViewController>(weak),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<ZRVReviewViewController>*>(data); },
      GConnectFlags(0));
  // This is set last, after a failed create() could no longer have returned.
  shownPanel() = controller;
  gtk_window_present(window);
  return controller;
}

void ZRVReviewViewController::close() {
  if (GtkWindow* window = window_) {
    // Cleared before the destroy call so that the destroy handler and any repeated close() see no
    // window.
    window_ = nullptr;
    gtk_window_destroy(window);
  }
}

void ZRVReviewViewController::send(ZRVReviewAction action) {
  // Keeps this controller alive through the delegate and close(), since destroying the window
  // drops the window's own reference, which may be the last one.
  auto self = std::static_pointer_cast<ZRVReviewViewController>(shared_from_this());
  if (delegate_) delegate_(*this, action);
  close();
}

bool ZRVReviewViewController::performAction(ZRVReviewManager& manager, ZRVReviewAction action, const OpenURL& openURL) {
  auto& analytics = ZRVAnalytics::sharedSink();
  switch (action) {
    case ZRVReviewActionWrite: {
      const bool recorded = manager.userCompletedReview();
      (openURL ? openURL : OpenURL(ZRVOpenURLWithDesktop))(ZRVReviewManager::reviewURL());
      platform::NotificationCenter::defaultCenter()->post("close_main_window_notification");
      analytics.logContentView("AppStore Version", "Review Window", "Write Review Pressed", {});
      return recorded;
    }
    case ZRVReviewActionRemind: {
      const bool recorded = manager.userDelayedReview();
      analytics.logContentView("AppStore Version", "Review Window", "Remind Later Pressed", {});
      return recorded;
    }
    case ZRVReviewActionNo: {
      const bool recorded = manager.userDeclinedReview();
      analytics.logContentView("AppStore Version", "Review Window", "No Thanks Pressed", {});
      return recorded;
    }
  }
  // Reached only for values outside the three answers.
  return false;
}
