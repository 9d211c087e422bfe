/*
 * Reads interface state for tests. findWidget searches a JSON dump depth first; messageDialogText
 * and noticeBannerText join two texts with a newline; saveScreenshot renders a mapped widget
 * through its window's renderer into a PNG file. Banner parts are found by widget name anywhere
 * below the banner, and the message kept in the banner's object data is preferred over its label's
 * text.
 */
#include "support/interface/widget_tree.h"

#include <cstdlib>

namespace zorvel::test {

std::optional<nlohmann::json> findWidget(const nlohmann::json& tree, const std::string& id) {
  // The node itself is tested before its children, so an ancestor with the id wins over a
  // descendant with the same id.
  if (tree.contains("id") && tree["id"] == id) return tree;
  if (tree.contains("children")) {
    for (const nlohmann::json& child : tree["children"]) {
      if (auto found = findWidget(child, id)) return found;
    }
  }
  return std::nullopt;
}

std::string messageDialogText(GtkWidget* dialog) {
  if (!dialog) return {};
  char* text = nullptr;
  char* secondary = nullptr;
  g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
  // Null texts become empty, so a dialog without secondary text gives "text\n".
  std::string whole = std::string(text ? text : "") + "\n" + (secondary ? secondary : "");
  g_free(text);
  g_free(secondary);
  return whole;
}

namespace {

GtkWidget* bannerPartNamed(GtkWidget* root, const char* name) {
  // Depth first with the node itself first; the first match is returned.
  if (g_strcmp0(gtk_widget_get_name(root), name) == 0) return root;
  for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child))
    if (GtkWidget* found = bannerPartNamed(child, name)) return found;
  return nullptr;
}

std::string bannerLabelText(GtkWidget* label) {
  // A missing part or a widget that is not a label gives an empty text.
  return label && GTK_IS_LABEL(label) ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

}  // namespace

std::string noticeBannerText(GtkWidget* banner) {
  if (!banner) return {};
  // The message as told (the banner shows it with its paths after it).
  const auto* told = static_cast<const std::string*>(g_object_get_data(G_OBJECT(banner), kNoticeToldMessageKey));
  // For example, title "Saved" with told message "Done" gives "Saved\nDone", whatever the message
  // label shows.
  return bannerLabelText(bannerPartNamed(banner, "noticeTitleLabel")) + "\n" +
         (told ? *told : bannerLabelText(bannerPartNamed(banner, "noticeMessageLabel")));
}

std::optional<std::string> saveScreenshot(GtkWidget* widget, const std::string& name) {
  GtkNative* native = gtk_widget_get_native(widget);
  if (!native || !gtk_widget_get_mapped(widget)) return std::nullopt;
  GskRenderer* renderer = gtk_native_get_renderer(native);
  const int width = gtk_widget_get_width(widget);
  const int height = gtk_widget_get_height(widget);
  if (!renderer || width <= 0 || height <= 0) return std::nullopt;
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  // The paintable snapshots the widget as it is drawn, at its current size.
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  if (!node) return std::nullopt;
  // The viewport starts at the origin and has the widget's size, so the texture is width by height
  // pixels.
  graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
  gsk_render_node_unref(node);
  if (!texture) return std::nullopt;
  const char* folder = std::getenv("ZORVEL_TEST_ARTIFACTS");
  // An empty variable counts as unset: name "menu" then gives "./menu.png".
  std::string path = std::string(folder && *folder ? folder : ".") + "/" + name + ".png";
  const bool saved = gdk_texture_save_to_png(texture, path.c_str());
  g_object_unref(texture);
  if (!saved) return std::nullopt;
  return path;
}

}  // namespace zorvel::test
