/*
 * Offers a popover of share services for an event shown in the host view's list and carries out
 * the chosen one. shareEvent() builds the picker under the item's share button, and each service
 * button calls performService(). That either hands a mailto link to the desktop, or draws the
 * item's view into a texture and then copies it with the text to the clipboard or saves it as a
 * PNG where the user chooses. The picker, the event it serves, its message label and the focus to
 * give back are kept on the controller between these calls. GTK callbacks hold only weak pointers
 * to the controller, so one that has gone turns them into nothing or into a failed result.
 */
#include "app/ui/ZRVShareController.h"

#include <tuple>
#include <utility>

#include "app/ZRVAnalytics.h"
#include "app/ui/ZRVLayout.h"
#include "app/ui/ZRVStyleKit.h"

namespace {

using WeakShare = std::weak_ptr<ZRVShareController>;

// The widget drawn alone at one pixel per point, on the panel's background (its ancestors'
// backgrounds are not part of its drawing); null when it has no size or nothing to draw.
GdkTexture* renderWidget(GtkWidget* widget) {
  // These sizes are zero before the widget has been allocated, and then no texture is made.
  const int width = gtk_widget_get_width(widget);
  const int height = gtk_widget_get_height(widget);
  GtkNative* native = gtk_widget_get_native(widget);
  // A widget not in a window has no native and so no renderer.
  GskRenderer* renderer = native ? gtk_native_get_renderer(native) : nullptr;
  if (width <= 0 || height <= 0 || !renderer) return nullptr;
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
  // The background goes in first, so the widget's transparent parts show the panel colour.
  gtk_snapshot_append_color(snapshot, &ZRVStyleKit::mainBackgroundColor(), &bounds);
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  if (!node) return nullptr;
  // The caller owns the returned texture.
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
  gsk_render_node_unref(node);
  return texture;
}

// Hands the link to the desktop's handler of its scheme; false (logged) when none took it.
bool openMailLinkWithDesktop(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return true;
  g_message("No program took the mail link: %s", error ? error->message : "unknown error");
  g_clear_error(&error);
  return false;
}

std::string escapeForURI(const std::string& text) {
  // With no reserved characters allowed and no raw UTF-8, every byte outside the unreserved set is
  // escaped: a space becomes %20 and "&" becomes %26, so a name cannot break the query.
  char* escaped = g_uri_escape_string(text.c_str(), nullptr, false);
  std::string result = escaped ? escaped : "";
  g_free(escaped);
  return result;
}

}  // namespace

ZRVShareControllerPtr ZRVShareController::create(platform::ViewPtr hostView, ItemForEvent itemForEvent) {
  return platform::make<ZRVShareController>(Key{}, std::move(hostView), std::move(itemForEvent));
}

ZRVShareController::ZRVShareController(Key, platform::ViewPtr hostView, ItemForEvent itemForEvent)
    : hostView_(std::move(hostView)), itemForEvent_(std::move(itemForEvent)), openMailLink_(openMailLinkWithDesktop) {}

ZRVShareController::~ZRVShareController() {
  // Closed before it goes: a shown popover taken away leaves GTK holding the pointer for it.
  if (picker_) ZRVPopDownPopovers(picker_);
  if (picker_ && gtk_widget_get_parent(picker_)) gtk_widget_unparent(picker_);
}

GtkWindow* ZRVShareController::window() const {
  // Null when there is no host view or it is not inside a window.
  GtkRoot* root = hostView_ ? gtk_widget_get_root(hostView_->widget()) : nullptr;
  return root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

const char* ZRVShareController::serviceTitle(Service service) {
  switch (service) {
    case Service::Copy:
      return "Copy";
    case Service::Email:
      return "Email";
    case Service::SaveImage:
      return "Save Image…";
  }
  // Reached only for values outside the enum.
  return "";
}

std::string ZRVShareController::imageFileName(const ZRVEvent& event) {
  constexpr std::size_t kMostBytes = 200;
  // Invalid bytes are replaced first, so the cut below always meets real UTF-8 lead bytes.
  gchar* valid = g_utf8_make_valid(event.name().value_or("").c_str(), -1);
  std::string name;
  for (const char* p = valid; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // A slash would name a folder, so it becomes a dash; control bytes become spaces. For example,
    // " ..My/Trip.. " becomes "My-Trip" after trimming, giving "My-Trip.png".
    name += c == '/' ? '-' : (c < 0x20 || c == 0x7f) ? ' ' : char(c);
  }
  g_free(valid);
  auto trim = [&] {
    const auto first = name.find_first_not_of(". ");
    const auto last = name.find_last_not_of(". ");
    // npos means the name was all dots and spaces, which leaves it empty; an empty name falls back
    // to "Zorvel.png".
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
  };
  trim();
  if (name.size() > kMostBytes) {
    // Cut at a character's start, never inside one.
    std::size_t end = kMostBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80) --end;
    name.resize(end);
    trim();
  }
  return (name.empty() ? std::string("Zorvel") : name) + ".png";
}

std::filesystem::path ZRVShareController::imageFolder() {
  std::error_code error;
  // The Pictures folder comes first, then home; the error_code keeps is_directory from throwing.
  // When neither is a folder, the empty path makes the suggestion a bare file name.
  for (const char* folder : {g_get_user_special_dir(G_USER_DIRECTORY_PICTURES), g_get_home_dir()})
    if (folder && *folder && std::filesystem::is_directory(folder, error)) return folder;
  return {};
}

std::string ZRVShareController::textWithEvent(const ZRVEvent& event) {
  const std::string address(kWebSiteAddress);
  // With name "Party" and link "L" the text is "Party\nL\n" followed by the address; without a
  // link it is "Party\n" followed by the address.
  const std::string tail = event.link() ? *event.link() + "\n" + address : address;
  return event.name().value_or("") + "\n" + tail;
}

void ZRVShareController::shareEvent(const ZRVEvent& event) {
  // An event whose item is not shown, or whose item has no share button, opens nothing.
  auto item = itemForEvent_ ? itemForEvent_(event) : nullptr;
  GtkWidget* shareButton = item ? item->outlet("shareButton") : nullptr;
  if (!shareButton || !hostView_) return;
  // The picker is made once and reused, attached to the host view rather than the item.
  if (!picker_) {
    picker_ = gtk_popover_new();
    gtk_popover_set_position(GTK_POPOVER(picker_), GTK_POS_BOTTOM);
    ZRVAttachPopover(picker_, hostView_->widget());
    // Closed, it gives the keys back to the share button.
    using Holder = WeakShare;
    g_signal_connect_data(
        picker_, "closed", G_CALLBACK(+[](GtkWidget*, gpointer data) {
          // exchange empties focusBeforePicker_ before restoring, so a second "closed" gives
          // nothing back.
          if (auto self = static_cast<Holder*>(data)->lock())
            std::exchange(self->focusBeforePicker_, ZRVFocusReturn()).restore(false);
        }),
        new Holder(weakSelf()), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  }
  // An open picker is closed first, so its focus goes back before the new one is taken.
  gtk_popover_popdown(GTK_POPOVER(picker_));
  focusBeforePicker_ = ZRVFocusReturn::to(shareButton);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The new box replaces the old one together with its buttons and message label, which is why
  // message_ is reset below.
  gtk_popover_set_child(GTK_POPOVER(picker_), box);
  // Pointing at the share button, in the host view (the list may recycle the item meanwhile).
  ZRVPointPopoverAt(picker_, shareButton);
  // This records which event the buttons serve; sayInPicker() compares against it.
  pickerEvent_ = event.uuid();
  WeakShare weak = weakSelf();
  // One copy is shared by the three buttons, so the event outlives the caller's reference.
  auto shared = std::static_pointer_cast<ZRVEvent>(event.copy());
  for (Service service : {Service::Copy, Service::Email, Service::SaveImage}) {
    GtkWidget* button = gtk_button_new_with_label(serviceTitle(service));
    gtk_widget_add_css_class(button, "flat");
    gtk_widget_set_name(button, serviceTitle(service));
    gtk_box_append(GTK_BOX(box), button);
    using Choice = std::tuple<WeakShare, Service, std::shared_ptr<ZRVEvent>>;
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
          const Choice& choice = *static_cast<Choice*>(data);
          if (auto self = std::get<0>(choice).lock()) {
            // Email closes the picker once a mail program took the link; without one the picker
            // stays and says so.
            if (self->picker_ && std::get<1>(choice) != Service::Email) gtk_popover_popdown(GTK_POPOVER(self->picker_));
            self->performService(std::get<1>(choice), *std::get<2>(choice));
          }
        }),
        new Choice(weak, service, shared), [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); },
        GConnectFlags(0));
  }
  // The old label belonged to the box that was just replaced.
  message_ = nullptr;
  gtk_popover_popup(GTK_POPOVER(picker_));
  // The keys go into the picker, as into a menu, once the press that opened it is done (the share
  // button takes them on the press after this).
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto self = static_cast<WeakShare*>(data)->lock();
        GtkWidget* picker = self ? self->picker_ : nullptr;
        // A picker closed or gone by then takes no keys.
        if (!picker || !gtk_widget_get_mapped(picker)) return G_SOURCE_REMOVE;
        GtkWidget* focus = gtk_root_get_focus(gtk_widget_get_root(picker));
        // Only when focus is not already inside does it move to the first focusable child, the
        // Copy button.
        if (!focus || !gtk_widget_is_ancestor(focus, picker)) gtk_widget_child_focus(picker, GTK_DIR_TAB_FORWARD);
        return G_SOURCE_REMOVE;
      },
      new WeakShare(weak), [](gpointer data) { delete static_cast<WeakShare*>(data); });
}

void ZRVShareController::sayInPicker(const ZRVEvent& event, std::string_view text) {
  // A picker that is missing or serves another event is rebuilt for this one. When the item is not
  // shown, shareEvent() returns early and pickerEvent_ still differs, so box stays null.
  if (!picker_ || !pickerEvent_ || pickerEvent_ != event.uuid()) shareEvent(event);
  // (An event whose item is not shown has no picker to say it in.)
  GtkWidget* box = picker_ && pickerEvent_ == event.uuid() ? gtk_popover_get_child(GTK_POPOVER(picker_)) : nullptr;
  if (!box) return;
  // A line under the services, made the first time the picker has something to say.
  if (!message_) {
    // Made once per box; later calls only change its text.
    message_ = gtk_label_new(nullptr);
    gtk_widget_set_name(message_, "shareMessage");
    gtk_label_set_wrap(GTK_LABEL(message_), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(message_), 28);
    gtk_label_set_xalign(GTK_LABEL(message_), 0);
    gtk_widget_set_margin_start(message_, 8);
    gtk_widget_set_margin_end(message_, 8);
    gtk_widget_set_margin_top(message_, 6);
    gtk_widget_set_margin_bottom(message_, 4);
    gtk_box_append(GTK_BOX(box), message_);
  }
  gtk_label_set_text(GTK_LABEL(message_), std::string(text).c_str());
  // Reopens a picker that was closed, so the message is seen.
  if (!gtk_widget_get_visible(picker_)) gtk_popover_popup(GTK_POPOVER(picker_));
}

void ZRVShareController::performService(Service service, const ZRVEvent& event, std::function<void(bool)> done) {
  // Stays true until finish runs, which for Save Image is only after the chooser answers.
  sharing_ = true;
  WeakShare weak = weakSelf();
  const std::string title = serviceTitle(service);
  // Analytics are logged only on success, and sharing_ is cleared only while the controller lives,
  // but done is always told.
  auto finish = [weak, title, done](bool succeeded) {
    if (auto self = weak.lock()) {
      if (succeeded)
        ZRVAnalytics::sharedSink().logContentView("AppStore Version", "Share Window", title + " Shared",
                                                  {{"service", title}});
      self->sharing_ = false;
    }
    if (done) done(succeeded);
  };
  const std::string text = textWithEvent(event);
  if (service == Service::Email) {
    // A name "Party night" gives "mailto:?subject=Party%20night&body=" followed by the escaped
    // text.
    const std::string uri =
        "mailto:?subject=" + escapeForURI(event.name().value_or("")) + "&body=" + escapeForURI(text);
    // An empty opener counts as not opened.
    const bool opened = openMailLink_ && openMailLink_(uri);
    if (opened) {
      if (picker_) gtk_popover_popdown(GTK_POPOVER(picker_));
    } else {
      sayInPicker(event, kNoMailProgramText);
    }
    finish(opened);
    return;
  }
  // Copy and Save Image both need the item's view to draw.
  auto item = itemForEvent_ ? itemForEvent_(event) : nullptr;
  if (!item) {
    finish(false);
    return;
  }
  const std::filesystem::path suggestion = imageFolder() / imageFileName(event);
  imageWithEventItem(item, [weak, service, text, suggestion, finish](GdkTexture* image) {
    auto self = weak.lock();
    if (!self || !image) {
      finish(false);
      return;
    }
    if (service == Service::Copy) {
      self->copyToClipboard(text, image);
      finish(true);
      return;
    }
    // Save Image…: the chooser answers the path, or none when the user cancelled.
    auto texture = std::shared_ptr<GdkTexture>(GDK_TEXTURE(g_object_ref(image)), g_object_unref);
    self->askSavePath(suggestion, [texture, finish](std::optional<std::filesystem::path> path) {
      // False when the user cancelled or the PNG could not be written.
      finish(path && gdk_texture_save_to_png(texture.get(), path->c_str()));
    });
  });
}

void ZRVShareController::copyToClipboard(const std::string& text, GdkTexture* image) {
  GBytes* png = gdk_texture_save_to_png_bytes(image);
  // Offers the text and a PNG together, so a paste can take either type.
  GdkContentProvider* providers[] = {gdk_content_provider_new_typed(G_TYPE_STRING, text.c_str()),
                                     gdk_content_provider_new_for_bytes("image/png", png)};
  GdkContentProvider* provider = gdk_content_provider_new_union(providers, 2);
  gdk_clipboard_set_content(gtk_widget_get_clipboard(hostView_->widget()), provider);
  // The union takes over the two providers, so only it is released here; the bytes provider holds
  // its own reference to the PNG bytes.
  g_object_unref(provider);
  g_bytes_unref(png);
}

void ZRVShareController::askSavePath(const std::filesystem::path& suggestion,
                                     std::function<void(std::optional<std::filesystem::path>)> save) {
  // When set, this answers in place of the native dialog.
  if (savePathChooser_) {
    savePathChooser_(window(), suggestion, std::move(save));
    return;
  }
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("Save Image", window(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  // A bare file name keeps the chooser's own folder.
  if (suggestion.has_parent_path()) {
    GFile* folder = g_file_new_for_path(suggestion.parent_path().c_str());
    // (Refused only for a folder that went meanwhile: the chooser keeps its own then.)
    static_cast<void>(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder, nullptr));
    g_object_unref(folder);
  }
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggestion.filename().c_str());
  using Save = std::function<void(std::optional<std::filesystem::path>)>;
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
        std::optional<std::filesystem::path> path;
        // Any answer other than accept, such as cancel or closing the dialog, gives no path.
        if (response == GTK_RESPONSE_ACCEPT) {
          GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
          if (char* p = file ? g_file_get_path(file) : nullptr) {
            path = p;
            g_free(p);
          }
          if (file) g_object_unref(file);
        }
        (*static_cast<Save*>(data))(path);
        // The chooser made in askSavePath() is released only after its answer has been passed on.
        g_object_unref(dialog);
      }),
      new Save(std::move(save)), [](gpointer data, GClosure*) { delete static_cast<Save*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void ZRVShareController::imageWithEventItem(const ZRVMainCollectionViewItemPtr& item,
                                            std::function<void(GdkTexture*)> done) {
  GtkWidget* widget = item && item->view() ? item->view()->widget() : nullptr;
  // An unmapped item cannot be drawn, so the answer is given at once.
  if (!widget || !gtk_widget_get_mapped(widget)) {
    done(nullptr);
    return;
  }
  // The buttons are hidden one frame before the picture is taken: hidden in the same frame, the
  // drawing comes out empty.
  item->extraControlsShow(false, false);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
  struct Pending {
    ZRVMainCollectionViewItemPtr item;
    std::function<void(GdkTexture*)> done;
    GdkFrameClock* clock;
    gulong handler = 0;
  };
  // Pending holds references to the item and the clock until the idle callback deletes it.
  auto* pending = new Pending{item, std::move(done), GDK_FRAME_CLOCK(g_object_ref(clock))};
  pending->handler = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](Pending* p) {
                                                // One-shot: the handler disconnects on the first
                                                // paint after the buttons were hidden.
                                                g_signal_handler_disconnect(p->clock, p->handler);
                                                // Taken outside the frame clock's paint.
                                                g_idle_add_full(
                                                    G_PRIORITY_HIGH_IDLE,
                                                    [](gpointer data) -> gboolean {
                                                      auto* p = static_cast<Pending*>(data);
                                                      GdkTexture* image = renderWidget(p->item->view()->widget());
                                                      // The controls come back whether or not a picture
                                                      // was made.
                                                      p->item->extraControlsShow(true, false);
                                                      p->done(image);
                                                      // done only borrows the texture, and it is released
                                                      // after done returns.
                                                      if (image) g_object_unref(image);
                                                      g_object_unref(p->clock);
                                                      delete p;
                                                      return G_SOURCE_REMOVE;
                                                    },
                                                    p, nullptr);
                                              }),
                                              pending);
  // Asks for a frame, so that "after-paint" surely fires.
  gtk_widget_queue_draw(widget);
}
