#include "app/ui/ZRVLaunchWindowController.h"

#include <algorithm>

#include "app/ui/ZRVLayout.h"
#include "app/ui/ZRVScreen.h"
#include "app/ui/ZRVVersion.h"
#include "platform/dispatch/dispatch.h"
#include "platform/runtime/format.h"

namespace {

// Centres the window on the main screen's visible frame once it is mapped, before its first
// frame. Its size is the one GTK gives it: the default size (never below the content's minimum),
// or the content's natural size where no default is set. (The surface may not have its size yet.)
void centreOnScreen(GtkWidget* widget, gpointer) {
  const auto area = ZRVMainScreenVisibleFrame();
  if (!area) return;
  int defaultWidth = 0, defaultHeight = 0;
  gtk_window_get_default_size(GTK_WINDOW(widget), &defaultWidth, &defaultHeight);
  int minimum = 0, natural = 0;
  gtk_widget_measure(widget, GTK_ORIENTATION_HORIZONTAL, -1, &minimum, &natural, nullptr, nullptr);
  const int width = defaultWidth > 0 ? std::max(defaultWidth, minimum) : natural;
  gtk_widget_measure(widget, GTK_ORIENTATION_VERTICAL, width, &minimum, &natural, nullptr, nullptr);
  const int height = defaultHeight > 0 ? std::max(defaultHeight, minimum) : natural;
  // Where windows cannot be moved, the compositor places it.
  static_cast<void>(ZRVMoveWindowTo(
      GTK_WINDOW(widget), ZRVCentredFrame({static_cast<double>(width), static_cast<double>(height)}, *area).origin));
}

// What the launch window says while it waits for a data file another program holds, for Zorvel
// open on the same data in another session, and for a data file that is not where it was (its
// path).
constexpr std::string_view kLockedText =
    "Zorvel is waiting for its data file, which another program is using. It starts as soon as the file is free.";
constexpr std::string_view kOtherSessionText =
    "Zorvel is open for this data in another session. It starts here as soon as Zorvel quits there.";
constexpr std::string_view kMissingText =
    "Zorvel's data file is not at \"%@\", where it was when Zorvel last ran. If you moved or renamed its folder, "
    "put it back there: Zorvel starts as soon as the file is there again. If you start with a new data file "
    "instead, its list starts empty, and the reminders of the events in the moved folder stop. Zorvel makes the new "
    "file and its folder at that path at once: to put your folder back later, quit Zorvel and move that folder away "
    "first.";

}  // namespace

std::string ZRVLaunchWindowController::versionText(std::string_view version, std::string_view build) {
  return "v. " + std::string(version) + " (" + std::string(build) + ")";
}

ZRVLaunchWindowController::~ZRVLaunchWindowController() {
  if (window_) gtk_window_destroy(window_);
  if (builder_) g_object_unref(builder_);
}

ZRVLaunchWindowController::Ptr ZRVLaunchWindowController::create() {
  return create(ZRVShortVersionString, ZRVBuildVersionString);
}

ZRVLaunchWindowController::Ptr ZRVLaunchWindowController::create(std::string_view version, std::string_view build) {
  auto controller = platform::make<ZRVLaunchWindowController>(Key{});
  controller->builder_ = ZRVLoadLayout("Launch");
  if (!controller->builder_) return nullptr;
  controller->window_ = GTK_WINDOW(gtk_builder_get_object(controller->builder_, "window"));
  // Borderless and see-through: only the picture and the version show.
  gtk_window_set_decorated(controller->window_, false);
  gtk_widget_add_css_class(GTK_WIDGET(controller->window_), "launchWindow");
  // Without a window manager a new window stands at the screen's corner: it is centred itself.
  g_signal_connect(controller->window_, "map", G_CALLBACK(centreOnScreen), nullptr);
  gtk_label_set_text(GTK_LABEL(controller->versionLabel()), versionText(version, build).c_str());
  using Holder = std::weak_ptr<ZRVLaunchWindowController>;
  g_signal_connect_data(
      controller->quitButton(), "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
        auto self = static_cast<Holder*>(data)->lock();
        // A copy: quitting may close this window.
        std::function<void()> quit = self ? self->quit_ : nullptr;
        if (quit) quit();
      }),
      new Holder(controller), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  g_signal_connect_data(
      controller->newFileButton(), "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
        auto self = static_cast<Holder*>(data)->lock();
        // A copy: the launch going on closes this window.
        std::function<void()> startAnew = self ? self->startAnew_ : nullptr;
        if (startAnew) startAnew();
      }),
      new Holder(controller), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  return controller;
}

void ZRVLaunchWindowController::showWaitingForDataFile(std::function<void()> quit) {
  showWaiting(kLockedText, std::move(quit));
}

void ZRVLaunchWindowController::showWaitingForOtherSession(std::function<void()> quit) {
  showWaiting(kOtherSessionText, std::move(quit));
}

void ZRVLaunchWindowController::showWaiting(std::string_view text, std::function<void()> quit) {
  if (!window_) return;
  quit_ = std::move(quit);
  gtk_label_set_text(GTK_LABEL(waitingLabel()), std::string(text).c_str());
  gtk_widget_set_visible(waitingLabel(), TRUE);
  gtk_widget_set_visible(quitButton(), TRUE);
  if (gtk_widget_get_mapped(GTK_WIDGET(window_))) centreOnScreen(GTK_WIDGET(window_), nullptr);
}

void ZRVLaunchWindowController::showMissingDataFile(const std::string& path, std::function<void()> startAnew,
                                                    std::function<void()> quit) {
  if (!window_) return;
  quit_ = std::move(quit);
  startAnew_ = std::move(startAnew);
  gtk_label_set_text(GTK_LABEL(waitingLabel()), platform::format(kMissingText, path).c_str());
  gtk_widget_set_visible(waitingLabel(), TRUE);
  gtk_widget_set_visible(newFileButton(), TRUE);
  gtk_widget_set_visible(quitButton(), TRUE);
  if (gtk_widget_get_mapped(GTK_WIDGET(window_))) centreOnScreen(GTK_WIDGET(window_), nullptr);
}

void ZRVLaunchWindowController::hideWaitingForDataFile() {
  if (!window_) return;
  quit_ = nullptr;
  startAnew_ = nullptr;
  gtk_widget_set_visible(waitingLabel(), FALSE);
  gtk_widget_set_visible(newFileButton(), FALSE);
  gtk_widget_set_visible(quitButton(), FALSE);
  if (gtk_widget_get_mapped(GTK_WIDGET(window_))) centreOnScreen(GTK_WIDGET(window_), nullptr);
}

bool ZRVLaunchWindowController::isShowingWaitingForDataFile() const {
  return window_ && gtk_widget_get_visible(waitingLabel());
}

void ZRVLaunchWindowController::showWindow() {
  if (window_) gtk_window_present(window_);
}

void ZRVLaunchWindowController::whenShown(std::function<void()> shown) {
  if (!shown) return;
  if (!window_) {
    platform::DispatchQueue::main()->async(std::move(shown));
    return;
  }
  // The frame clock's first paint after the window is mapped: the window is on the screen.
  using Shown = std::function<void()>;
  gtk_widget_add_tick_callback(
      GTK_WIDGET(window_),
      [](GtkWidget*, GdkFrameClock* clock, gpointer data) -> gboolean {
        auto* pending = static_cast<Shown*>(data);
        g_signal_connect_data(
            clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* frameClock, gpointer callback) {
              Shown run = std::move(*static_cast<Shown*>(callback));
              // Disconnecting frees the callback.
              g_signal_handlers_disconnect_by_data(frameClock, callback);
              platform::DispatchQueue::main()->async(std::move(run));
            }),
            new Shown(std::move(*pending)), [](gpointer callback, GClosure*) { delete static_cast<Shown*>(callback); },
            GConnectFlags(0));
        return G_SOURCE_REMOVE;
      },
      new Shown(std::move(shown)), [](gpointer data) { delete static_cast<Shown*>(data); });
}

void ZRVLaunchWindowController::close() {
  if (window_) gtk_window_destroy(window_);
  window_ = nullptr;
}
