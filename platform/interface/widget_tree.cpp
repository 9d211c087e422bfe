/*
 * Builds the JSON widget tree by walking a GTK widget and its children depth first: dump makes one
 * node per widget from widgetId, widgetText and the string setWidgetFullText stored on the widget,
 * then recurses. Geometry is measured against the root passed down and shifted by an origin. When
 * a child is a native surface and surfaceOrigin is set, that child becomes the root for its own
 * subtree, with its own origin. setWidgetFullText must run before widgetTree for "fullText" to
 * appear.
 */
#include "platform/interface/widget_tree.h"

#include <cmath>
#include <optional>
#include <string>

namespace platform::interface {

namespace {

// Object-data key shared by setWidgetFullText, which stores a copied string under it, and dump,
// which reads it back.
constexpr const char* kFullTextKey = "platform-widget-full-text";

// A builder id wins over a name. A name equal to the widget's type name is skipped, since GTK
// reports the type name when no name was set, so an unnamed GtkBox gives nullopt.
std::optional<std::string> widgetId(GtkWidget* widget) {
  if (const char* id = gtk_buildable_get_buildable_id(GTK_BUILDABLE(widget)); id && *id) return std::string(id);
  const char* name = gtk_widget_get_name(widget);
  if (name && *name && g_strcmp0(name, G_OBJECT_TYPE_NAME(widget)) != 0) return std::string(name);
  return std::nullopt;
}

// Only the first matching kind is read. An empty label gives an empty string; a getter that
// returns null gives nullopt.
std::optional<std::string> widgetText(GtkWidget* widget) {
  const char* text = nullptr;
  if (GTK_IS_LABEL(widget))
    text = gtk_label_get_text(GTK_LABEL(widget));
  else if (GTK_IS_BUTTON(widget))
    text = gtk_button_get_label(GTK_BUTTON(widget));
  else if (GTK_IS_CHECK_BUTTON(widget))
    text = gtk_check_button_get_label(GTK_CHECK_BUTTON(widget));
  else if (GTK_IS_EDITABLE(widget))
    text = gtk_editable_get_text(GTK_EDITABLE(widget));
  if (!text) return std::nullopt;
  return std::string(text);
}

// `widget` measured in `root`'s coordinates, shifted by `origin`.
nlohmann::json dump(GtkWidget* widget, GtkWidget* root, graphene_point_t origin, const WidgetTreeOptions& options) {
  nlohmann::json node;
  node["type"] = G_OBJECT_TYPE_NAME(widget);
  if (auto id = widgetId(widget)) node["id"] = *id;
  if (auto text = widgetText(widget)) node["text"] = *text;
  if (const auto* full = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kFullTextKey)))
    node["fullText"] = full;
  // Read once: it fills the node's flag and also decides below whether children are walked.
  const bool visible = gtk_widget_is_visible(widget);
  node["visible"] = visible;
  node["sensitive"] = static_cast<bool>(gtk_widget_is_sensitive(widget));
  if (const double opacity = gtk_widget_get_opacity(widget); opacity < 1) node["opacity"] = opacity;
  if (gtk_widget_is_focus(widget)) node["focus"] = true;
  if (GTK_IS_WINDOW(widget)) node["active"] = static_cast<bool>(gtk_window_is_active(GTK_WINDOW(widget)));
  graphene_rect_t bounds;
  // Unmapped widgets, and widgets compute_bounds cannot place relative to root, get no geometry.
  // Example: origin (100, 50) and bounds origin (10.4, 3.6) give x 110 and y 54.
  if (gtk_widget_get_mapped(widget) && gtk_widget_compute_bounds(widget, root, &bounds)) {
    node["geometry"] = {{"x", std::lround(origin.x + bounds.origin.x)},
                        {"y", std::lround(origin.y + bounds.origin.y)},
                        {"width", std::lround(bounds.size.width)},
                        {"height", std::lround(bounds.size.height)}};
  }
  nlohmann::json children = nlohmann::json::array();
  if (visible || options.includeHidden) {
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
      // A native child when surfaceOrigin is unset falls through and is measured in root's
      // coordinates like any other child.
      if (GTK_IS_NATIVE(child)) {
        // A popover is a surface of its own: listed while it is shown.
        if (!gtk_widget_get_mapped(child) && !options.includeHidden) continue;
        if (options.surfaceOrigin) {
          // The popover is its own root, so its bounds start at zero and are shifted by the origin
          // surfaceOrigin reports for it.
          children.push_back(dump(child, child, options.surfaceOrigin(child), options));
          continue;
        }
      }
      children.push_back(dump(child, root, origin, options));
    }
  }
  if (!children.empty()) node["children"] = std::move(children);
  return node;
}

}  // namespace

// Without surfaceOrigin every geometry is relative to root's own top left corner.
nlohmann::json widgetTree(GtkWidget* root, const WidgetTreeOptions& options) {
  graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0);
  if (options.surfaceOrigin) origin = options.surfaceOrigin(root);
  return dump(root, root, origin, options);
}

void setWidgetFullText(GtkWidget* widget, const std::string& text) {
  // g_strdup copies the text and g_free releases it when the data is replaced or the widget is
  // finalized, so the caller's string need not outlive the call.
  g_object_set_data_full(G_OBJECT(widget), kFullTextKey, g_strdup(text.c_str()), g_free);
}

}  // namespace platform::interface
