// An image view that can play a burst of coloured stars over its picture.
//
// The widget type "ZRVParticlesStarsImageView" (layout files name it so; its "image-name"
// property names the picture, see ZRVImageNamed) draws its picture scaled to its size. fire()
// starts a star emitter (ZRVStarEmitter with the star cell) centred on the view, 375 x 175,
// seeded from GLib's random source unless a seed is given, and the stars are drawn over the
// picture additively (each star's colour adds to the pixels under it). Firing again replaces the
// running emitter; stop() (also removeAllSublayers()) removes it.
//
// Only what moves is drawn again: the picture is a node kept from frame to frame (a texture for GL,
// which the renderer keeps on the GPU; a cairo node of the picture's pixels for the cairo renderer,
// which would otherwise convert the texture's pixels on every frame), and each frame adds small
// nodes over it, one per group of overlapping stars, that draw that part of the picture with the
// stars added. The emitter is stepped by the time passed, kFrameRate times a second (film's rate:
// the eye sees the small stars move smoothly; the screen's 60 would more than double the work),
// and only while the view can be seen: mapped, in a window that is mapped and not minimized, and
// not scrolled wholly out of its scrolled window.
//
// Failure: a missing star image draws no stars (the emitter still runs).
// Threads: main thread only. The C++ object lives inside its widget (fromWidget) and goes with it.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>

#include "app/ui/ZRVStarEmitter.h"

template <class Control, class ParentInstance, class ParentClass>
struct ZRVControlWidget;

class ZRVParticlesStarsImageView {
 public:
  static constexpr int kFrameRate = 24;

  static GType widgetType();
  static ZRVParticlesStarsImageView* make();
  static ZRVParticlesStarsImageView* fromWidget(GtkWidget* widget);

  ZRVParticlesStarsImageView(const ZRVParticlesStarsImageView&) = delete;
  ZRVParticlesStarsImageView& operator=(const ZRVParticlesStarsImageView&) = delete;

  GtkWidget* widget() const { return widget_; }
  GdkPaintable* image() const { return image_; }
  void setImage(GdkPaintable* image);

  void fire();
  void fire(std::uint32_t seed);
  void stop();
  void removeAllSublayers() { stop(); }

  // The running emitter; nullptr while stopped.
  const ZRVStarEmitter* emitter() const { return emitter_.get(); }

 private:
  friend struct ZRVParticlesStarsImageViewGlue;
  friend struct ZRVControlWidget<ZRVParticlesStarsImageView, GtkWidget, GtkWidgetClass>;  // deletes it
  explicit ZRVParticlesStarsImageView(GtkWidget* widget);
  ~ZRVParticlesStarsImageView();

  // Steps the emitter by the time since the last step and asks for a frame, while it can be seen.
  void step();
  bool canBeSeen() const;
  // The stepping timer runs while there is an emitter and the view is mapped.
  void updateStepping();
  void snapshot(GtkSnapshot* snapshot);
  // The picture scaled to width x height at the context's origin (nothing without a picture).
  void paintPicture(cairo_t* cr, double width, double height) const;

  GtkWidget* widget_;
  GdkPaintable* image_ = nullptr;
  // The picture's pixels for cairo, made on the first frame that needs them after the image changed,
  // and the picture drawn from them at the view's size, for the cairo renderer.
  cairo_surface_t* pictureSurface_ = nullptr;
  GskRenderNode* pictureNode_ = nullptr;
  std::unique_ptr<ZRVStarEmitter> emitter_;
  guint timerId_ = 0;
  gint64 lastStepTime_ = -1;
};
