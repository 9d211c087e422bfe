/*
 * Measures what a GTK test window shows: the contrast ratio between two colours, a label's text
 * colour, and a widget's pixels rendered into a byte buffer. paint renders a widget into a
 * Painted, which at and background read. paintedMarkContrast paints a widget once with a mark
 * shown and once with the mark hidden. It reports the strongest per-pixel contrast between the two
 * pictures inside the control's bounds, which measures how visibly the mark changes what is drawn.
 */
#include "support/interface/contrast.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>

#include "support/interface/test_window.h"

namespace zorvel::test {

// Contrast ratio from relative luminance, with alpha ignored. White against black gives luminances
// 1 and 0, so (1 + 0.05) / (0 + 0.05) = 21; equal colours give 1.
double contrast(const GdkRGBA& a, const GdkRGBA& b) {
  auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  auto luminance = [&](const GdkRGBA& c) {
    return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

GdkRGBA textColor(GtkWidget* label) {
  // A foreground colour set in the label's attribute list wins, taken from the iterator's first
  // range only. Pango colour channels are 16-bit, hence the division by 65535.
  if (PangoAttrList* attributes = gtk_label_get_attributes(GTK_LABEL(label))) {
    PangoAttrIterator* it = pango_attr_list_get_iterator(attributes);
    auto* attribute = reinterpret_cast<PangoAttrColor*>(pango_attr_iterator_get(it, PANGO_ATTR_FOREGROUND));
    std::optional<GdkRGBA> found;
    if (attribute)
      found = GdkRGBA{attribute->color.red / 65535.0f, attribute->color.green / 65535.0f,
                      attribute->color.blue / 65535.0f, 1};
    pango_attr_iterator_destroy(it);
    if (found) return *found;
  }
  GdkRGBA color;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_style_context_get_color(gtk_widget_get_style_context(label), &color);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return color;
}

GdkRGBA Painted::at(int x, int y) const {
  // Pixels are 4 bytes each in rows of width × 4, in the order paint downloads them: byte 2 is red
  // and byte 0 blue. Alpha is dropped.
  const guchar* p = &pixels[(std::size_t(y) * width + x) * 4];
  return {p[2] / 255.f, p[1] / 255.f, p[0] / 255.f, 1};
}

GdkRGBA Painted::background(const graphene_rect_t& r) const {
  // Each pixel is packed as 0xRRGGBB and counted, and the most frequent colour is the background.
  // The rectangle is clipped to the image, so one fully outside yields no pixels and transparent
  // black. On a tie max_element keeps the first entry, the lowest packed value.
  std::map<std::uint32_t, int> counts;
  for (int y = std::max(0, int(r.origin.y)); y < std::min(height, int(r.origin.y + r.size.height)); ++y)
    for (int x = std::max(0, int(r.origin.x)); x < std::min(width, int(r.origin.x + r.size.width)); ++x) {
      const guchar* p = &pixels[(std::size_t(y) * width + x) * 4];
      ++counts[(std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0]];
    }
  auto most =
      std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most == counts.end()) return {0, 0, 0, 0};
  return {float((most->first >> 16) & 0xff) / 255.f, float((most->first >> 8) & 0xff) / 255.f,
          float(most->first & 0xff) / 255.f, 1};
}

Painted paint(GtkWidget* widget) {
  Painted painted;
  painted.width = gtk_widget_get_width(widget);
  painted.height = gtk_widget_get_height(widget);
  GtkNative* native = gtk_widget_get_native(widget);
  // A widget not in a window, or of zero size, gives an empty Painted.
  if (!native || painted.width <= 0 || painted.height <= 0) return {};
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  // The widget is snapshotted as a paintable, and its render node is drawn by its window's
  // renderer into a texture of the widget's own size.
  gdk_paintable_snapshot(paintable, snapshot, painted.width, painted.height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  if (!node) return {};
  GskRenderer* renderer = gtk_native_get_renderer(native);
  graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, float(painted.width), float(painted.height));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
  gsk_render_node_unref(node);
  painted.pixels.resize(std::size_t(painted.width) * painted.height * 4);
  gdk_texture_download(texture, painted.pixels.data(), std::size_t(painted.width) * 4);
  g_object_unref(texture);
  return painted;
}

graphene_rect_t boundsIn(GtkWidget* widget, GtkWidget* in) {
  graphene_rect_t r = GRAPHENE_RECT_INIT(0, 0, 0, 0);
  // When compute_bounds fails, for example because the widgets share no ancestor, the answer is a
  // zero rectangle.
  if (!gtk_widget_compute_bounds(widget, in, &r)) return GRAPHENE_RECT_INIT(0, 0, 0, 0);
  return r;
}

double markContrast(const Painted& with, const Painted& without, const graphene_rect_t& r) {
  // Pictures of different sizes cannot be compared pixel for pixel, so the answer is 1, no
  // contrast.
  if (with.width != without.width || with.height != without.height) return 1;
  double best = 1;
  // The far edges are rounded up and the origin truncated, so pixels the rectangle only partly
  // covers still count.
  for (int y = std::max(0, int(r.origin.y)); y < std::min(with.height, int(std::ceil(r.origin.y + r.size.height))); ++y)
    for (int x = std::max(0, int(r.origin.x)); x < std::min(with.width, int(std::ceil(r.origin.x + r.size.width))); ++x)
      best = std::max(best, contrast(with.at(x, y), without.at(x, y)));
  return best;
}

double paintedMarkContrast(GtkWidget* painted, GtkWidget* control, GtkWidget* mark) {
  // Waiting for a frame first makes the painted pixels current; without a frame the answer is 1.
  if (!nextFrame(painted)) return 1;
  const Painted with = paint(painted);
  // Opacity 0 hides the mark but keeps the layout, so both pictures line up pixel for pixel. The
  // opacity is restored before the repaint result is checked, so the mark is always shown again.
  gtk_widget_set_opacity(mark, 0);
  const bool repainted = nextFrame(painted);
  const Painted without = paint(painted);
  gtk_widget_set_opacity(mark, 1);
  if (!repainted) return 1;
  return markContrast(with, without, boundsIn(control, painted));
}

}  // namespace zorvel::test
