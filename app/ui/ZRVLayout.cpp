/*
 * Loads layout files from the interface's resources into GtkBuilder objects, and helps with
 * popovers hung on widgets that do not lay them out. ZRVLoadLayout registers the resources, the
 * control types and the style sheet on every call, so callers need no setup step before it.
 * ZRVAttachPopover keeps a popover presented; ZRVPointPopoverAt aims it; ZRVPopDownPopovers closes
 * shown ones under a widget.
 */
#include "app/ui/ZRVLayout.h"

#include "app/ui/PellDatePicker.h"
#include "app/ui/ZRVHoverControls.h"
#include "app/ui/ZRVParticlesStarsImageView.h"
#include "app/ui/ZRVStyleKit.h"
#include "app/ui/ZRVUIResources.h"

// Registering the types now lets GtkBuilder find them by the class names the layout files use.
void ZRVRegisterControlTypes() {
  g_type_ensure(ZRVHoverButton::widgetType());
  g_type_ensure(ZRVHoverImageView::widgetType());
  g_type_ensure(PellDatePicker::widgetType());
  g_type_ensure(ZRVParticlesStarsImageView::widgetType());
}

std::string ZRVLayoutPath(std::string_view name) { return ZRVResourcePath("ui/" + std::string(name) + ".ui"); }

GtkBuilder* ZRVLoadLayout(std::string_view name, GError** error) {
  ZRVRegisterUIResources();
  ZRVRegisterControlTypes();
  // The colours and rules the layout files' style classes name.
  if (GdkDisplay* display = gdk_display_get_default()) ZRVStyleKit::installStyleSheet(display);
  GtkBuilder* builder = gtk_builder_new();
  // On failure the half-built builder is dropped, and GTK fills `error` when given.
  if (!gtk_builder_add_from_resource(builder, ZRVLayoutPath(name).c_str(), error)) {
    g_object_unref(builder);
    return nullptr;
  }
  return builder;
}

void ZRVAttachPopover(GtkWidget* popover, GtkWidget* parent) {
  gtk_widget_set_parent(popover, parent);
  // No data and no destroy notify: the callback continues on every frame for as long as the
  // popover lives.
  gtk_widget_add_tick_callback(
      popover,
      [](GtkWidget* widget, GdkFrameClock*, gpointer) -> gboolean {
        if (gtk_widget_get_visible(widget) && gtk_widget_get_realized(widget)) gtk_popover_present(GTK_POPOVER(widget));
        return G_SOURCE_CONTINUE;
      },
      nullptr, nullptr);
}

void ZRVPointPopoverAt(GtkWidget* popover, GtkWidget* target) {
  GtkWidget* parent = gtk_widget_get_parent(popover);
  graphene_point_t origin;
  graphene_point_t inParent;
  graphene_point_init(&origin, 0, 0);
  // Gives up when target and parent share no ancestor. Target at (10.7, 20) in the parent, 80×24:
  // rect {10, 20, 80, 24}.
  if (!parent || !gtk_widget_compute_point(target, parent, &origin, &inParent)) return;
  const GdkRectangle rect{int(inParent.x), int(inParent.y), gtk_widget_get_width(target),
                          gtk_widget_get_height(target)};
  gtk_popover_set_pointing_to(GTK_POPOVER(popover), &rect);
}

// Depth first: children are counted before the root itself, and the counts add up.
int ZRVPopDownPopovers(GtkWidget* root) {
  if (!root) return 0;
  int closed = 0;
  for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child))
    closed += ZRVPopDownPopovers(child);
  if (GTK_IS_POPOVER(root) && gtk_widget_get_visible(root)) {
    gtk_popover_popdown(GTK_POPOVER(root));
    ++closed;
  }
  return closed;
}
