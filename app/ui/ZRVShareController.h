#pragma once

// ZRVShareController: sharing an event of the panel's list. A picker at the item's share button
// offers "Copy" (the text and the image to the clipboard), "Email" (a mailto: link with the text)
// and "Save Image…" (the image as a PNG file). The text is the event's name, its link when it has
// one, and the web-site address, one per line; the image is the event's item rendered without its
// extra buttons, at one pixel per point, on the panel's background. A service that succeeds is
// counted as a content view ("AppStore Version" / "Share Window" / "<service> Shared").
//
// Ownership: the main view controller (ZRVMainViewController.h) makes one with its view and owns
// it. The picker hangs from that view and is kept for the share controller's life (a popover taken
// away while GTK still tracks the pointer in it brings the window down); the item lookup is the main
// view controller's and holds it weakly.
//
// While a service runs (from choosing it until it has ended, the save dialog included) isSharing()
// is true: the panel must then stay open.
//
// Failure: a service that cannot finish (the event's item is not shown, the picture could not be
// rendered, the save was cancelled or the file could not be written, no way to open a link)
// reports false and counts no share. Nothing throws.
// Threads: main thread only.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/ZRVEvent.h"
#include "app/ui/ZRVMainCollectionViewItem.h"
#include "platform/interface/view.h"
#include "platform/runtime/object.h"

class ZRVShareController;
using ZRVShareControllerPtr = std::shared_ptr<ZRVShareController>;

class ZRVShareController : public platform::Object {
  ZORVEL_CLASS(ZRVShareController, platform::Object)

 public:
  // The address at the end of every shared text.
  static constexpr std::string_view kWebSiteAddress = "http://zorvel.org";

  // A service of the picker.
  enum class Service { Copy, Email, SaveImage };
  // Asks the user where to save the image: calls back with the path, or none when cancelled.
  using SavePathChooser =
      std::function<void(GtkWindow* parent, std::function<void(std::optional<std::filesystem::path>)>)>;
  using OpenURL = std::function<void(const std::string& url)>;
  // The item that shows the event in the list, or null when it is not shown.
  using ItemForEvent = std::function<ZRVMainCollectionViewItemPtr(const ZRVEvent& event)>;

  // `hostView`: the view the picker hangs from and whose clipboard and window the services use.
  // Links open with the desktop's handler and the save path is asked with the desktop's file
  // chooser until replaced.
  static ZRVShareControllerPtr create(platform::ViewPtr hostView, ItemForEvent itemForEvent);
  ~ZRVShareController() override;

  // Replace what the desktop does (tests): opening an address, asking where to save an image.
  void setOpenURL(OpenURL openURL) { openURL_ = std::move(openURL); }
  void setSavePathChooser(SavePathChooser chooser) { savePathChooser_ = std::move(chooser); }

  // Shows the picker at the event's item (nothing when the event is not shown).
  void shareEvent(const ZRVEvent& event);
  // The picker (null before the first share; gtk_widget_get_visible tells whether it is up).
  GtkWidget* picker() const { return picker_; }
  // Runs a service for the event's item, as choosing it in the picker does; `done` gets whether
  // it succeeded.
  void performService(Service service, const ZRVEvent& event, std::function<void(bool)> done = nullptr);
  // Whether a service is running.
  bool isSharing() const { return sharing_; }

  // The event's name, its link when it has one, and the web-site address, one per line.
  static std::string textWithEvent(const ZRVEvent& event);
  // The title of a service in the picker ("Copy", "Email", "Save Image…").
  static const char* serviceTitle(Service service);
  // Renders the item without its extra buttons (hidden for one frame, then shown again) and calls
  // back with the picture (null when it could not be rendered).
  static void imageWithEventItem(const ZRVMainCollectionViewItemPtr& item, std::function<void(GdkTexture*)> done);

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  ZRVShareController(Key, platform::ViewPtr hostView, ItemForEvent itemForEvent);

 private:
  GtkWindow* window() const;
  void copyToClipboard(const std::string& text, GdkTexture* image);
  void askSavePath(std::function<void(std::optional<std::filesystem::path>)> save);
  std::weak_ptr<ZRVShareController> weakSelf() {
    return std::static_pointer_cast<ZRVShareController>(shared_from_this());
  }

  platform::ViewPtr hostView_;
  ItemForEvent itemForEvent_;
  GtkWidget* picker_ = nullptr;
  bool sharing_ = false;
  OpenURL openURL_;
  SavePathChooser savePathChooser_;
};
