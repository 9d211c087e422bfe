/*
 * Image controls that show a second image while the pointer is over them: a button with an
 * optional centred title over its image, and a plain image view. ZRVHoverControl holds its own
 * references to both images and follows the pointer through a motion controller on the widget;
 * each change goes through show(), which picks the image the picture displays. Each glue struct
 * registers a GType whose init builds the child widgets and attaches a new control object.
 * Writable string properties name images looked up with ZRVImageNamed, so they can be set at
 * construction or later, and fromWidget gets the control back from a widget of the type.
 */
#include "app/ui/ZRVHoverControls.h"

#include "app/ui/ZRVControlWidget.h"
#include "app/ui/ZRVImages.h"

// --- Shared behaviour ----------------------------------------------------------------------------------

ZRVHoverControl::ZRVHoverControl(GtkWidget* widget, GtkWidget* picture) : widget_(widget), picture_(picture) {
  // Swapped connections pass this object as the first argument, so the lambdas call straight into
  // mouseEntered and mouseExited.
  GtkEventController* motion = gtk_event_controller_motion_new();
  g_signal_connect_swapped(motion, "enter",
                           G_CALLBACK(+[](ZRVHoverControl* self, double, double) { self->mouseEntered(); }), this);
  g_signal_connect_swapped(motion, "leave", G_CALLBACK(+[](ZRVHoverControl* self) { self->mouseExited(); }), this);
  // The widget owns the controller, so it goes before this object (see the types' finalize).
  gtk_widget_add_controller(widget, motion);
}

ZRVHoverControl::~ZRVHoverControl() {
  // Drops the references taken in setImage and setHoverImage.
  g_clear_object(&image_);
  g_clear_object(&hoverImage_);
}

void ZRVHoverControl::setImage(GdkPaintable* image) {
  // The new image is referenced before the old one is released, so setting the image already held
  // keeps it alive instead of storing a freed pointer; null clears the image.
  if (image) g_object_ref(image);
  g_clear_object(&image_);
  image_ = image;
  show();
}

void ZRVHoverControl::setHoverImage(GdkPaintable* image) {
  if (image) g_object_ref(image);
  g_clear_object(&hoverImage_);
  hoverImage_ = image;
  show();
}

// The picture's paintable, which is the hover image while hovered, not necessarily image_.
GdkPaintable* ZRVHoverControl::shownImage() const { return gtk_picture_get_paintable(GTK_PICTURE(picture_)); }

void ZRVHoverControl::mouseEntered() {
  hovered_ = true;
  show();
}

void ZRVHoverControl::mouseExited() {
  hovered_ = false;
  show();
}

void ZRVHoverControl::show() {
  // Without a hover image, hovering shows image_ (hovered_ true, hoverImage_ null gives image_); a
  // null image_ leaves the picture empty.
  GdkPaintable* shown = hovered_ && hoverImage_ ? hoverImage_ : image_;
  // An unchanged choice leaves the picture alone, as on a repeated enter or the same image set
  // again.
  if (gtk_picture_get_paintable(GTK_PICTURE(picture_)) != shown)
    gtk_picture_set_paintable(GTK_PICTURE(picture_), shown);
}

namespace {

// Property ids start at 1 because GObject reserves 0; only the button installs kPropTitle.
enum { kPropImageName = 1, kPropHoverImageName, kPropTitle };

// A null name gives null, which clears that image.
GdkPaintable* namedImage(const GValue* value) {
  const char* name = g_value_get_string(value);
  return name ? GDK_PAINTABLE(ZRVImageNamed(name)) : nullptr;
}

void installImageProperties(GObjectClass* objectClass) {
  g_object_class_install_property(
      objectClass, kPropImageName,
      g_param_spec_string("image-name", nullptr, nullptr, nullptr,
                          GParamFlags(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY)));
  g_object_class_install_property(
      objectClass, kPropHoverImageName,
      g_param_spec_string("hover-image-name", nullptr, nullptr, nullptr,
                          GParamFlags(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY)));
}

// False for ids it does not handle, so the caller can check its own properties before warning.
bool setImageProperty(ZRVHoverControl* control, guint id, const GValue* value) {
  switch (id) {
    case kPropImageName:
      control->setImage(namedImage(value));
      return true;
    case kPropHoverImageName:
      control->setHoverImage(namedImage(value));
      return true;
    default:
      return false;
  }
}

GtkWidget* newPicture() {
  GtkWidget* picture = gtk_picture_new();
  // The picture asks for its image's natural size rather than being allowed to shrink below it.
  gtk_picture_set_can_shrink(GTK_PICTURE(picture), FALSE);
  return picture;
}

}  // namespace

// --- ZRVHoverButton --------------------------------------------------------------------------------

struct ZRVHoverButtonGlue : ZRVControlWidget<ZRVHoverButton, GtkButton, GtkButtonClass> {
  static void init(GTypeInstance* instance, gpointer) {
    GtkWidget* widget = GTK_WIDGET(instance);
    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* picture = newPicture();
    GtkWidget* title = gtk_label_new(nullptr);
    gtk_label_set_justify(GTK_LABEL(title), GTK_JUSTIFY_CENTER);
    gtk_widget_set_halign(title, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(title, GTK_ALIGN_CENTER);
    // Hidden until setTitle gives it text, leaving the image alone on the button.
    gtk_widget_set_visible(title, FALSE);
    gtk_overlay_set_child(GTK_OVERLAY(overlay), picture);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), title);
    gtk_button_set_child(GTK_BUTTON(widget), overlay);
    // The style sheet's class for image buttons (their plate under the pointer).
    gtk_widget_add_css_class(widget, "hoverButton");
    // setProperty reaches this object through control(object).
    setControl(instance, new ZRVHoverButton(widget, picture, title));
  }

  static void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    if (setImageProperty(control(object), id, value)) return;
    if (id == kPropTitle) {
      const char* title = g_value_get_string(value);
      // A null title counts as empty, which hides the label.
      control(object)->setTitle(title ? title : "");
      return;
    }
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }

  static void classInit(gpointer cls, gpointer) {
    GObjectClass* objectClass = initClass(cls);
    objectClass->set_property = setProperty;
    installImageProperties(objectClass);
    g_object_class_install_property(
        objectClass, kPropTitle,
        g_param_spec_string("title", nullptr, nullptr, nullptr,
                            GParamFlags(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY)));
  }
};

ZRVHoverButton::ZRVHoverButton(GtkWidget* widget, GtkWidget* picture, GtkWidget* title)
    : ZRVHoverControl(widget, picture), title_(title) {}

GType ZRVHoverButton::widgetType() {
  // The function-local static registers the type once, on the first call.
  static const GType type = ZRVHoverButtonGlue::registerType(GTK_TYPE_BUTTON, "ZRVHoverButton",
                                                             ZRVHoverButtonGlue::classInit, ZRVHoverButtonGlue::init);
  return type;
}

// g_object_new runs init, so the control exists before fromWidget looks it up.
ZRVHoverButton* ZRVHoverButton::make() { return fromWidget(GTK_WIDGET(g_object_new(widgetType(), nullptr))); }

ZRVHoverButton* ZRVHoverButton::fromWidget(GtkWidget* widget) {
  return ZRVHoverButtonGlue::fromWidget(widget, widgetType());
}

void ZRVHoverButton::setTitle(const std::string& title) {
  gtk_label_set_text(GTK_LABEL(title_), title.c_str());
  // Empty text hides the label so it takes no room over the image.
  gtk_widget_set_visible(title_, !title.empty());
}

// --- ZRVHoverImageView -----------------------------------------------------------------------------

struct ZRVHoverImageViewGlue : ZRVControlWidget<ZRVHoverImageView, GtkWidget, GtkWidgetClass> {
  static void init(GTypeInstance* instance, gpointer) {
    GtkWidget* widget = GTK_WIDGET(instance);
    GtkWidget* picture = newPicture();
    // A bare GtkWidget has no child slot, so the picture is parented directly; the bin layout set
    // in classInit sizes it to the widget, and dispose unparents it.
    gtk_widget_set_parent(picture, widget);
    setControl(instance, new ZRVHoverImageView(widget, picture));
  }

  static void dispose(GObject* object) {
    GtkWidget* widget = GTK_WIDGET(object);
    while (GtkWidget* child = gtk_widget_get_first_child(widget)) gtk_widget_unparent(child);
    parentClass->dispose(object);
  }

  static void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    if (setImageProperty(control(object), id, value)) return;
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }

  static void classInit(gpointer cls, gpointer) {
    GObjectClass* objectClass = initClass(cls);
    objectClass->dispose = dispose;
    objectClass->set_property = setProperty;
    installImageProperties(objectClass);
    gtk_widget_class_set_layout_manager_type(GTK_WIDGET_CLASS(cls), GTK_TYPE_BIN_LAYOUT);
  }
};

ZRVHoverImageView::ZRVHoverImageView(GtkWidget* widget, GtkWidget* picture) : ZRVHoverControl(widget, picture) {}

GType ZRVHoverImageView::widgetType() {
  static const GType type = ZRVHoverImageViewGlue::registerType(
      GTK_TYPE_WIDGET, "ZRVHoverImageView", ZRVHoverImageViewGlue::classInit, ZRVHoverImageViewGlue::init);
  return type;
}

ZRVHoverImageView* ZRVHoverImageView::make() { return fromWidget(GTK_WIDGET(g_object_new(widgetType(), nullptr))); }

ZRVHoverImageView* ZRVHoverImageView::fromWidget(GtkWidget* widget) {
  return ZRVHoverImageViewGlue::fromWidget(widget, widgetType());
}
