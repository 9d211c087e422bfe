#pragma once

// The launch window: a borderless, transparent window in the middle of the screen showing the
// version ("v. 1.2 (34)") while the application starts. The application delegate shows it and
// closes it two seconds after the start's work is done (when it is drawn, or a moment before), so
// that it is seen however long the start keeps the main loop busy. On X11 it centres itself on the
// main screen's visible frame when it is mapped (with or without a window manager); elsewhere the
// compositor places it.
// While the launch waits for a data file another program holds, or for Zorvel open on the same
// data in another session to quit, it says so under the version, with a Quit button (the status
// item, and its Quit, come only after the launch). While it waits for a data file that is not where
// an earlier run had it, it says where Zorvel looked, with a button that starts a new data file
// there and Quit.
//
// Failure: a layout file that does not build gives null.
// Threads: main thread only.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/object.h"

class ZRVLaunchWindowController : public platform::Object {
  ZORVEL_CLASS(ZRVLaunchWindowController, platform::Object)

 public:
  using Ptr = std::shared_ptr<ZRVLaunchWindowController>;

  // "v. <version> (<build>)".
  static std::string versionText(std::string_view version, std::string_view build);

  // The window with the application's own version and build, not yet shown.
  static Ptr create();
  static Ptr create(std::string_view version, std::string_view build);
  ~ZRVLaunchWindowController() override;

  GtkWindow* window() const { return window_; }
  GtkWidget* versionLabel() const { return GTK_WIDGET(gtk_builder_get_object(builder_, "versionLabel")); }
  GtkWidget* waitingLabel() const { return GTK_WIDGET(gtk_builder_get_object(builder_, "waitingLabel")); }
  GtkWidget* quitButton() const { return GTK_WIDGET(gtk_builder_get_object(builder_, "quitButton")); }
  GtkWidget* newFileButton() const { return GTK_WIDGET(gtk_builder_get_object(builder_, "newFileButton")); }
  void showWindow();
  // Says that Zorvel is waiting for its data file, which another program is using, and shows Quit,
  // which runs `quit`; the window is centred again at its new size. hideWaitingForDataFile() takes
  // both away.
  void showWaitingForDataFile(std::function<void()> quit);
  // Says that Zorvel is open for this data in another session and that it starts here once Zorvel
  // quits there, and shows Quit, as above; hideWaitingForDataFile() takes both away.
  void showWaitingForOtherSession(std::function<void()> quit);
  void hideWaitingForDataFile();
  bool isShowingWaitingForDataFile() const;
  // Says that the data file is not at `path`, where it was when Zorvel last ran, that Zorvel goes on
  // once it is back, and what a new data file costs (the reminders of the moved folder's events
  // stop: they follow the events of the file in use); shows the button that runs `startAnew` beside
  // that, and Quit, which runs `quit`.
  // hideWaitingForDataFile() takes them away.
  void showMissingDataFile(const std::string& path, std::function<void()> startAnew, std::function<void()> quit);
  void close();
  // Runs `shown` once, on the main queue, after the window's first frame has been painted; at
  // once when there is no window. Nothing runs when the window is closed before that.
  void whenShown(std::function<void()> shown);

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit ZRVLaunchWindowController(Key) {}

 private:
  void showWaiting(std::string_view text, std::function<void()> quit);

  GtkBuilder* builder_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::function<void()> quit_;
  std::function<void()> startAnew_;
};
