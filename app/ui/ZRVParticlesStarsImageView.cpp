/*
 * Shows a picture with an occasional burst of stars over it. The glue type registers the GTK
 * widget, forwards its "image-name" property, measure and snapshot calls to the C++ view, and has
 * map and unmap start or stop the frame timer. fire makes a ZRVStarEmitter at the centre of the
 * view's current size, so the view should have its size before fire is called. While the emitter
 * exists and the widget is mapped, a timeout steps the emitter whenever the view can be seen. Each
 * snapshot draws the picture, then redraws the parts under each group of stars with those stars
 * added to their pixels.
 */
#include "app/ui/ZRVParticlesStarsImageView.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "app/ui/ZRVControlWidget.h"
#include "app/ui/ZRVImages.h"

namespace {

// Passed to each ZRVStarEmitter as its width and height, after the view's centre.
constexpr double kEmitterWidth = 375;
constexpr double kEmitterHeight = 175;
// Longest step taken from one frame to the next: after a stall the stars go on, not jump.
constexpr double kLongestStep = 0.1;

// Property ids start at 1 because GObject reserves 0.
enum { kPropImageName = 1 };

// A texture as a cairo image surface (premultiplied ARGB32, as GDK downloads it).
cairo_surface_t* surfaceFromTexture(GdkTexture* texture) {
  // A null texture gives a null surface. The callers then draw no picture, or no stars.
  if (!texture) return nullptr;
  const int width = gdk_texture_get_width(texture);
  const int height = gdk_texture_get_height(texture);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Cairo is flushed before GDK writes into its pixel memory, and marked dirty after, so that
  // cairo sees the new pixels. Each row is written at the surface's stride.
  cairo_surface_flush(surface);
  gdk_texture_download(texture, cairo_image_surface_get_data(surface),
                       static_cast<gsize>(cairo_image_surface_get_stride(surface)));
  cairo_surface_mark_dirty(surface);
  return surface;
}

cairo_surface_t* starSurface(const std::string& name) {
  static cairo_surface_t* star = surfaceFromTexture(ZRVImageNamed(name));
  return star;
}

// A rectangle of the view covered by stars that overlap one another.
struct StarGroup {
  double x0, y0, x1, y1;
  std::vector<const ZRVParticle*> stars;

  bool overlaps(const StarGroup& other) const {
    // Strict comparisons mean that rectangles which only share an edge do not overlap, so they
    // stay separate groups.
    return x0 < other.x1 && other.x0 < x1 && y0 < other.y1 && other.y0 < y1;
  }
  // This grows the rectangle to cover both groups and takes the other's stars, leaving the other
  // group empty for the caller to erase.
  void take(StarGroup& other) {
    x0 = std::min(x0, other.x0), y0 = std::min(y0, other.y0);
    x1 = std::max(x1, other.x1), y1 = std::max(y1, other.y1);
    stars.insert(stars.end(), other.stars.begin(), other.stars.end());
    other.stars.clear();
  }
};

// The visible stars gathered into groups whose rectangles (whole pixels, inside the view) do not
// overlap, so that each can be drawn on its own over the picture.
std::vector<StarGroup> starGroups(const ZRVStarEmitter& emitter, double starSize, double width, double height) {
  const ZRVEmitterCell& cell = emitter.cell();
  std::vector<StarGroup> groups;
  for (const ZRVParticle& particle : emitter.particles()) {
    const double scale = particle.currentScale(cell) / cell.contentsScale;
    // Stars with no size or no opacity are left out of every group, so they are not drawn.
    if (scale <= 0 || particle.alpha(cell) <= 0) continue;
    // The turned star lies within the circle around its square.
    const double reach = starSize * scale * M_SQRT1_2;
    StarGroup group{std::max(0.0, std::floor(particle.currentX() - reach)),
                    std::max(0.0, std::floor(particle.currentY() - reach)),
                    std::min(width, std::ceil(particle.currentX() + reach)),
                    std::min(height, std::ceil(particle.currentY() + reach)),
                    {&particle}};
    // A star wholly outside the view clamps to an empty rectangle and is dropped.
    if (group.x0 < group.x1 && group.y0 < group.y1) groups.push_back(std::move(group));
  }
  // Merging can grow a rectangle until it overlaps a group that was already checked, so passes
  // repeat until one merges nothing. The --j makes the loop look again at the index that now holds
  // the next group.
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < groups.size(); ++i)
      for (std::size_t j = i + 1; j < groups.size(); ++j)
        if (groups[i].overlaps(groups[j])) {
          groups[i].take(groups[j]);
          groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(j));
          merged = true;
          --j;
        }
  }
  return groups;
}

}  // namespace

struct ZRVParticlesStarsImageViewGlue : ZRVControlWidget<ZRVParticlesStarsImageView, GtkWidget, GtkWidgetClass> {
  static void init(GTypeInstance* instance, gpointer) {
    setControl(instance, new ZRVParticlesStarsImageView(GTK_WIDGET(instance)));
  }

  // Stops the emitter and removes the timer before the parent's dispose runs.
  static void dispose(GObject* object) {
    control(object)->stop();
    parentClass->dispose(object);
  }

  static void map(GtkWidget* widget) {
    GTK_WIDGET_CLASS(parentClass)->map(widget);
    // Starting or removing the frame timer follows the widget's mapped state.
    control(widget)->updateStepping();
  }

  static void unmap(GtkWidget* widget) {
    GTK_WIDGET_CLASS(parentClass)->unmap(widget);
    control(widget)->updateStepping();
  }

  static void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    if (id == kPropImageName) {
      const char* name = g_value_get_string(value);
      // A null name clears the picture.
      control(object)->setImage(name ? GDK_PAINTABLE(ZRVImageNamed(name)) : nullptr);
      return;
    }
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }

  static void measure(GtkWidget* widget, GtkOrientation orientation, int, int* minimum, int* natural, int*, int*) {
    // The minimum is 0 so the view can be made smaller than its picture; the natural size is the
    // picture's intrinsic size, or 0 when there is none.
    GdkPaintable* image = control(widget)->image_;
    *minimum = 0;
    *natural = !image                                      ? 0
               : orientation == GTK_ORIENTATION_HORIZONTAL ? gdk_paintable_get_intrinsic_width(image)
                                                           : gdk_paintable_get_intrinsic_height(image);
  }

  static void snapshot(GtkWidget* widget, GtkSnapshot* snapshot) { control(widget)->snapshot(snapshot); }

  static void classInit(gpointer cls, gpointer) {
    GObjectClass* objectClass = initClass(cls);
    objectClass->dispose = dispose;
    objectClass->set_property = setProperty;
    g_object_class_install_property(
        objectClass, kPropImageName,
        g_param_spec_string("image-name", nullptr, nullptr, nullptr,
                            GParamFlags(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY)));
    GtkWidgetClass* widgetClass = GTK_WIDGET_CLASS(cls);
    widgetClass->measure = measure;
    widgetClass->snapshot = ZRVParticlesStarsImageViewGlue::snapshot;
    widgetClass->map = ZRVParticlesStarsImageViewGlue::map;
    widgetClass->unmap = ZRVParticlesStarsImageViewGlue::unmap;
  }
};

ZRVParticlesStarsImageView::ZRVParticlesStarsImageView(GtkWidget* widget) : widget_(widget) {}

// Releases the cached picture node, the picture surface and the reference to the image.
ZRVParticlesStarsImageView::~ZRVParticlesStarsImageView() {
  g_clear_pointer(&pictureNode_, gsk_render_node_unref);
  g_clear_pointer(&pictureSurface_, cairo_surface_destroy);
  g_clear_object(&image_);
}

GType ZRVParticlesStarsImageView::widgetType() {
  static const GType type = ZRVParticlesStarsImageViewGlue::registerType(GTK_TYPE_WIDGET, "ZRVParticlesStarsImageView",
                                                                         ZRVParticlesStarsImageViewGlue::classInit,
                                                                         ZRVParticlesStarsImageViewGlue::init);
  return type;
}

ZRVParticlesStarsImageView* ZRVParticlesStarsImageView::make() {
  return fromWidget(GTK_WIDGET(g_object_new(widgetType(), nullptr)));
}

ZRVParticlesStarsImageView* ZRVParticlesStarsImageView::fromWidget(GtkWidget* widget) {
  return ZRVParticlesStarsImageViewGlue::fromWidget(widget, widgetType());
}

void ZRVParticlesStarsImageView::setImage(GdkPaintable* image) {
  // The new image is referenced before the old one is released, so setting the current image again
  // keeps it alive. Clearing the cached node and surface makes the next snapshot rebuild them.
  if (image) g_object_ref(image);
  g_clear_object(&image_);
  g_clear_pointer(&pictureNode_, gsk_render_node_unref);
  g_clear_pointer(&pictureSurface_, cairo_surface_destroy);
  image_ = image;
  gtk_widget_queue_resize(widget_);
}

void ZRVParticlesStarsImageView::fire() { fire(g_random_int() % 4294967295u); }

void ZRVParticlesStarsImageView::fire(std::uint32_t seed) {
  // Any running burst ends first, so there is at most one emitter at a time.
  stop();
  const double width = gtk_widget_get_width(widget_);
  const double height = gtk_widget_get_height(widget_);
  emitter_ = std::make_unique<ZRVStarEmitter>(ZRVEmitterCell::starParticle(gtk_widget_get_scale_factor(widget_)),
                                              width / 2, height / 2, kEmitterWidth, kEmitterHeight, seed);
  // A value of -1 makes the first step after this take no time.
  lastStepTime_ = -1;
  updateStepping();
  gtk_widget_queue_draw(widget_);
}

void ZRVParticlesStarsImageView::stop() {
  if (emitter_) {
    emitter_.reset();
    gtk_widget_queue_draw(widget_);
  }
  updateStepping();
}

void ZRVParticlesStarsImageView::updateStepping() {
  // The timer should exist exactly when there is an emitter and the widget is mapped; the early
  // return keeps a second timer from being added.
  const bool wanted = emitter_ && gtk_widget_get_mapped(widget_);
  if (wanted == (timerId_ != 0)) return;
  if (!wanted) {
    g_source_remove(std::exchange(timerId_, 0));
    return;
  }
  lastStepTime_ = -1;
  // The timer holds the widget weakly; it is removed when the view is unmapped or disposed.
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, widget_);
  timerId_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 1000 / kFrameRate,
      +[](gpointer data) -> gboolean {
        GtkWidget* widget = GTK_WIDGET(g_weak_ref_get(static_cast<GWeakRef*>(data)));
        if (!widget) return G_SOURCE_REMOVE;
        if (ZRVParticlesStarsImageView* view = fromWidget(widget)) view->step();
        g_object_unref(widget);
        return G_SOURCE_CONTINUE;
      },
      weak,
      +[](gpointer data) {
        g_weak_ref_clear(static_cast<GWeakRef*>(data));
        delete static_cast<GWeakRef*>(data);
      });
}

// The view counts as seen only if it is mapped, its surface is mapped and not minimized, and it
// meets the visible area of any scrolled window around it. If its bounds cannot be computed, it
// still counts as seen.
bool ZRVParticlesStarsImageView::canBeSeen() const {
  if (!gtk_widget_get_mapped(widget_)) return false;
  GtkNative* native = gtk_widget_get_native(widget_);
  GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
  if (!surface || !gdk_surface_get_mapped(surface)) return false;
  if (GDK_IS_TOPLEVEL(surface) && (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED))
    return false;
  // Scrolled wholly out of sight?
  if (GtkWidget* scrolled = gtk_widget_get_ancestor(widget_, GTK_TYPE_SCROLLED_WINDOW)) {
    graphene_rect_t bounds;
    if (gtk_widget_compute_bounds(widget_, scrolled, &bounds)) {
      const graphene_rect_t shown =
          GRAPHENE_RECT_INIT(0, 0, float(gtk_widget_get_width(scrolled)), float(gtk_widget_get_height(scrolled)));
      if (!graphene_rect_intersection(&bounds, &shown, nullptr)) return false;
    }
  }
  return true;
}

void ZRVParticlesStarsImageView::step() {
  if (!emitter_) return;
  if (!canBeSeen()) {
    // While the view is hidden, no time passes for the stars; once it is seen again, the first
    // step takes no time.
    lastStepTime_ = -1;
    return;
  }
  const gint64 now = g_get_monotonic_time();
  const double seconds = lastStepTime_ < 0 ? 0 : static_cast<double>(now - lastStepTime_) / G_USEC_PER_SEC;
  lastStepTime_ = now;
  // For example, a 0.5 second gap between ticks advances the stars by only 0.1 second.
  emitter_->step(std::min(seconds, kLongestStep));
  gtk_widget_queue_draw(widget_);
}

void ZRVParticlesStarsImageView::paintPicture(cairo_t* cr, double width, double height) const {
  if (!pictureSurface_) return;
  cairo_save(cr);
  // The whole picture is stretched to the given size. A 200×100 surface painted at 400×100 scales
  // x by 2 and y by 1.
  cairo_scale(cr, width / cairo_image_surface_get_width(pictureSurface_),
              height / cairo_image_surface_get_height(pictureSurface_));
  cairo_set_source_surface(cr, pictureSurface_, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

void ZRVParticlesStarsImageView::snapshot(GtkSnapshot* snapshot) {
  const double width = gtk_widget_get_width(widget_);
  const double height = gtk_widget_get_height(widget_);
  // A surface is made once, and only for a texture. Any other paintable is drawn directly with
  // gdk_paintable_snapshot.
  if (!pictureSurface_ && image_ && GDK_IS_TEXTURE(image_)) pictureSurface_ = surfaceFromTexture(GDK_TEXTURE(image_));
  // The picture, as a node the renderer keeps from one frame to the next.
  GtkNative* native = gtk_widget_get_native(widget_);
  GskRenderer* renderer = native ? gtk_native_get_renderer(native) : nullptr;
  // With the cairo renderer, the picture's node is reused from frame to frame while the view's
  // size stays the same, and is made again when its bounds differ.
  if (pictureSurface_ && renderer && GSK_IS_CAIRO_RENDERER(renderer)) {
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
    graphene_rect_t kept;
    if (pictureNode_) gsk_render_node_get_bounds(pictureNode_, &kept);
    if (pictureNode_ && !graphene_rect_equal(&bounds, &kept)) g_clear_pointer(&pictureNode_, gsk_render_node_unref);
    if (!pictureNode_) {
      pictureNode_ = gsk_cairo_node_new(&bounds);
      cairo_t* cr = gsk_cairo_node_get_draw_context(pictureNode_);
      paintPicture(cr, width, height);
      cairo_destroy(cr);
    }
    gtk_snapshot_append_node(snapshot, pictureNode_);
  } else if (image_) {
    gdk_paintable_snapshot(image_, GDK_SNAPSHOT(snapshot), width, height);
  }
  if (!emitter_) return;
  const ZRVEmitterCell& cell = emitter_->cell();
  cairo_surface_t* star = starSurface(cell.contents);
  if (!star) return;
  // The star's drawn size is the star image's size times the third and fourth values of the cell's
  // contentsRect. The larger side sizes the groups' rectangles.
  const double starWidth = cairo_image_surface_get_width(star) * cell.contentsRect[2];
  const double starHeight = cairo_image_surface_get_height(star) * cell.contentsRect[3];
  // Each group of stars: that part of the picture again, with the stars added to its pixels.
  for (const StarGroup& group : starGroups(*emitter_, std::max(starWidth, starHeight), width, height)) {
    const graphene_rect_t bounds =
        GRAPHENE_RECT_INIT(float(group.x0), float(group.y0), float(group.x1 - group.x0), float(group.y1 - group.y0));
    // Each group gets its own node, clipped to its rectangle, with the picture painted again
    // inside it. The stars are then added to its pixels with the ADD operator. Since the groups do
    // not overlap, one group's repainted picture never covers another group's stars.
    cairo_t* cr = gtk_snapshot_append_cairo(snapshot, &bounds);
    cairo_rectangle(cr, group.x0, group.y0, group.x1 - group.x0, group.y1 - group.y0);
    cairo_clip(cr);
    paintPicture(cr, width, height);
    cairo_set_operator(cr, CAIRO_OPERATOR_ADD);
    for (const ZRVParticle* particle : group.stars) {
      const double scale = particle->currentScale(cell) / cell.contentsScale;
      cairo_save(cr);
      cairo_translate(cr, particle->currentX(), particle->currentY());
      cairo_rotate(cr, particle->currentAngle());
      cairo_scale(cr, scale, scale);
      cairo_set_source_rgba(cr, particle->red(cell), particle->green(cell), particle->blue(cell),
                            particle->alpha(cell));
      // After the translate, rotate and scale, the star image is centred on the particle. It works
      // as a mask for the particle's colour, and that colour's alpha sets its strength.
      cairo_mask_surface(cr, star, -starWidth / 2, -starHeight / 2);
      cairo_restore(cr);
    }
    cairo_destroy(cr);
  }
}
