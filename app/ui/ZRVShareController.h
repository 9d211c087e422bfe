#pragma once

// ZRVShareController: sharing an event of the panel's list. A picker at the item's share button
// offers "Copy" (the text and the image to the clipboard), "Email" (a mailto: link with the text)
// and "Save Image…" (the image as a PNG file, suggested in the user's pictures folder under the
// event's name: imageFolder(), imageFileName()). The text is the event's name, its link when it has
// one, and the web-site address, one per line; the image is the event's item rendered without its
// extra buttons, at one pixel per point, on the panel's background. A service that succeeds is
// counted as a content view ("AppStore Version" / "Share Window" / "<service> Shared").
//
// Ownership: the main view controller (ZRVMainViewController.h) makes one with its view and owns
// it. The picker hangs from that view and is kept for the share controller's life (a popover taken
// away while GTK still tracks the pointer in it brings the window down); the item lookup is the main
// view controller's and holds it weakly.
//
// The picker takes the keys when it opens, as a menu does (its first service), and gives them back
// to the control that had them (the share button) when it closes, however it closes.
//
// While a service runs (from choosing it until it has ended, the save dialog included) isSharing()
// is true: the panel must then stay open.
//
// Failure: a service that cannot finish (the event's item is not shown, the picture could not be
// rendered, the save was cancelled or the file could not be written, no program took the mail
// link) reports false and counts no share. Email without a mail program says so in the picker,
// which stays up (kNoMailProgramText under the services). Nothing throws.
// Threads: main thread only.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/ZRVEvent.h"
#include "app/ui/ZRVFocus.h"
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

  // What the picker says when Email finds no program to write the mail.
  static constexpr std::string_view kNoMailProgramText =
      "No mail program is set up. Copy the event and paste it into a message instead.";

  // A service of the picker.
  enum class Service { Copy, Email, SaveImage };
  // Asks the user where to save the image, suggesting `suggestion` (a folder and a file name, or a
  // file name alone): calls back with the path, or none when cancelled.
  using SavePathChooser = std::function<void(GtkWindow* parent, const std::filesystem::path& suggestion,
                                             std::function<void(std::optional<std::filesystem::path>)>)>;
  // Hands a mailto: link to a mail program; answers whether one took it.
  using OpenMailLink = std::function<bool(const std::string& url)>;
  // The item that shows the event in the list, or null when it is not shown.
  using ItemForEvent = std::function<ZRVMainCollectionViewItemPtr(const ZRVEvent& event)>;

  // `hostView`: the view the picker hangs from and whose clipboard and window the services use.
  // Mail links go to the desktop's handler of mailto: and the save path is asked with the
  // desktop's file chooser until replaced.
  static ZRVShareControllerPtr create(platform::ViewPtr hostView, ItemForEvent itemForEvent);
  ~ZRVShareController() override;

  // Replace what the desktop does (tests): opening a mail link, asking where to save an image.
  void setOpenMailLink(OpenMailLink openMailLink) { openMailLink_ = std::move(openMailLink); }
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
  // The line the picker shows under its services once it has something to say (null until then,
  // and in a picker shown anew).
  GtkWidget* pickerMessage() const { return message_; }

  // The event's name, its link when it has one, and the web-site address, one per line.
  static std::string textWithEvent(const ZRVEvent& event);
  // The file name Save Image… suggests for the event's picture: its name made fit for a file system
  // ("/" becomes "-", control characters spaces, no dots or spaces at either end, at most 200
  // bytes), with ".png"; "Zorvel.png" when nothing of the name is left.
  static std::string imageFileName(const ZRVEvent& event);
  // The folder Save Image… suggests: the user's pictures folder (XDG_PICTURES_DIR) where it is set
  // and exists, else the home folder where it exists; empty (the chooser's own choice) otherwise.
  static std::filesystem::path imageFolder();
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
  void askSavePath(const std::filesystem::path& suggestion,
                   std::function<void(std::optional<std::filesystem::path>)> save);
  // Shows the picker at the event's item with `text` under its services.
  void sayInPicker(const ZRVEvent& event, std::string_view text);
  std::weak_ptr<ZRVShareController> weakSelf() {
    return std::static_pointer_cast<ZRVShareController>(shared_from_this());
  }

  platform::ViewPtr hostView_;
  ItemForEvent itemForEvent_;
  GtkWidget* picker_ = nullptr;
  // Where the keys were when the picker opened.
  ZRVFocusReturn focusBeforePicker_;
  // The picker's message line (a child of its box), and the event the picker was last shown for.
  GtkWidget* message_ = nullptr;
  std::optional<std::string> pickerEvent_;
  bool sharing_ = false;
  OpenMailLink openMailLink_;
  SavePathChooser savePathChooser_;
};
